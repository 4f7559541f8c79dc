#pragma once

// Small coordination primitives of the channel tasks; the watch and the wake-up are the runtime's.
// None of them loses a value when a task stops waiting: waits are on a wake-up only, and values
// are taken without waiting afterwards.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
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
  // Installed by an idle receiver (`QueueReceiver::wait_taking_directly`): takes an item on the
  // sender's thread instead of queueing it. Only one call runs at a time (`direct_busy`).
  std::shared_ptr<const std::function<bool(T&)>> direct;
  bool direct_busy = false;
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

  // False when the receiver is gone (the item is dropped). While the receiver waits with a
  // direct taker and nothing is queued, the taker gets the item here, on this thread; what it
  // leaves (false) goes first in the queue, and only then is the receiver woken. What it leaves
  // after the receiver went away meanwhile is dropped, and the send fails.
  bool send(T item) {
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    if (state_->direct && !state_->direct_busy && state_->items.empty()) {
      state_->direct_busy = true;
      auto direct = state_->direct;
      lock.unlock();
      const bool taken = (*direct)(item);
      lock.lock();
      state_->direct_busy = false;
      // Items other senders queued meanwhile came later than this one.
      const bool kept = taken || state_->receiver_alive;
      if (!taken && state_->receiver_alive) state_->items.push_front(std::move(item));
      // A receiver that took its taker back meanwhile waits for this call to end.
      const bool wake = !taken || !state_->direct;
      lock.unlock();
      if (wake) state_->wakeup->ring();
      return kept;
    }
    state_->items.push_back(std::move(item));
    lock.unlock();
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
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->items.clear();
    }
    // A receiver dropped while it waited (its task destroyed) leaves no taker behind either.
    take_direct_back();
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

  // Waits for the next send (or the last sender's end) like `wakeup()->wait()`, but lets
  // `direct` take the items sent meanwhile on the senders' threads while the queue is empty.
  // Returns with no direct call running, so the receiver may touch what `direct` touches.
  // `direct` is held by the caller (a named one: a temporary in a co_await is not safe here).
  using DirectTaker = std::shared_ptr<const std::function<bool(T&)>>;
  boost::asio::awaitable<void> wait_taking_directly(const DirectTaker& direct) {
    bool installed = false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->items.empty() && state_->senders > 0) {
        state_->direct = direct;
        installed = true;
      }
    }
    try {
      if (installed) co_await state_->wakeup->wait();
      for (;;) {
        {
          std::lock_guard lock(state_->mutex);
          state_->direct = nullptr;
          if (!state_->direct_busy) co_return;
        }
        co_await state_->wakeup->wait();
      }
    } catch (...) {
      // A wait that fails still leaves no taker behind: what the taker uses may go next.
      take_direct_back();
      throw;
    }
  }

  // Removes the taker without waiting; a call already running is a short one (it never waits),
  // so this spins until it has ended.
  void take_direct_back() {
    std::unique_lock lock(state_->mutex);
    state_->direct = nullptr;
    while (state_->direct_busy) {
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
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
