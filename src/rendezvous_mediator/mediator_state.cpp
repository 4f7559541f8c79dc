#include "src/rendezvous_mediator/mediator_state.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "libs/vqz_common/log/log.h"

namespace libquorvane::rendezvous_mediator {
namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_restart{false};

struct TimeStamp {
  std::mutex mutex;
  std::optional<MediatorInstant> instant;
};

TimeStamp& time_stamp() {
  static TimeStamp t;
  return t;
}

// A text behind its own lock, held only while it is copied.
struct GuardedText {
  std::mutex mutex;
  std::string text;

  std::string get() {
    std::lock_guard lock(mutex);
    return text;
  }
  void set(std::string value) {
    std::lock_guard lock(mutex);
    text = std::move(value);
  }
};

GuardedText& uuid_mismatch() {
  static GuardedText t;
  return t;
}

GuardedText& rendezvous_error() {
  static GuardedText t;
  return t;
}

std::atomic<bool> g_deployment_required{false};

}  // namespace

bool mediator_should_stop() { return g_stop.load(); }
void set_mediator_stop(bool stop) { g_stop.store(stop); }
bool mediator_restart_requested() { return g_restart.load(); }
void set_mediator_restart_requested(bool requested) { g_restart.store(requested); }

void restart_rendezvous_mediator() {
  g_stop.store(true);
  g_restart.store(true);
  LOG_INFO("libquorvane::rendezvous_mediator", "server restart");
}

void clear_mediator_flags() {
  g_stop.store(false);
  g_restart.store(false);
}

std::optional<MediatorInstant> mediator_time_stamp() {
  std::lock_guard lock(time_stamp().mutex);
  return time_stamp().instant;
}

void set_mediator_time_stamp(std::optional<MediatorInstant> instant) {
  std::lock_guard lock(time_stamp().mutex);
  time_stamp().instant = instant;
}

bool mediator_time_stamp_older_than(std::chrono::milliseconds limit, MediatorInstant now) {
  std::lock_guard lock(time_stamp().mutex);
  if (!time_stamp().instant) return true;
  return now - *time_stamp().instant > limit;
}

std::string uuid_mismatch_server() { return uuid_mismatch().get(); }
void set_uuid_mismatch_server(std::string server) { uuid_mismatch().set(std::move(server)); }

bool deployment_required() { return g_deployment_required.load(); }
void set_deployment_required(bool required) { g_deployment_required.store(required); }

void set_connection_error(std::string text) { rendezvous_error().set(std::move(text)); }
std::string connection_error() { return rendezvous_error().get(); }

void OnlineTimes::note(std::string_view server, std::int64_t unix_ms) {
  std::lock_guard lock(mutex_);
  if (auto it = times_.find(server); it != times_.end()) {
    it->second = unix_ms;
  } else {
    times_.emplace(std::string(server), unix_ms);
  }
}

std::int64_t OnlineTimes::latest() const {
  std::lock_guard lock(mutex_);
  std::int64_t latest = 0;
  for (const auto& [server, time] : times_) latest = std::max(latest, time);
  return latest;
}

}  // namespace libquorvane::rendezvous_mediator
