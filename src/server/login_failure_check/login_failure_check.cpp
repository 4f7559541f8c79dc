#include "src/server/login_failure_check/login_failure_check.h"

#include <arpa/inet.h>

#include <array>
#include <utility>

namespace libquorvane::server::login_failure_check {

namespace {

struct PrefixRule {
  int bits;
  std::int32_t limit;
};
constexpr std::array<PrefixRule, 3> kPrefixes{
    {{64, kPrefix64Limit}, {56, kPrefix56Limit}, {48, kPrefix48Limit}}};

constexpr std::int32_t kWhitelistExpiryMinutes = 10;

// How hard a record locks its key out, by its failures alone: 2 past its total threshold (lifted
// only by a success), 1 for an address that reached the minute's threshold once, 0 otherwise.
// `key_index` is the key's place in `failure_keys` (0 the address, then /64, /56, /48).
int lock_out_tier(const FailureRecord& r, std::size_t key_index) {
  if (key_index == 0) {
    if (r.total > kAddressTotalLimit) return 2;
    return r.count >= kAddressMinuteLimit ? 1 : 0;
  }
  return r.total > kPrefixes[key_index - 1].limit ? 2 : 0;
}

}  // namespace

std::int32_t failure_minute(std::chrono::system_clock::time_point wall) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  if (ms <= 0) return 0;
  // Truncated to 32 bits as the records hold it; far beyond any real clock.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(ms / 60000));
}

std::vector<std::string> failure_keys(std::string_view ip) {
  std::vector<std::string> keys;
  keys.emplace_back(ip);
  std::string text(ip.substr(0, ip.find('%')));
  in6_addr addr{};
  if (text.find('\0') != std::string::npos || inet_pton(AF_INET6, text.c_str(), &addr) != 1) {
    return keys;
  }
  for (const PrefixRule& rule : kPrefixes) {
    in6_addr masked = addr;
    for (int i = rule.bits / 8; i < 16; ++i) masked.s6_addr[i] = 0;
    char out[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET6, &masked, out, sizeof out) == nullptr) return {std::string(ip)};
    keys.push_back(std::string(out) + "/" + std::to_string(rule.bits));
  }
  return keys;
}

nlohmann::json failure_alarm_info(std::string_view ip, std::string_view id, std::string_view name) {
  return nlohmann::json{{"ip", ip}, {"id", id}, {"name", name}};
}

// ---- FailureAttempt ----

FailureAttempt::FailureAttempt(FailureAttempt&& other) noexcept
    : policy_(std::exchange(other.policy_, nullptr)),
      kind_(other.kind_),
      keys_(std::move(other.keys_)),
      record_(other.record_),
      now_minute_(other.now_minute_),
      refusal_(std::move(other.refusal_)),
      refusals_to_report_(other.refusals_to_report_) {}

FailureAttempt& FailureAttempt::operator=(FailureAttempt&& other) noexcept {
  if (this != &other) {
    release();
    policy_ = std::exchange(other.policy_, nullptr);
    kind_ = other.kind_;
    keys_ = std::move(other.keys_);
    record_ = other.record_;
    now_minute_ = other.now_minute_;
    refusal_ = std::move(other.refusal_);
    refusals_to_report_ = other.refusals_to_report_;
  }
  return *this;
}

FailureAttempt::~FailureAttempt() { release(); }

void FailureAttempt::release() {
  if (policy_ != nullptr && !refusal_) policy_->finish(*this, std::nullopt);
  policy_ = nullptr;
}

void FailureAttempt::record_failure() {
  if (policy_ != nullptr && !refusal_) policy_->finish(*this, false);
  policy_ = nullptr;
}

void FailureAttempt::record_success() {
  if (policy_ != nullptr && !refusal_) policy_->finish(*this, true);
  policy_ = nullptr;
}

// ---- LoginFailurePolicy ----

LoginFailurePolicy::LoginFailurePolicy(const base::Clock& clock, std::size_t max_keys_per_table)
    : clock_(clock), max_keys_(max_keys_per_table < 1 ? 1 : max_keys_per_table) {}

