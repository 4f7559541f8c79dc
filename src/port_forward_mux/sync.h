#pragma once

// Small coordination primitives of the channel tasks; the watch and the wake-up are the runtime's.
// None of them loses a value when a task stops waiting: waits are on a wake-up only, and values
// are taken without waiting afterwards.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "libs/vqz_common/runtime/doorbell.h"
#include "libs/vqz_common/runtime/watch.h"

namespace libquorvane::port_forward_mux {

using vqz_common::runtime::Doorbell;
using vqz_common::runtime::WatchReceiver;
using vqz_common::runtime::WatchSender;

// A random start index for a wait over `count` sources, so that none starves the others.
std::size_t random_start(std::size_t count);

// An unbounded first-in-first-out queue of one receiver. It is closed for the receiver once every
// sender is gone and every item taken; a send fails once the receiver is gone.
template <class T>
class QueueReceiver;

template <class T>
struct QueueState {
  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::shared_ptr<Doorbell> wakeup;
};

template <class T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  QueueSender(const QueueSender& other) : QueueSender(other.state_) {}
  QueueSender& operator=(const QueueSender&) = delete;
  ~QueueSender() {
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->wakeup->ring();
  }

  // False when the receiver is gone (the item is dropped).
  bool send(T item) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->items.push_back(std::move(item));
    }
    state_->wakeup->ring();
    return true;
  }

  bool receiver_alive() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  std::shared_ptr<QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  enum class Poll { kItem, kEmpty, kClosed };

  explicit QueueReceiver(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
  ~QueueReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->items.clear();
  }

  // Takes the next item without waiting.
  Poll try_pop(std::optional<T>& out) {
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty()) {
      out.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
      return Poll::kItem;
    }
    return state_->senders == 0 ? Poll::kClosed : Poll::kEmpty;
  }

  // The next item; none once the queue is closed.
  boost::asio::awaitable<std::optional<T>> next() {
    for (;;) {
      std::optional<T> item;
      switch (try_pop(item)) {
        case Poll::kItem:
          co_return item;
        case Poll::kClosed:
          co_return std::nullopt;
        case Poll::kEmpty:
          break;
      }
      co_await state_->wakeup->wait();
    }
  }

  // The wake-up given on every send and when the last sender goes.
  const std::shared_ptr<Doorbell>& wakeup() const { return state_->wakeup; }

 private:
  std::shared_ptr<QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(
    const boost::asio::any_io_executor& executor) {
  auto state = std::make_shared<QueueState<T>>();
  state->wakeup = std::make_shared<Doorbell>(executor);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace libquorvane::port_forward_mux
