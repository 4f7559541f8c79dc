#pragma once

// The server's registry of recent sessions: sessions that passed the password or the second
// factor, by the key their peer gives, each with the time the peer was last heard of.

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace libquorvane::server::connection {

// The peer's ID, its name and the session id of its login request; equal when all three are.
struct SessionKey {
  std::string peer_id;
  std::string name;
  std::uint64_t session_id = 0;
  auto operator<=>(const SessionKey&) const = default;
  bool operator==(const SessionKey&) const = default;
};

// A monotonic instant shared between the registry and the connection that keeps it fresh; its
// own mutex is taken only for one read or write (and, from the registry, only while the
// registry is locked).
class ActivityHolder {
 public:
  explicit ActivityHolder(std::chrono::steady_clock::time_point at) : at_(at) {}
  std::chrono::steady_clock::time_point get() const {
    std::lock_guard lock(mutex_);
    return at_;
  }
  void set(std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(mutex_);
    at_ = at;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point at_;
};

struct RecentSession {
  std::shared_ptr<ActivityHolder> last_activity;
  // The temporary password last accepted for this session; empty for an entry the second
  // factor made (such an entry never skips the password).
  std::string password;
  bool two_factor_passed = false;
};

using RecentSessionMap = std::map<SessionKey, RecentSession>;

// The registry held locked: lock it before the authorised-connection list, never after.
struct LockedRecentSessions {
  std::unique_lock<std::mutex> lock;
  RecentSessionMap& sessions;
};

// Every connection of the server shares one (in its registries); a test makes its own.
class RecentSessions {
 public:
  LockedRecentSessions lock() { return LockedRecentSessions{std::unique_lock(mutex_), sessions_}; }

 private:
  std::mutex mutex_;
  RecentSessionMap sessions_;
};

}  // namespace libquorvane::server::connection
