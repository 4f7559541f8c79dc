#pragma once

// An unbounded first-in-first-out queue from one hot producer to one consumer thread, for a
// stream of small values (a connection's input events) where the shared channel's mutex per
// value is the largest cost.
//
// - The writer (one, move-only, used by one thread at a time) fills a ring of its own without a
//   lock and without an atomic read-modify-write: a plain store publishes each value.
// - Senders (copyable, any thread) and a writer whose ring is full go through a lane under a
//   mutex. Each value there notes how many values the writer had published when it was queued
//   and is taken right before the writer's value of that number, so the queue keeps one order:
//   the order in which the values were queued, as the shared channel does.
// - The consumer takes every value ready in one go, in that order. It sleeps on a futex only
//   when nothing is ready; a writer then wakes it. The writer learns whether the consumer sleeps
//   from one plain load: the consumer, before it sleeps, runs a process-wide memory barrier
//   (membarrier), which orders the writer's store and load without a fence per value.
//
// Nothing is refused: a consumer that stalls lets the lane grow, as the shared channel grows. A
// producer that must not run ahead of the consumer asks the writer whether a backlog has built
// up (`backlog_at`) and waits on the room bell the queue was made with, which rings once the
// consumer has taken a value after the producer asked.
// The queue closes for the consumer once the writer and every sender are gone and it is
// drained, and for the writer and senders once the consumer is gone (their values are dropped).

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "libs/vqz_common/runtime/doorbell.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"

