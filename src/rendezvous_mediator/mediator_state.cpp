#include "src/rendezvous_mediator/mediator_state.h"

#include <atomic>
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

}  // namespace libquorvane::rendezvous_mediator