LoginFailurePolicy::Table& LoginFailurePolicy::table(FailureKind kind) {
  return tables_[static_cast<int>(kind)];
}

const LoginFailurePolicy::Table& LoginFailurePolicy::table(FailureKind kind) const {
  return tables_[static_cast<int>(kind)];
}

void LoginFailurePolicy::touch(Table& t, Entry& e) {
  auto& list = t.recency[e.tier];
  list.splice(list.begin(), list, e.recent);
}

void LoginFailurePolicy::erase_key(Table& t, const std::string& key) {
  auto it = t.records.find(key);
  if (it == t.records.end()) return;
  t.recency[it->second.tier].erase(it->second.recent);
  t.records.erase(it);
}

void LoginFailurePolicy::make_room(Table& t) {
  // The least recently failed record of the lowest tier goes: a locked-out source is forgotten
  // only when every record left is locked out at least as hard, so a flood of new addresses
  // cannot wash out a lock-out that only a success is meant to lift.
  for (auto& list : t.recency) {
    if (list.empty()) continue;
    const std::string key = list.back();
    erase_key(t, key);
    return;
  }
}

void LoginFailurePolicy::add_failure(Table& t, const std::string& key, std::size_t key_index,
                                     std::int32_t now_minute) {
  auto it = t.records.find(key);
  if (it == t.records.end()) {
    if (t.records.size() >= max_keys_) make_room(t);
    t.recency[0].push_front(key);
    it = t.records.emplace(key, Entry{FailureRecord{}, t.recency[0].begin(), 0}).first;
  }
  Entry& e = it->second;
  FailureRecord& r = e.record;
  if (r.minute == now_minute) {
    if (r.count < INT32_MAX) ++r.count;
  } else {
    r.minute = now_minute;
    r.count = 1;
  }
  if (r.total < INT32_MAX) ++r.total;
  // The record moves to the front of the tier its failures now put it in.
  const int tier = lock_out_tier(r, key_index);
  auto& from = t.recency[e.tier];
  auto& to = t.recency[tier];
  to.splice(to.begin(), from, e.recent);
  e.tier = tier;
}

FailureAttempt LoginFailurePolicy::begin(FailureKind kind, std::string_view ip) {
  FailureAttempt attempt;
  attempt.kind_ = kind;
  attempt.keys_ = failure_keys(ip);
  attempt.now_minute_ = failure_minute(clock_.wall_now());
  Table& t = table(kind);
  std::lock_guard lock(t.mutex);

  auto pending_of = [&](const std::string& key) {
    auto it = t.pending.find(key);
    return it == t.pending.end() ? 0 : it->second;
  };
  auto refuse = [&](const std::string& key, Refusal refusal) {
    // A source that keeps knocking stays at the front, so a flood of new keys does not push
    // its record out of the table.
    if (auto it = t.records.find(key); it != t.records.end()) touch(t, it->second);
    attempt.refusal_ = std::move(refusal);
    attempt.refusals_to_report_ = note_refusal(kind, key);
    return std::move(attempt);
  };

  for (std::size_t i = 1; i < attempt.keys_.size(); ++i) {
    const std::string& key = attempt.keys_[i];
    auto it = t.records.find(key);
    const std::int64_t total = it == t.records.end() ? 0 : it->second.record.total;
    // A pending attempt of the network may still turn out a failure.
    if (total + pending_of(key) > kPrefixes[i - 1].limit) {
      return refuse(key, Refusal{"Too many wrong attempts for IPv6 prefix /" +
                                     std::to_string(kPrefixes[i - 1].bits),
                                 kAlarmIpv6PrefixAttempts, false});
    }
  }
  const std::string& ip_key = attempt.keys_[0];
  if (auto it = t.records.find(ip_key); it != t.records.end()) attempt.record_ = it->second.record;
  const FailureRecord& r = attempt.record_;
  if (r.total > kAddressTotalLimit) {
    return refuse(ip_key, Refusal{"Too many wrong attempts", kAlarmTooManyWrongAttempts, false});
  }
  const std::int32_t in_minute = r.minute == attempt.now_minute_ ? r.count : 0;
  if (in_minute >= kAddressMinuteLimit) {
    return refuse(ip_key,
                  Refusal{"Please try 1 minute later", kAlarmTooManyAttemptsInMinute, false});
  }
  // Attempts still being checked may each turn out a failure: together with the recorded ones
  // they may not pass a threshold, so parallel streams guess no more than one stream would. An
  // attempt that has not failed is refused only when the pending ones could fill the minute.
  const std::int64_t pending = pending_of(ip_key);
  if (pending > 0 &&
      (r.total + pending > kAddressTotalLimit || in_minute + pending >= kAddressMinuteLimit)) {
    return refuse(ip_key,
                  Refusal{"Please try 1 minute later", kAlarmTooManyAttemptsInMinute, true});
  }
  for (const std::string& key : attempt.keys_) ++t.pending[key];
  attempt.policy_ = this;
  return attempt;
}