namespace vqz_common::runtime {

namespace detail {

// Whether the process may use the expedited private membarrier (registered once).
inline bool handoff_heavy_barrier_available() {
  static const bool available = [] {
    const long query = ::syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (query < 0 || (query & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
    return ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  }();
  return available;
}

// The consumer's side of the barrier pair: a full barrier on every thread of the process that
// runs now (the others pass one as they are scheduled again).
inline void handoff_heavy_barrier() {
  if (!handoff_heavy_barrier_available() ||
      ::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

// The producer's side: only the compiler is held back when the consumer runs the heavy barrier;
// otherwise a real fence.
inline void handoff_light_barrier() {
  static const bool heavy = handoff_heavy_barrier_available();
  if (heavy) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

}  // namespace detail

template <class T>
class HandoffState {
 public:
  static constexpr std::uint64_t kRingSlots = 256;

  explicit HandoffState(std::shared_ptr<Doorbell> room_bell = nullptr)
      : room_bell_(std::move(room_bell)) {
    detail::handoff_heavy_barrier_available();
  }
  HandoffState(const HandoffState&) = delete;
  HandoffState& operator=(const HandoffState&) = delete;
  ~HandoffState() {
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    for (std::uint64_t i = head_.load(std::memory_order_relaxed); i != tail; ++i) slot(i)->~T();
  }

  // The writer's push (one thread at a time).
  template <class... Args>
  bool write(Args&&... args) {
    if (!receiver_alive_.load(std::memory_order_acquire)) return false;
    const std::uint64_t tail = writer_tail_;
    if (tail - writer_head_ == kRingSlots) {
      writer_head_ = head_.load(std::memory_order_acquire);
      // Full: the value joins the lane, before the ring's next value.
      if (tail - writer_head_ == kRingSlots) return push_lane(tail, std::forward<Args>(args)...);
    }
    ::new (static_cast<void*>(slot(tail))) T(std::forward<Args>(args)...);
    writer_tail_ = tail + 1;
    tail_.store(tail + 1, std::memory_order_release);
    detail::handoff_light_barrier();
    if (sleeping_.load(std::memory_order_relaxed)) wake();
    return true;
  }
  // A sender's push (any thread).
  template <class... Args>
  bool push(Args&&... args) {
    return push_lane(std::nullopt, std::forward<Args>(args)...);
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    {
      std::lock_guard lock(mutex_);
      if (--senders_ != 0) return;
      no_senders_.store(true, std::memory_order_release);
    }
    wake_always();
  }
  void drop_receiver() {
    FifoSlots<Queued> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_alive_.store(false, std::memory_order_release);
      dropped.swap(lane_);
      lane_ready_.store(false, std::memory_order_relaxed);
      lane_values_.store(0, std::memory_order_relaxed);
    }
    // What the ring holds now goes at once; a value the writer stores meanwhile goes with the
    // state.
    auto drop = [](T&&) {};
    take_ready(drop);
  }
  bool receiver_alive() const { return receiver_alive_.load(std::memory_order_acquire); }

  // Calls `take(T&&)` for every value ready, in order; `wait`: sleeps first until one is ready
  // or the queue is closed. False when nothing was taken.
  template <class F>
  bool take_all(F&& take, bool wait) {
    for (;;) {
      const bool closed = no_senders_.load(std::memory_order_acquire);
      if (take_ready(take)) return true;
      if (!wait || closed) return false;
      const std::uint32_t seen = wakes_.load(std::memory_order_acquire);
      // Released: the wake that reads it comes after `seen` was read.
      sleeping_.store(true, std::memory_order_release);
      detail::handoff_heavy_barrier();
      if (ready() || no_senders_.load(std::memory_order_acquire)) {
        sleeping_.store(false, std::memory_order_relaxed);
        continue;
      }
      wakes_.wait(seen, std::memory_order_acquire);
      sleeping_.store(false, std::memory_order_relaxed);
    }
  }

  // Values queued and not yet taken: a value counts until the consumer's `take` has returned
  // for it, also one of the lane's that the consumer has already moved out to take in turn.
  std::size_t size() const {
    // The consumer's position first: it never passes the writer's, read after it.
    const std::uint64_t head = head_.load(std::memory_order_seq_cst);
    const std::uint64_t tail = tail_.load(std::memory_order_seq_cst);
    return static_cast<std::size_t>(tail - head) + lane_values_.load(std::memory_order_seq_cst);
  }

  // Whether `bound` values or more wait for the consumer; when they do, the room bell (if the
  // queue has one) rings once the consumer has taken a value.
  bool backlog_at(std::size_t bound) {
    if (size() < bound) return false;
    if (!room_bell_) return true;
    // A wish still standing went out with the barrier below: the consumer sees it after the
    // value it takes next, whoever asks again.
    if (room_wanted_.load(std::memory_order_acquire)) return true;
    room_wanted_.store(true, std::memory_order_release);
    // The pair's heavy side, as the consumer's before it sleeps: either the value the consumer
    // took last is counted below, or the consumer sees the wish once it has taken it.
    detail::handoff_heavy_barrier();
    if (size() >= bound) return true;
    room_wanted_.store(false, std::memory_order_relaxed);
    return false;
  }

 private:
  struct Queued {
    // The number of writer values to take before this one; none: no writer value waits for it
    // (a sender's value is queued after everything the writer has published).
    std::uint64_t before = 0;
    T value;
  };

  T* slot(std::uint64_t i) {
    return std::launder(reinterpret_cast<T*>(ring_[i & (kRingSlots - 1)].bytes));
  }

  bool ready() const {
    return lane_ready_.load(std::memory_order_acquire) ||
           tail_.load(std::memory_order_acquire) != head_.load(std::memory_order_relaxed);
  }

  template <class... Args>
  bool push_lane(std::optional<std::uint64_t> writer_tail, Args&&... args) {
    {
      std::lock_guard lock(mutex_);
      if (!receiver_alive_.load(std::memory_order_relaxed)) return false;
      // Read under the lock, so that the numbers in the lane never go down.
      const std::uint64_t before =
          writer_tail ? *writer_tail : tail_.load(std::memory_order_acquire);
      lane_.emplace_back(Queued{before, T(std::forward<Args>(args)...)});
      lane_values_.fetch_add(1, std::memory_order_relaxed);
      lane_ready_.store(true, std::memory_order_release);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_relaxed)) wake();
    return true;
  }

  template <class F>
  bool take_ready(F& take) {
    // The writer's number first: a value it sent to the lane before it published this number
    // is seen there (its flag was raised before).
    std::uint64_t tail = tail_.load(std::memory_order_acquire);
    FifoSlots<Queued> lane;
    if (lane_ready_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mutex_);
      lane.swap(lane_);
      lane_ready_.store(false, std::memory_order_relaxed);
    }
    std::uint64_t head = head_.load(std::memory_order_relaxed);
    const bool took = !lane.empty() || head != tail;
    auto take_ring_until = [&](std::uint64_t end) {
      while (head < end) {
        T* value = slot(head);
        take(std::move(*value));
        value->~T();
        // The slot is free for the writer at once: a slow consumer holds back no more than the
        // value it is working on.
        head_.store(++head, std::memory_order_release);
        made_room();
      }
    };
    const std::uint64_t ring_end = tail;
    while (!lane.empty()) {
      auto queued = lane.pop_front();
      // Its number was published before it was queued, so a fresh look reaches it. A number
      // already passed: the writer's values since then were queued at the same time as this
      // one, and either order is theirs.
      if (queued->before > tail) tail = tail_.load(std::memory_order_acquire);
      take_ring_until(queued->before);
      take(std::move(queued->value));
      lane_values_.fetch_sub(1, std::memory_order_release);
      made_room();
    }
    // Not past the first look: a value the writer sent to the lane after it may wait there
    // for a later writer value.
    take_ring_until(ring_end);
    return took;
  }

  void wake() {
    if (sleeping_.exchange(false, std::memory_order_acq_rel)) wake_always();
  }
  // After each value taken: a producer waiting for room is told, once. One plain load per
  // value (the producer runs the heavy barrier when it asks).
  void made_room() {
    detail::handoff_light_barrier();
    if (room_wanted_.load(std::memory_order_relaxed) &&
        room_wanted_.exchange(false, std::memory_order_acq_rel)) {
      room_bell_->ring();
    }
  }
  void wake_always() {
    wakes_.fetch_add(1, std::memory_order_release);
    wakes_.notify_one();
  }

  struct alignas(T) Slot {
    std::byte bytes[sizeof(T)];
  };

  // The writer's own: its next number and the consumer's position it last saw.
  alignas(64) std::uint64_t writer_tail_ = 0;
  std::uint64_t writer_head_ = 0;
  alignas(64) std::atomic<std::uint64_t> tail_{0};
  alignas(64) std::atomic<std::uint64_t> head_{0};
  alignas(64) std::atomic<bool> sleeping_{false};
  // Set by a producer that waits for the consumer to take a value.
  std::atomic<bool> room_wanted_{false};
  std::atomic<std::uint32_t> wakes_{0};
  std::atomic<bool> lane_ready_{false};
  std::atomic<bool> no_senders_{false};
  std::atomic<bool> receiver_alive_{true};
  alignas(64) mutable std::mutex mutex_;
  FifoSlots<Queued> lane_;
  // The lane's values, with those the consumer has moved out and not yet taken.
  std::atomic<std::size_t> lane_values_{0};
  std::size_t senders_ = 0;
  const std::shared_ptr<Doorbell> room_bell_;
  Slot ring_[kRingSlots];
};

// The one hot producer: not copyable; one thread at a time.
template <class T>
class HandoffWriter {
 public:
  HandoffWriter() = default;
  explicit HandoffWriter(std::shared_ptr<HandoffState<T>> state) : state_(std::move(state)) {
    if (state_) state_->add_sender();
  }
  HandoffWriter(HandoffWriter&& other) noexcept : state_(std::move(other.state_)) {}
  HandoffWriter& operator=(HandoffWriter&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~HandoffWriter() { reset(); }

  // Queues the value built from `args`; false (dropped) when the consumer is gone or this
  // writer is empty.
  template <class... Args>
  bool emplace(Args&&... args) {
    return state_ && state_->write(std::forward<Args>(args)...);
  }
  bool send(T value) { return emplace(std::move(value)); }
  // Values queued (by this writer and the senders) that the consumer has not taken yet.
  std::size_t size() const { return state_ ? state_->size() : 0; }
  // Whether `bound` values or more wait for the consumer; when they do, the queue's room bell
  // rings once the consumer has taken one. False for an empty writer.
  bool backlog_at(std::size_t bound) { return state_ && state_->backlog_at(bound); }
  void reset() {
    if (state_) state_->drop_sender();
    state_.reset();
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<HandoffState<T>> state_;
};

// Any other producer: copyable, from any thread.
template <class T>
using HandoffSender = SharedSender<T, HandoffState<T>>;

template <class T>
class HandoffReceiver {
 public:
  HandoffReceiver() = default;
  explicit HandoffReceiver(std::shared_ptr<HandoffState<T>> state) : state_(std::move(state)) {}
  HandoffReceiver(HandoffReceiver&&) noexcept = default;
  HandoffReceiver& operator=(HandoffReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
      pending_ = std::move(other.pending_);
    }
    return *this;
  }
  ~HandoffReceiver() { reset(); }

  // Calls `take(T&&)` for every value ready, in order, without waiting; false when none was.
  template <class F>
  bool try_take_all(F&& take) {
    return take_all(take, false);
  }
  // Waits for values and calls `take(T&&)` for every one ready; false once the queue is closed
  // and drained.
  template <class F>
  bool take_all_blocking(F&& take) {
    return take_all(take, true);
  }
  bool try_receive_all(FifoSlots<T>& out) {
    return try_take_all([&](T&& value) { out.emplace_back(std::move(value)); });
  }
  bool receive_all_blocking(FifoSlots<T>& out) {
    return take_all_blocking([&](T&& value) { out.emplace_back(std::move(value)); });
  }
  // The next value without waiting; std::nullopt when none is ready.
  std::optional<T> try_receive() { return receive_one(false); }
  // Waits for the next value; std::nullopt once the queue is closed and drained.
  std::optional<T> receive_blocking() { return receive_one(true); }
  std::size_t size() const { return (state_ ? state_->size() : 0) + pending_.size(); }
  void reset() {
    if (state_) state_->drop_receiver();
    state_.reset();
    FifoSlots<T>().swap(pending_);
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::optional<T> receive_one(bool wait) {
    if (pending_.empty() && state_) {
      auto keep = [&](T&& value) { pending_.emplace_back(std::move(value)); };
      state_->take_all(keep, wait);
    }
    if (pending_.empty()) return std::nullopt;
    return pending_.pop_front();
  }
  template <class F>
  bool take_all(F& take, bool wait) {
    bool took = false;
    // Values kept by an earlier single look come first.
    while (!pending_.empty()) {
      take(std::move(*pending_.pop_front()));
      took = true;
    }
    if (!state_) return took;
    return state_->take_all(take, wait && !took) || took;
  }

  std::shared_ptr<HandoffState<T>> state_;
  FifoSlots<T> pending_;
};

template <class T>
struct HandoffQueue {
  HandoffWriter<T> writer;
  HandoffSender<T> sender;
  HandoffReceiver<T> receiver;
};

// A new queue with its writer, one sender and its receiver; `room_bell`, if given, is rung when
// the consumer takes a value after a writer found a backlog (`backlog_at`).
template <class T>
HandoffQueue<T> make_handoff_queue(std::shared_ptr<Doorbell> room_bell = nullptr) {
  auto state = std::make_shared<HandoffState<T>>(std::move(room_bell));
  return HandoffQueue<T>{HandoffWriter<T>(state), HandoffSender<T>(state),
                         HandoffReceiver<T>(state)};
}

}  // namespace vqz_common::runtime
