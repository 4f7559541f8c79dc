#pragma once

// The program's one awaitable wake-up. A task that waits for something another thread or task
// makes ready (a value in a channel, credit in a window, the end of a helper) waits on a
// Doorbell and looks again at what it waits for each time it is woken.

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vqz_common::runtime {

namespace asio = boost::asio;

namespace detail {

struct DoorbellWaiter {
  std::uint64_t id = 0;
  std::function<void(boost::system::error_code)> resume;
  // The execution context the waiting task resumes on.
  const void* context = nullptr;
};

struct DoorbellState {
  std::mutex mutex;
  // Written under the mutex; read without it by a ring.
  std::atomic<bool> rung{false};
  std::uint64_t waits = 0;
  // In the order the waits began.
  std::deque<DoorbellWaiter> waiters;
  // The execution contexts whose record of pending waits lists this bell.
  std::vector<const void*> listed_by;
};

// The doorbell waits pending on one execution context. When the context shuts down (an
// io_context destroyed while a task still waits on a bell), each waiter is dropped with the
// task it would resume, as Asio drops its own pending operations; a later ring then finds no
// waiter instead of resuming a task on a context that is gone.
class DoorbellWaits final : public asio::execution_context::service {
 public:
  using key_type = DoorbellWaits;
  static inline asio::execution_context::id id;

  explicit DoorbellWaits(asio::execution_context& context) : service(context) {}

  // How many bells are listed here.
  std::size_t listed() {
    std::lock_guard lock(mutex_);
    return states_.size();
  }

  // Notes that a waiter of `state` resumes on this context; called with the state's mutex held.
  // A bell already listed here is not listed again (a loop waits on its bell many times a
  // second).
  void track(const std::shared_ptr<DoorbellState>& state) {
    if (std::find(state->listed_by.begin(), state->listed_by.end(), this) !=
        state->listed_by.end()) {
      return;
    }
    state->listed_by.push_back(this);
    std::lock_guard lock(mutex_);
    if (states_.size() >= next_prune_) {
      std::erase_if(states_, [](const std::weak_ptr<DoorbellState>& s) { return s.expired(); });
      next_prune_ = std::max<std::size_t>(64, states_.size() * 2);
    }
    states_.push_back(state);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<DoorbellState>> states;
    {
      std::lock_guard lock(mutex_);
      states.swap(states_);
    }
    for (const auto& weak : states) {
      auto state = weak.lock();
      if (!state) continue;
      std::vector<DoorbellWaiter> dropped;
      {
        std::lock_guard lock(state->mutex);
        std::erase(state->listed_by, static_cast<const void*>(this));
        auto& waiters = state->waiters;
        for (auto it = waiters.begin(); it != waiters.end();) {
          if (it->context == this) {
            dropped.push_back(std::move(*it));
            it = waiters.erase(it);
          } else {
            ++it;
          }
        }
      }
      // Destroyed here, outside the bell's lock: the task's frame may own the bell.
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<DoorbellState>> states_;
  std::size_t next_prune_ = 64;
};

}  // namespace detail

// A wake-up with memory: a ring given while nobody waits is kept (once: rings fold into it) for
// the next wait; each ring wakes at most one waiter, in the order the waits began. Safe from any
// thread; a waiter resumes on its own executor, never inside the ring. A wait can be cancelled
// (the losing side of a race, say), which ends it with "operation aborted" and leaves no waiter
// behind, so that the next ring goes to a live wait. (Asio's own channel of capacity 1 served
// here first; under load its try_send met a waiter state with no waiter left and crashed.)
class Doorbell {
 public:
  // The executor names the context the bell serves; it is not kept. A bell may outlive that
  // context (a reader thread may drop the last share of it after the context is gone), and a
  // strand kept here would then be destroyed against the context's freed strand service.
  explicit Doorbell(const asio::any_io_executor& /*executor*/)
      : state_(std::make_shared<State>()) {}
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  // A ring is kept for the next wait (nobody waits now).
  bool pending() const { return state_->rung.load(std::memory_order_acquire); }

  void ring() {
    // A ring already kept means nobody waits: there is nothing to add (the next wait returns at
    // once and looks at every source), so a stream of values takes no lock here.
    if (state_->rung.load(std::memory_order_acquire)) return;
    std::lock_guard lock(state_->mutex);
    if (state_->waiters.empty()) {
      state_->rung.store(true, std::memory_order_release);
      return;
    }
    // Woken under the lock, and the waiter gone before it is released: a context that shuts
    // down meanwhile (dropping its waits under this lock) never sees a wake half done.
    auto wake = std::move(state_->waiters.front().resume);
    state_->waiters.pop_front();
    wake(boost::system::error_code{});
  }
  // Ends every wait under way with "operation aborted" (from any thread). A ring given later is
  // kept as always.
  void cancel() {
    std::lock_guard lock(state_->mutex);
    auto waiters = std::exchange(state_->waiters, {});
    for (auto& waiter : waiters) waiter.resume(asio::error::operation_aborted);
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
            held->reset();
          };
          auto& context =
              asio::query(asio::get_associated_executor(**held), asio::execution::context);
          auto& waits = asio::use_service<detail::DoorbellWaits>(context);
          std::uint64_t id = 0;
          {
            std::lock_guard lock(state->mutex);
            if (!state->rung.load(std::memory_order_relaxed)) {
              id = ++state->waits;
              // Connected before the waiter is listed: once listed, a ring on another thread may
              // resume the task and end it, and with it the slot this would still touch.
              if (slot.is_connected()) {
                slot.assign([weak, id](asio::cancellation_type) {
                  auto state = weak.lock();
                  if (!state) return;
                  std::lock_guard lock(state->mutex);
                  auto& waiters = state->waiters;
                  auto it =
                      std::find_if(waiters.begin(), waiters.end(),
                                   [id](const detail::DoorbellWaiter& w) { return w.id == id; });
                  if (it == waiters.end()) return;
                  auto wake = std::move(it->resume);
                  waiters.erase(it);
                  wake(asio::error::operation_aborted);
                });
              }
              state->waiters.push_back(detail::DoorbellWaiter{id, std::move(resume), &waits});
              waits.track(state);
            } else {
              state->rung.store(false, std::memory_order_relaxed);
            }
          }
          if (id == 0) resume(boost::system::error_code{});
        },
        asio::use_awaitable);
  }

 private:
  using State = detail::DoorbellState;
  std::shared_ptr<State> state_;
};

}  // namespace vqz_common::runtime