std::int64_t LoginFailurePolicy::note_refusal(FailureKind kind, const std::string& key) {
  // Called under a table's mutex; this one is taken only here, so the order is fixed.
  const auto now = clock_.now();
  const std::string source = std::to_string(static_cast<int>(kind)) + " " + key;
  std::lock_guard lock(reports_mutex_);
  auto it = reports_.find(source);
  if (it == reports_.end()) {
    if (reports_.size() >= kMaxRefusalReportSources) {
      // The least recently refused source is forgotten: its next refusal is reported as a first.
      reports_.erase(reports_recency_.back());
      reports_recency_.pop_back();
    }
    reports_recency_.push_front(source);
    reports_.emplace(source, ReportState{now, 0, reports_recency_.begin()});
    return 1;
  }
  ReportState& r = it->second;
  reports_recency_.splice(reports_recency_.begin(), reports_recency_, r.recent);
  ++r.unreported;
  if (now - r.last_report < kRefusalReportInterval) return 0;
  r.last_report = now;
  return std::exchange(r.unreported, 0);
}

void LoginFailurePolicy::finish(FailureAttempt& attempt, std::optional<bool> success) {
  Table& t = table(attempt.kind_);
  std::lock_guard lock(t.mutex);
  for (const std::string& key : attempt.keys_) {
    auto it = t.pending.find(key);
    if (it != t.pending.end() && --it->second <= 0) t.pending.erase(it);
  }
  if (!success) return;
  if (*success) {
    // An address without a record at the check had nothing to clear.
    if (attempt.record_.minute == 0) return;
    for (const std::string& key : attempt.keys_) erase_key(t, key);
    return;
  }
  for (std::size_t i = 0; i < attempt.keys_.size(); ++i)
    add_failure(t, attempt.keys_[i], i, attempt.now_minute_);
}

void LoginFailurePolicy::expire_whitelist_failures(std::string_view ip) {
  const std::int32_t now = failure_minute(clock_.wall_now());
  Table& t = table(FailureKind::kWhitelist);
  std::lock_guard lock(t.mutex);
  for (const std::string& key : failure_keys(ip)) {
    auto it = t.records.find(key);
    if (it == t.records.end()) continue;
    const std::int64_t age = static_cast<std::int64_t>(now) - it->second.record.minute;
    const std::int64_t saturated = age > INT32_MAX ? INT32_MAX : age < INT32_MIN ? INT32_MIN : age;
    if (saturated >= kWhitelistExpiryMinutes) erase_key(t, key);
  }
}

void LoginFailurePolicy::clear(FailureKind kind, std::string_view ip) {
  Table& t = table(kind);
  std::lock_guard lock(t.mutex);
  for (const std::string& key : failure_keys(ip)) erase_key(t, key);
}

FailureRecord LoginFailurePolicy::record(FailureKind kind, std::string_view key) const {
  const Table& t = table(kind);
  std::lock_guard lock(t.mutex);
  auto it = t.records.find(std::string(key));
  return it == t.records.end() ? FailureRecord{} : it->second.record;
}

std::size_t LoginFailurePolicy::size(FailureKind kind) const {
  const Table& t = table(kind);
  std::lock_guard lock(t.mutex);
  return t.records.size();
}

}  // namespace libquorvane::server::login_failure_check
