#pragma once

// Limits password, second-factor and ID-whitelist guessing: failures are counted per peer
// address and, for IPv6 peers, per /64, /56 and /48 network; an attempt from a source past a
// threshold is refused before it is tried.
//
// An attempt is a handle: `begin` checks the thresholds and, when the attempt may go on, holds it
// as pending until the caller records its outcome (or drops the handle). Pending attempts of an
// address or a network count against its thresholds as if each were to fail, so parallel streams
// from one source can never try more guesses than a single stream; an address without failures
// may have seven attempts pending at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/base/clock.h"

namespace libquorvane::server::login_failure_check {

// What a failure was: a wrong password, a wrong second-factor code, or an ID refused by the
// ID whitelist. Each kind counts in a table of its own.
enum class FailureKind : int { kPassword = 0, kSecondFactor = 1, kWhitelist = 2 };
inline constexpr int kFailureKinds = 3;

struct FailureRecord {
  std::int32_t minute = 0;  // failure minute of the last failure
  std::int32_t count = 0;   // failures within that minute
  std::int32_t total = 0;   // failures since the record was created

  bool operator==(const FailureRecord&) const = default;
};

// Alarm types of the refusals.
inline constexpr std::uint8_t kAlarmTooManyWrongAttempts = 1;
inline constexpr std::uint8_t kAlarmTooManyAttemptsInMinute = 2;
inline constexpr std::uint8_t kAlarmIpv6PrefixAttempts = 6;

// Thresholds: a key is refused once its `total` exceeds them (the address also once it has 7
// failures within the current minute).
inline constexpr std::int32_t kPrefix64Limit = 60;
inline constexpr std::int32_t kPrefix56Limit = 80;
inline constexpr std::int32_t kPrefix48Limit = 100;
inline constexpr std::int32_t kAddressTotalLimit = 30;
inline constexpr std::int32_t kAddressMinuteLimit = 7;

// A source's refusals are reported (logged, and posted as an alarm) once, and then at most once
// per this interval, the later report counting the refusals it stands for: a peer that guesses
// as fast as it is answered cannot fill the log. Sources tracked at most for this.
inline constexpr std::chrono::seconds kRefusalReportInterval{10};
inline constexpr std::size_t kMaxRefusalReportSources = 4096;

// Keys a table holds at most. A new key takes the place of the least recently failed record that
// is not locked out; locked-out records go only when nothing else is left, the hardest lock-outs
// (past a total threshold) last.
inline constexpr std::size_t kDefaultMaxKeysPerTable = 65536;

// The failure minute: wall-clock milliseconds since the UNIX epoch divided by 60,000 (truncated,
// signed 32-bit); a clock before the epoch reads as 0.
std::int32_t failure_minute(std::chrono::system_clock::time_point wall);

// The keys a peer's failures count under, in this order: the address text itself, then, only
// for an IPv6 address, its /64, /56 and /48 networks ("2001:db8:aaaa:bbbb::/64"). A zone index
// ("%" and what follows) is dropped before the address is parsed; text that is no IPv6 address
// has no network keys.
std::vector<std::string> failure_keys(std::string_view ip);

// Why an attempt was refused: the text the peer is sent as a login error and the alarm type.
struct Refusal {
  std::string text;
  std::uint8_t alarm_type = 0;
  // Attempts of the same kind from this address still pending would pass a threshold.
  bool concurrent = false;

  bool operator==(const Refusal&) const = default;
};

// The information object of a refusal's alarm report.
nlohmann::json failure_alarm_info(std::string_view ip, std::string_view id, std::string_view name);

class LoginFailurePolicy;

// One attempt, from its check until its outcome is recorded. Move-only; dropping an allowed
// attempt without recording it releases it and records nothing.
class FailureAttempt {
 public:
  FailureAttempt() = default;
  FailureAttempt(FailureAttempt&& other) noexcept;
  FailureAttempt& operator=(FailureAttempt&& other) noexcept;
  FailureAttempt(const FailureAttempt&) = delete;
  FailureAttempt& operator=(const FailureAttempt&) = delete;
  ~FailureAttempt();

