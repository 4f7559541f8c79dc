/*
 * Keeps a virtual clock as a fixed start plus an offset that only advance() changes. sleep_until()
 * lists a sleeper and parks its coroutine on a channel; advance() moves the offset, marks the
 * sleepers that are due and fills their channels. The mutex guards the offset, the list and the
 * fired marks, while the condition variable tells wait_for_sleepers() that the list has changed.
 */
#include "libs/vqz_common/runtime/fake_time_source.h"

#include <algorithm>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

namespace vqz_common::runtime {

namespace {
constexpr auto kStart = std::chrono::seconds(1000);
}

// A waiting coroutine, parked on a one-slot channel that advance() fills (from any thread; the
// wake-up completes on the coroutine's executor). `fired` tells a wake-up from a cancellation.
struct FakeTimeSource::Sleeper {
  Sleeper(asio::any_io_executor executor, time_point at) : wake(executor, 1), deadline(at) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  time_point deadline;
  bool fired = false;  // guarded by the source's mutex
};

FakeTimeSource::FakeTimeSource(std::chrono::system_clock::time_point wall) : wall_start_(wall) {}

TimeSource::time_point FakeTimeSource::now() const {
  std::lock_guard lock(mutex_);
  return time_point(kStart) + offset_;
}

std::chrono::system_clock::time_point FakeTimeSource::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
}

asio::awaitable<void> FakeTimeSource::sleep_until(time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  // Shared by this frame, the list and the due list of advance(), so a sleeper that leaves the
  // list while it is being woken stays alive for the send.
  auto sleeper = std::make_shared<Sleeper>(executor, deadline);
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock that lists the sleeper, so no advance() can slip in between and
    // miss it. At offset 5 s the clock reads 1005 s, and a deadline of 1005 s returns at once.
    if (time_point(kStart) + offset_ >= deadline) co_return;
    sleepers_.push_back(sleeper);
  }
  changed_.notify_all();
  // Leaves the list however the frame ends (woken, cancelled or destroyed).
  struct Leave {
    FakeTimeSource* source;
    std::shared_ptr<Sleeper> sleeper;
    ~Leave() { source->remove(sleeper); }
  } leave{this, sleeper};

  boost::system::error_code ec;
  // The error is caught in ec but not consulted: fired decides, so a sleeper that advance() has
  // marked returns normally even if a cancellation comes in as well.
  co_await sleeper->wake.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  bool fired;
  {
    std::lock_guard lock(mutex_);
    fired = sleeper->fired;
  }
  if (!fired) throw boost::system::system_error(asio::error::operation_aborted, "sleep_until");
}

void FakeTimeSource::advance(duration length) {
  std::vector<std::shared_ptr<Sleeper>> due;
  {
    std::lock_guard lock(mutex_);
    offset_ += length;
    const time_point now = time_point(kStart) + offset_;
    for (auto& sleeper : sleepers_) {
      if (!sleeper->fired && sleeper->deadline <= now) due.push_back(sleeper);
    }
    // Stable, so sleepers with equal deadlines are woken in the order they were listed.
    std::stable_sort(due.begin(), due.end(),
                     [](const auto& a, const auto& b) { return a->deadline < b->deadline; });
    // Marked before the lock is released, so a second advance() does not pick them again and
    // sleepers() stops counting them, although they stay listed until their coroutines resume.
    for (auto& sleeper : due) sleeper->fired = true;
  }
  // The channel's one slot keeps the wake-up for a sleeper that is listed but has not yet begun to
  // receive.
  for (auto& sleeper : due) sleeper->wake.try_send(boost::system::error_code{});
}

void FakeTimeSource::remove(const std::shared_ptr<Sleeper>& sleeper) {
  {
    std::lock_guard lock(mutex_);
    std::erase(sleepers_, sleeper);
  }
  changed_.notify_all();
}

std::size_t FakeTimeSource::sleepers() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(sleepers_.begin(), sleepers_.end(), [](const auto& s) { return !s->fired; }));
}

bool FakeTimeSource::wait_for_sleepers(std::size_t count,
                                       std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(mutex_);
  // advance() marks sleepers without a notify; that only lowers this count, so a wait for "at
  // least" misses nothing.
  return changed_.wait_for(lock, real_timeout, [&] {
    return static_cast<std::size_t>(std::count_if(sleepers_.begin(), sleepers_.end(),
                                                  [](const auto& s) { return !s->fired; })) >=
           count;
  });
}

TimeSource::time_point FakeTimeSource::next_deadline() const {
  std::lock_guard lock(mutex_);
  time_point earliest = time_point::max();
  for (const auto& sleeper : sleepers_) {
    if (!sleeper->fired) earliest = std::min(earliest, sleeper->deadline);
  }
  return earliest;
}

}  // namespace vqz_common::runtime
