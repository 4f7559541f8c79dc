#pragma once

// A watch: a value that only its sender changes and that any number of receivers wait on. A
// receiver never misses a change: it waits on a wake-up only and looks at what it has seen
// afterwards, so a task that stops waiting (a lost race) loses nothing.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "libs/vqz_common/runtime/doorbell.h"

namespace vqz_common::runtime {

// A watch value: changed only by its sender; every receiver sees each change, and the sender's
// end counts as a change.
class WatchReceiver;

class WatchSender {
 public:
  WatchSender();
  ~WatchSender();
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;

  void change();
  WatchReceiver subscribe(const boost::asio::any_io_executor& executor) const;

  struct State {
    std::mutex mutex;
    std::uint64_t version = 0;
    bool sender_gone = false;
    std::vector<std::weak_ptr<Doorbell>> listeners;
    void notify_all_locked();
  };

 private:
  std::shared_ptr<State> state_;
};

class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<WatchSender::State> state,
                const boost::asio::any_io_executor& executor);

  // A receiver of the same value that has seen what this one has.
  WatchReceiver clone(const boost::asio::any_io_executor& executor) const;

  // The value changed since this receiver was made, or its sender is gone.
  bool changed() const;
  // Wakes `wakeup` too on every change (a task waiting over several sources at once).
  void listen(const std::shared_ptr<Doorbell>& wakeup) const;
  // Waits until `changed()`; cancellable.
  boost::asio::awaitable<void> wait_changed() const;

 private:
  std::shared_ptr<WatchSender::State> state_;
  std::uint64_t seen_;
  std::shared_ptr<Doorbell> wakeup_;
};

}  // namespace vqz_common::runtime
