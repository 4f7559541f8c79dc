#pragma once

// An unbounded first-in-first-out channel between threads and tasks. Sending never blocks; the
// receiver polls (try_receive), waits as a coroutine (receive) or blocks its thread
// (receive_blocking, or receive_blocking_for with a bound). The channel closes for the receiver
// once every sender is gone and the queue is drained, and for the senders once the receiver is gone
// (their sends then fail and drop the value).
//
// Several channels can share one Doorbell, so that a task that serves many sources waits on all
// of them at once: it polls each with try_receive and, when none is ready, waits on the bell.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "libs/vqz_common/runtime/doorbell.h"

namespace vqz_common::runtime {

namespace asio = boost::asio;

// The channel's queue: a ring of slots that grows by doubling and is kept while it is small, so
// a steady stream of values allocates nothing. A value's slot is emptied as it is taken.
template <class T>
class FifoSlots {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  template <class... Args>
  void emplace_back(Args&&... args) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) & (slots_.size() - 1)].emplace(std::forward<Args>(args)...);
    ++count_;
  }
  // The front value, taken out; the queue must not be empty.
  std::optional<T> pop_front() {
    auto& slot = slots_[head_];
    std::optional<T> value(std::in_place, std::move(*slot));
    slot.reset();
    head_ = (head_ + 1) & (slots_.size() - 1);
    if (--count_ == 0) {
      head_ = 0;
      // A burst's large ring is given back once it is drained.
      if (slots_.size() > kKeptSlots) std::vector<std::optional<T>>().swap(slots_);
    }
    return value;
  }
  void swap(FifoSlots& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(count_, other.count_);
  }

 private:
  static constexpr std::size_t kFirstSlots = 16;
  static constexpr std::size_t kKeptSlots = 1024;

  void grow() {
    std::vector<std::optional<T>> next(slots_.empty() ? kFirstSlots : slots_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) {
      next[i].emplace(std::move(*slots_[(head_ + i) & (slots_.size() - 1)]));
    }
    slots_.swap(next);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

template <class T>
class ChannelState {
 public:
  explicit ChannelState(std::shared_ptr<Doorbell> bell) : bell_(std::move(bell)) {}

  // Builds the value in its place in the queue from `args`.
  template <class... Args>
  bool push(Args&&... args) {
    std::shared_ptr<Doorbell> bell;
    bool wake_blocked = false;
    {
      std::lock_guard lock(mutex_);
      if (!receiver_alive_) return false;
      queue_.emplace_back(std::forward<Args>(args)...);
      // The bell is rung only when its last ring was taken; the blocked receiver is woken only
      // when it waits.
      if (bell_ && !bell_->pending()) bell = bell_;
      wake_blocked = blocked_ != 0;
    }
    if (wake_blocked) ready_.notify_one();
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
    FifoSlots<T> dropped;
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
    if (!queue_.empty()) return queue_.pop_front();
    closed = senders_ == 0;
    return std::nullopt;
  }
  // Every queued value, appended to `out` in order (into an empty `out` by a swap of the rings,
  // so both sides keep theirs): one lock for a whole run. `wait`: blocks until a value is queued
  // or the channel is closed. False when nothing was taken.
  bool pop_all(FifoSlots<T>& out, bool wait) {
    std::unique_lock lock(mutex_);
    if (wait) {
      ++blocked_;
      ready_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
      --blocked_;
    }
    if (queue_.empty()) return false;
    if (out.empty()) {
      out.swap(queue_);
    } else {
      while (!queue_.empty()) out.emplace_back(std::move(*queue_.pop_front()));
    }
    return true;
  }
  std::optional<T> pop_blocking() {
    std::unique_lock lock(mutex_);
    ++blocked_;
    ready_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    --blocked_;
    if (queue_.empty()) return std::nullopt;
    return queue_.pop_front();
  }
  // pop_blocking bounded by `limit`: std::nullopt as well when it passes with nothing queued.
  template <class Rep, class Period>
  std::optional<T> pop_blocking_for(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(mutex_);
    ++blocked_;
    ready_.wait_for(lock, limit, [&] { return !queue_.empty() || senders_ == 0; });
    --blocked_;
    if (queue_.empty()) return std::nullopt;
    return queue_.pop_front();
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
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (bell_ == bell) return;
      bell_ = bell;
      // Whatever arrived before the switch, or the close, wakes the new listener too; an empty
      // open channel has nothing to tell it. (A ring here on every install kept a loop that
      // installs its bell each turn from ever sleeping.)
      wake = !queue_.empty() || senders_ == 0;
    }
    if (bell && wake) bell->ring();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  FifoSlots<T> queue_;
  std::size_t senders_ = 0;
  // Receivers blocked in pop_blocking.
  std::size_t blocked_ = 0;
  bool receiver_alive_ = true;
  std::shared_ptr<Doorbell> bell_;
};

// A producer's handle on a queue's shared state, copyable and usable from any thread: the queue
// closes for its receiver when the last handle is gone. `State` counts the handles
// (add_sender/drop_sender) and takes each value through push().
template <class T, class State>
class SharedSender {
 public:
  SharedSender() = default;
  explicit SharedSender(std::shared_ptr<State> state) : state_(std::move(state)) {
    if (state_) state_->add_sender();
  }
  SharedSender(const SharedSender& other) : SharedSender(other.state_) {}
  SharedSender(SharedSender&& other) noexcept : state_(std::move(other.state_)) {}
  SharedSender& operator=(SharedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~SharedSender() { reset(); }

  // Queues the value; false (the value dropped) when the receiver is gone or this sender is
  // empty.
  bool send(T value) const { return state_ && state_->push(std::move(value)); }
  // The same with the value built in the queue from `args` (no move of it on the way).
  template <class... Args>
  bool emplace(Args&&... args) const {
    return state_ && state_->push(std::forward<Args>(args)...);
  }
  bool is_closed() const { return !state_ || !state_->receiver_alive(); }
  // The queue this handle feeds, for telling queues apart; null for an empty handle.
  const void* queue_id() const { return state_.get(); }
  // Values queued and not yet taken by the receiver.
  std::size_t size() const { return state_ ? state_->size() : 0; }
  void reset() {
    if (state_) state_->drop_sender();
    state_.reset();
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<State> state_;
};

template <class T>
using ChannelSender = SharedSender<T, ChannelState<T>>;

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  // A move takes the value an earlier look kept aside along with the queue.
  ChannelReceiver(ChannelReceiver&& other) noexcept
      : state_(std::move(other.state_)), pending_(std::exchange(other.pending_, std::nullopt)) {}
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
      pending_ = std::exchange(other.pending_, std::nullopt);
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
  // receive_blocking that gives up after `limit`: std::nullopt then too (closed() tells the
  // two apart). The thread sleeps until a value, the close or the end of `limit`.
  template <class Rep, class Period>
  std::optional<T> receive_blocking_for(std::chrono::duration<Rep, Period> limit) {
    if (!state_) return std::nullopt;
    if (pending_) return std::exchange(pending_, std::nullopt);
    return state_->pop_blocking_for(limit);
  }
  // Every value queued, appended to `out` in order, without waiting; false when none was.
  bool try_receive_all(FifoSlots<T>& out) { return take_all(out, false); }
  // Waits for values and takes every one queued; false once the channel is closed and drained.
  bool receive_all_blocking(FifoSlots<T>& out) { return take_all(out, true); }
  std::size_t size() const { return (state_ ? state_->size() : 0) + (pending_ ? 1 : 0); }
  // The queue this end reads, as its senders' queue_id() gives it; null for an empty end.
  const void* queue_id() const { return state_.get(); }
  // Rings `bell` from now on for every value and for the close (see the file comment); at once
  // when a value is already queued or the channel is closed, and not at all when `bell` is the
  // one already installed.
  void set_doorbell(std::shared_ptr<Doorbell> bell) {
    // A value kept by an earlier look waits here, not in the queue.
    if (pending_ && bell) bell->ring();
    if (state_) state_->set_bell(std::move(bell));
  }
  void reset() {
    if (state_) state_->drop_receiver();
    state_.reset();
    pending_.reset();
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  bool take_all(FifoSlots<T>& out, bool wait) {
    bool took = false;
    // A value kept by an earlier look comes first.
    if (pending_) {
      out.emplace_back(std::move(*pending_));
      pending_.reset();
      took = true;
      wait = false;
    }
    return (state_ && state_->pop_all(out, wait)) || took;
  }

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