  bool allowed() const { return !refusal_.has_value() && policy_ != nullptr; }
  // The refusal, for an attempt that may not go on.
  const std::optional<Refusal>& refusal() const { return refusal_; }
  // For a refused attempt: how many refusals of its source the caller reports now, this one
  // included (1 for a source's first, more for a summary); 0 when this one stays quiet.
  std::int64_t refusals_to_report() const { return refusals_to_report_; }
  // The address record as the check read it, and the minute of the check.
  const FailureRecord& record() const { return record_; }
  std::int32_t now_minute() const { return now_minute_; }

  // The outcome of an allowed attempt; once only (later calls, and calls on a refused attempt,
  // do nothing). A failure counts under every key of the peer in the minute of the check; a
  // success clears the peer's keys of this kind when the address had a record at the check.
  void record_failure();
  void record_success();

 private:
  friend class LoginFailurePolicy;
  void release();

  LoginFailurePolicy* policy_ = nullptr;
  FailureKind kind_ = FailureKind::kPassword;
  std::vector<std::string> keys_;
  FailureRecord record_;
  std::int32_t now_minute_ = 0;
  std::optional<Refusal> refusal_;
  std::int64_t refusals_to_report_ = 0;
};

// The three failure tables. Thread-safe; one table's mutex at a time. The server's composition
// builds the process's one on the real clock.
class LoginFailurePolicy {
 public:
  explicit LoginFailurePolicy(const base::Clock& clock,
                              std::size_t max_keys_per_table = kDefaultMaxKeysPerTable);
  LoginFailurePolicy(const LoginFailurePolicy&) = delete;
  LoginFailurePolicy& operator=(const LoginFailurePolicy&) = delete;

  // The check before an attempt of `kind` from the peer address `ip`: the thresholds in the
  // order /64, /56, /48 total, address total, address failures in this minute, and then
  // whether another attempt of the address is pending. Nothing is recorded for a refusal.
  FailureAttempt begin(FailureKind kind, std::string_view ip);

  // Whitelist refusals last ten minutes: every key of the peer whose last kind-2 failure lies
  // ten or more minutes back is forgotten. Runs before each whitelist check.
  void expire_whitelist_failures(std::string_view ip);

  // Forgets every key of the peer in the table of `kind` (a completed logon clears the
  // whitelist table).
  void clear(FailureKind kind, std::string_view ip);

  // The record of one key as the table holds it ((0, 0, 0) when absent).
  FailureRecord record(FailureKind kind, std::string_view key) const;
  std::size_t size(FailureKind kind) const;

 private:
  friend class FailureAttempt;

  static constexpr int kTiers = 3;
  struct Entry {
    FailureRecord record;
    std::list<std::string>::iterator recent;  // position in `recency[tier]`, most recent first
    int tier = 0;                             // how hard the record locks its key out
  };
  struct Table {
    mutable std::mutex mutex;
    std::unordered_map<std::string, Entry> records;
    // Keys by lock-out tier (0 none, 1 the minute's threshold reached, 2 past a total one).
    std::list<std::string> recency[kTiers];
    std::unordered_map<std::string, int> pending;
  };

  // Notes one refusal of the source `key` (the key that refused): the refusals to report now.
  std::int64_t note_refusal(FailureKind kind, const std::string& key);

  struct ReportState {
    std::chrono::steady_clock::time_point last_report;
    std::int64_t unreported = 0;
    std::list<std::string>::iterator recent;  // position in `reports_recency`, most recent first
  };

  Table& table(FailureKind kind);
  const Table& table(FailureKind kind) const;
  void touch(Table& t, Entry& e);
  void erase_key(Table& t, const std::string& key);
  void make_room(Table& t);
  void add_failure(Table& t, const std::string& key, std::size_t key_index,
                   std::int32_t now_minute);
  void finish(FailureAttempt& attempt, std::optional<bool> success);

  const base::Clock& clock_;
  std::size_t max_keys_;
  Table tables_[kFailureKinds];
  std::mutex reports_mutex_;
  std::unordered_map<std::string, ReportState> reports_;
  std::list<std::string> reports_recency_;
};

}  // namespace libquorvane::server::login_failure_check
