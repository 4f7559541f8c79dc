#pragma once

// An unbounded first-in-first-out channel between threads and tasks. Sending never blocks; the
// receiver polls (try_receive), waits as a coroutine (receive) or blocks its thread
// (receive_blocking). The channel closes for the receiver once every sender is gone and the queue
// is drained, and for the senders once the receiver is gone (their sends then fail and drop the
// value).
//
// Several channels can share one Doorbell, so that a task that serves many sources waits on all
// of them at once: it polls each with try_receive and, when none is ready, waits on the bell.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vqz_common::runtime {

namespace asio = boost::asio;

// A wake-up with memory: a ring given while nobody waits is kept (once) for the next wait. One
// task waits at a time; its wait can be cancelled (inside a race, say), which ends it with
// "operation aborted". (Asio's own channel of capacity 1 served here first; under load its
// try_send met a waiter state with no waiter left and crashed.)
class Doorbell {
 public:
  explicit Doorbell(asio::any_io_executor executor)
      : executor_(std::move(executor)), state_(std::make_shared<State>()) {}
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  void ring() {
    std::function<void(boost::system::error_code)> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->waiter) {
        state_->rung = true;
        return;
      }
      wake = std::exchange(state_->waiter, nullptr);
    }
    wake(boost::system::error_code{});
  }
  // Ends the wait under way, if any, with "operation aborted" (from any thread). A ring given
  // later is kept as always.
  void cancel() {
    std::function<void(boost::system::error_code)> wake;
    {
      std::lock_guard lock(state_->mutex);
      wake = std::exchange(state_->waiter, nullptr);
    }
    if (wake) wake(asio::error::operation_aborted);
  }
  // Returns after a ring (at once when one is pending), on the waiting task's executor.
  asio::awaitable<void> wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
        // The waiting task's frame holds this function: a weak hold, or the two would keep each
        // other alive.
        [weak = std::weak_ptr<State>(state_)](auto handler) {
          using Handler = decltype(handler);
          auto state = weak.lock();
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
          auto resume = [held](boost::system::error_code ec) {
            auto executor = asio::get_associated_executor(**held);
            asio::post(executor, asio::append(std::move(**held), ec));
          };
          std::uint64_t id = 0;
          {
            std::lock_guard lock(state->mutex);
            if (!state->rung) {
              id = ++state->waits;
              state->waiter = std::move(resume);
            } else {
              state->rung = false;
            }
          }
          if (id == 0) {
            resume(boost::system::error_code{});
            return;
          }
          if (slot.is_connected()) {
            slot.assign([weak, id](asio::cancellation_type) {
              auto state = weak.lock();
              if (!state) return;
              std::function<void(boost::system::error_code)> wake;
              {
                std::lock_guard lock(state->mutex);
                if (!state->waiter || state->waits != id) return;
                wake = std::exchange(state->waiter, nullptr);
              }
              wake(asio::error::operation_aborted);
            });
          }
        },
        asio::use_awaitable);
  }

 private:
  struct State {
    std::mutex mutex;
    bool rung = false;
    std::uint64_t waits = 0;
    std::function<void(boost::system::error_code)> waiter;
  };
  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

template <class T>
class ChannelState {
 public:
  explicit ChannelState(std::shared_ptr<Doorbell> bell) : bell_(std::move(bell)) {}

  bool push(T value) {
    std::shared_ptr<Doorbell> bell;
    {
      std::lock_guard lock(mutex_);
      if (!receiver_alive_) return false;
      queue_.push_back(std::move(value));
      bell = bell_;
    }
    ready_.notify_one();
    if (bell) bell->ring();
    return true;
  }
  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    std::shared_ptr<Doorbell> bell;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ != 0) return;
      bell = bell_;
    }
    ready_.notify_all();
    if (bell) bell->ring();
  }
  void drop_receiver() {
    std::deque<T> dropped;
    std::lock_guard lock(mutex_);
    receiver_alive_ = false;
    dropped.swap(queue_);
  }
  bool receiver_alive() const {
    std::lock_guard lock(mutex_);
    return receiver_alive_;
  }

  // The front value, or std::nullopt; `closed` tells whether no value can come any more.
  std::optional<T> try_pop(bool& closed) {
    std::lock_guard lock(mutex_);
    closed = false;
    if (!queue_.empty()) {
      T value = std::move(queue_.front());
      queue_.pop_front();
      return value;
    }
    closed = senders_ == 0;
    return std::nullopt;
  }
  std::optional<T> pop_blocking() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  std::shared_ptr<Doorbell> bell() const {
    std::lock_guard lock(mutex_);
    return bell_;
  }
  void set_bell(std::shared_ptr<Doorbell> bell) {
    {
      std::lock_guard lock(mutex_);
      bell_ = bell;
    }
    // Whatever arrived before the switch wakes the new listener too.
    if (bell) bell->ring();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
  std::shared_ptr<Doorbell> bell_;
};

// Copyable; the channel closes for the receiver when the last copy is gone.
template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {
    if (state_) state_->add_sender();
  }
  ChannelSender(const ChannelSender& other) : ChannelSender(other.state_) {}
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelSender() { reset(); }

  // Queues the value; false (the value dropped) when the receiver is gone or this sender is
  // empty.
  bool send(T value) const { return state_ && state_->push(std::move(value)); }
  bool is_closed() const { return !state_ || !state_->receiver_alive(); }
  void reset() {
    if (state_) state_->drop_sender();
    state_.reset();
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelReceiver() { reset(); }

  // The next value without waiting; std::nullopt when none is queued.
  std::optional<T> try_receive() {
    if (pending_) return std::exchange(pending_, std::nullopt);
    bool closed = false;
    return state_ ? state_->try_pop(closed) : std::nullopt;
  }
  // No sender left and nothing queued: no value will come any more.
  bool closed() {
    if (!state_) return true;
    // A value kept by an earlier look is still to come.
    if (pending_) return false;
    bool closed = false;
    auto value = state_->try_pop(closed);
    if (value) {
      // Not closed after all: keep the value at the front.
      pending_ = std::move(value);
      return false;
    }
    return closed;
  }
  // Waits for the next value; std::nullopt once the channel is closed and drained.
  asio::awaitable<std::optional<T>> receive() {
    if (!state_) co_return std::nullopt;
    for (;;) {
      if (pending_) co_return std::exchange(pending_, std::nullopt);
      bool closed = false;
      if (auto value = state_->try_pop(closed)) co_return value;
      if (closed) co_return std::nullopt;
      co_await state_->bell()->wait();
    }
  }
  // The same on a thread of its own.
  std::optional<T> receive_blocking() {
    if (!state_) return std::nullopt;
    if (pending_) return std::exchange(pending_, std::nullopt);
    return state_->pop_blocking();
  }
  std::size_t size() const { return (state_ ? state_->size() : 0) + (pending_ ? 1 : 0); }
  // Rings `bell` from now on for every value and for the close (see the file comment).
  void set_doorbell(std::shared_ptr<Doorbell> bell) {
    if (state_) state_->set_bell(std::move(bell));
  }
  void reset() {
    if (state_) state_->drop_receiver();
    state_.reset();
    pending_.reset();
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<ChannelState<T>> state_;
  std::optional<T> pending_;
};

template <class T>
struct Channel {
  ChannelSender<T> sender;
  ChannelReceiver<T> receiver;
};

// A new channel whose waits run on `executor`.
template <class T>
Channel<T> make_unbounded_channel(asio::any_io_executor executor) {
  auto state = std::make_shared<ChannelState<T>>(std::make_shared<Doorbell>(std::move(executor)));
  return Channel<T>{ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace vqz_common::runtime
