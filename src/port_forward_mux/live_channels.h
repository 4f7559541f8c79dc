#pragma once

// The channel tasks of one end of a tunnel, counted from their spawn until they end. A `close`
// takes a channel out of the table at once while its task goes on writing what came before it, so
// the table alone does not bound what the channels hold.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <utility>

namespace libquorvane::port_forward_mux {

using LiveCount = std::shared_ptr<std::atomic<std::size_t>>;

// Counts one channel task as live from its spawn until its frame is destroyed, whether the task
// ran to its end or never started.
class LiveChannel {
 public:
  explicit LiveChannel(LiveCount live) : live_(std::move(live)) { ++*live_; }
  LiveChannel(LiveChannel&& other) noexcept : live_(std::move(other.live_)) {}
  LiveChannel(const LiveChannel&) = delete;
  LiveChannel& operator=(const LiveChannel&) = delete;
  LiveChannel& operator=(LiveChannel&&) = delete;
  ~LiveChannel() {
    if (live_) --*live_;
  }

 private:
  LiveCount live_;
};

// `task`, counted by `live` while it lasts.
inline boost::asio::awaitable<void> counted(LiveChannel live, boost::asio::awaitable<void> task) {
  (void)live;
  co_await std::move(task);
}

}  // namespace libquorvane::port_forward_mux
