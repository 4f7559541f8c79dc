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
      refusal_(std::move(other.refusal_)) {}

FailureAttempt& FailureAttempt::operator=(FailureAttempt&& other) noexcept {
  if (this != &other) {
    release();
    policy_ = std::exchange(other.policy_, nullptr);
    kind_ = other.kind_;
    keys_ = std::move(other.keys_);
    record_ = other.record_;
    now_minute_ = other.now_minute_;
    refusal_ = std::move(other.refusal_);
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
  t.recency.splice(t.recency.begin(), t.recency, e.recent);
}

void LoginFailurePolicy::erase_key(Table& t, const std::string& key) {
  auto it = t.records.find(key);
  if (it == t.records.end()) return;
  t.recency.erase(it->second.recent);
  t.records.erase(it);
}

void LoginFailurePolicy::add_failure(Table& t, const std::string& key, std::int32_t now_minute) {
  auto it = t.records.find(key);
  if (it == t.records.end()) {
    if (t.records.size() >= max_keys_) erase_key(t, t.recency.back());
    t.recency.push_front(key);
    it = t.records.emplace(key, Entry{FailureRecord{}, t.recency.begin()}).first;
  } else {
    touch(t, it->second);
  }
  FailureRecord& r = it->second.record;
  if (r.minute == now_minute) {
    if (r.count < INT32_MAX) ++r.count;
  } else {
    r.minute = now_minute;
    r.count = 1;
  }
  if (r.total < INT32_MAX) ++r.total;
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
  if (r.minute == attempt.now_minute_ && r.count >= kAddressMinuteLimit) {
    return refuse(ip_key,
                  Refusal{"Please try 1 minute later", kAlarmTooManyAttemptsInMinute, false});
  }
  if (pending_of(ip_key) > 0) {
    return refuse(ip_key,
                  Refusal{"Please try 1 minute later", kAlarmTooManyAttemptsInMinute, true});
  }
  for (const std::string& key : attempt.keys_) ++t.pending[key];
  attempt.policy_ = this;
  return attempt;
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
  for (const std::string& key : attempt.keys_) add_failure(t, key, attempt.now_minute_);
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

LoginFailurePolicy& login_failures() {
  static LoginFailurePolicy policy(base::system_clock());
  return policy;
}

}  // namespace libquorvane::server::login_failure_check
