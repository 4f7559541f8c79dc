#include "src/rendezvous_mediator/mediator_state.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "libs/vqz_common/log/log.h"

namespace libquorvane::rendezvous_mediator {

void MediatorState::request_restart() {
  stop_.store(true);
  restart_.store(true);
  LOG_INFO("libquorvane::rendezvous_mediator", "server restart");
}

void MediatorState::clear_flags() {
  stop_.store(false);
  restart_.store(false);
}

std::optional<MediatorInstant> MediatorState::time_stamp() const {
  std::lock_guard lock(time_stamp_mutex_);
  return time_stamp_;
}

void MediatorState::set_time_stamp(std::optional<MediatorInstant> instant) {
  std::lock_guard lock(time_stamp_mutex_);
  time_stamp_ = instant;
}

bool MediatorState::time_stamp_older_than(std::chrono::milliseconds limit,
                                          MediatorInstant now) const {
  std::lock_guard lock(time_stamp_mutex_);
  if (!time_stamp_) return true;
  return now - *time_stamp_ > limit;
}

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
