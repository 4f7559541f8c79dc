#pragma once

// The service record and the run loops; included by service.h, not on its own.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "src/server/service/service.h"

namespace libquorvane::server::service {

namespace detail {

inline constexpr std::string_view kLogTarget = "libquorvane::server::service";

inline ConnectionId entry_id(const ServiceSubscriber& entry) { return entry.id; }
inline ConnectionId entry_id(const CachedSubscriber& entry) { return entry.subscriber.id; }

template <class Entry>
Entry make_entry(ServiceSubscriber subscriber);
template <>
inline ServiceSubscriber make_entry<ServiceSubscriber>(ServiceSubscriber subscriber) {
  return subscriber;
}
template <>
inline CachedSubscriber make_entry<CachedSubscriber>(ServiceSubscriber subscriber) {
  return CachedSubscriber{std::move(subscriber), {}};
}

inline void default_send(ServiceSubscriber& entry, const MessagePtr& message) {
  entry.send(message);
}
inline void default_send(CachedSubscriber& entry, const MessagePtr& message) {
  entry.subscriber.send(message);
}

// Log lines of the loops, written in service.cpp so that the header needs no logging.
void log_exit(const std::string& name);
void log_enter_inner(const std::string& name);
void log_exit_inner(const std::string& name);
void log_body_error(const std::string& name, const base::Error& error);
// The same error again right after the previous run's: at debug level.
void log_body_error_again(const std::string& name, const base::Error& error);
void log_snapshot(const std::string& name);
void log_join_fault(const std::string& name);
[[noreturn]] void thread_start_failed(const std::string& name, const std::system_error& error);

}  // namespace detail

template <class Entry>
class ServiceRecord final : public Service {
 public:
  using Map = std::unordered_map<ConnectionId, Entry>;
  using EntrySend = typename ServiceHandle<Entry>::EntrySend;

  ServiceRecord(std::string name, bool needs_snapshot, LoopTiming timing, EntrySend entry_send)
      : name_(std::move(name)),
        needs_snapshot_(needs_snapshot),
        timing_(timing),
        entry_send_(std::move(entry_send)) {}

  ~ServiceRecord() override {
    // The last handle may be released by the service thread itself.
    if (thread_.joinable()) thread_.detach();
  }

  ServiceRecord(const ServiceRecord&) = delete;
  ServiceRecord& operator=(const ServiceRecord&) = delete;

  std::string name() const override { return name_; }

  void subscribe(ServiceSubscriber subscriber) override {
    Entry entry = detail::make_entry<Entry>(std::move(subscriber));
    const ConnectionId id = detail::entry_id(entry);
    std::optional<Entry> dropped;
    {
      std::unique_lock lock(lock_);
      if (subscribers_.contains(id)) {
        dropped.emplace(std::move(entry));
      } else if (needs_snapshot_) {
        Pending newcomer{std::move(entry), next_arrival_++};
        auto [it, inserted] = pending_.try_emplace(id, std::move(newcomer));
        if (!inserted) {
          dropped.emplace(std::move(it->second.entry));
          it->second = std::move(newcomer);
        }
      } else {
        auto [it, inserted] = subscribers_.try_emplace(id, std::move(entry));
        if (!inserted) {
          dropped.emplace(std::move(it->second));
          it->second = std::move(entry);
        }
      }
    }
    changed_.notify_all();
  }

  void unsubscribe(ConnectionId id) override {
    std::optional<Entry> dropped;
    std::unique_lock lock(lock_);
    if (auto node = subscribers_.extract(id)) {
      dropped.emplace(std::move(node.mapped()));
    } else if (auto pending = pending_.extract(id)) {
      dropped.emplace(std::move(pending.mapped().entry));
    }
    lock.unlock();
  }

  bool is_subscribed(ConnectionId id) const override {
    std::shared_lock lock(lock_);
    return subscribers_.contains(id) || pending_.contains(id);
  }

  void join() override {
    {
      std::unique_lock lock(lock_);
      active_ = false;
    }
    changed_.notify_all();
    std::thread thread;
    {
      std::unique_lock lock(lock_);
      thread = std::move(thread_);
    }
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      // Joined from its own body: the loop ends at its next check.
      thread.detach();
      return;
    }
    thread.join();
    if (faulted_.load()) detail::log_join_fault(name_);
  }

  std::optional<std::string> get_option(const std::string& key) const override {
    std::shared_lock lock(lock_);
    auto it = options_.find(key);
    if (it == options_.end()) return std::nullopt;
    return it->second;
  }

  std::optional<std::string> set_option(const std::string& key, const std::string& value) override {
    std::unique_lock lock(lock_);
    auto [it, inserted] = options_.try_emplace(key, value);
    if (inserted) return std::nullopt;
    return std::exchange(it->second, value);
  }

  bool is_ready() const override {
    std::shared_lock lock(lock_);
    return active_ && !(subscribers_.empty() && pending_.empty());
  }

  // Active flag and whether anyone is subscribed (established or pending), under one lock.
  bool is_active() const {
    std::shared_lock lock(lock_);
    return active_;
  }
  bool has_any_subscriber() const {
    std::shared_lock lock(lock_);
    return !(subscribers_.empty() && pending_.empty());
  }
  bool needs_snapshot() const { return needs_snapshot_; }
  // Blocks until someone is subscribed (established or pending) or the service was stopped.
  void wait_for_subscriber_or_stop() const {
    std::unique_lock lock(lock_);
    changed_.wait(lock, [&] { return !active_ || !(subscribers_.empty() && pending_.empty()); });
  }
  const LoopTiming& timing() const { return timing_; }

  // Sends to every established subscriber but `skip` (when given); returns nothing.
  void send_all(const MessagePtr& message, std::optional<ConnectionId> skip) {
    std::unique_lock lock(lock_);
    for (auto& [id, entry] : subscribers_) {
      if (skip && id == *skip) continue;
      send_entry(entry, message);
    }
  }

  ConnectionIds send_all_collect(const MessagePtr& message) {
    ConnectionIds ids;
    std::unique_lock lock(lock_);
    ids.reserve(subscribers_.size());
    for (auto& [id, entry] : subscribers_) {
      send_entry(entry, message);
      ids.push_back(id);
    }
    return ids;
  }

  // Newcomers are numbered as they arrive. A snapshot serves and merges only those that were
  // there when it began: one that arrives while the hook runs has missed part of what the hook
  // sent, and waits for the next snapshot instead of joining without it.
  std::uint64_t arrivals_so_far() const {
    std::shared_lock lock(lock_);
    return next_arrival_;
  }

  void send_pending(const MessagePtr& message, std::uint64_t before) {
    std::unique_lock lock(lock_);
    for (auto& [id, newcomer] : pending_) {
      if (newcomer.arrival < before) send_entry(newcomer.entry, message);
    }
  }

  bool has_established() const {
    std::shared_lock lock(lock_);
    return !subscribers_.empty();
  }

  bool has_pending() const {
    std::shared_lock lock(lock_);
    return !pending_.empty();
  }

  // Newcomers that arrived before `before` become subscribers; an established entry with the
  // same id is replaced.
  void merge_pending(std::uint64_t before) {
    std::vector<Entry> dropped;
    std::unique_lock lock(lock_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.arrival >= before) {
        ++it;
        continue;
      }
      auto [at, inserted] = subscribers_.try_emplace(it->first, std::move(it->second.entry));
      if (!inserted) {
        dropped.push_back(std::move(at->second));
        at->second = std::move(it->second.entry);
      }
      it = pending_.erase(it);
    }
    lock.unlock();
  }

  // Records a newly started loop thread; an older one is detached.
  void set_thread(std::thread thread) {
    std::thread old;
    {
      std::unique_lock lock(lock_);
      old = std::exchange(thread_, std::move(thread));
    }
    if (old.joinable()) old.detach();
  }

  void mark_faulted() { faulted_.store(true); }

  // For tests and bookkeeping bodies: the established entries, under the write lock.
  template <class Fn>
  void for_each_subscriber(Fn&& fn) {
    std::unique_lock lock(lock_);
    for (auto& [id, entry] : subscribers_) fn(entry);
  }

 private:
  void send_entry(Entry& entry, const MessagePtr& message) {
    if (entry_send_) {
      entry_send_(entry, message);
    } else {
      detail::default_send(entry, message);
    }
  }

  mutable std::shared_mutex lock_;
  // Rung by a subscription and by the stop, for loops that wait for either.
  mutable std::condition_variable_any changed_;
  const std::string name_;
  const bool needs_snapshot_;
  const LoopTiming timing_;
  const EntrySend entry_send_;
  struct Pending {
    Entry entry;
    std::uint64_t arrival;
  };
  Map subscribers_;
  std::unordered_map<ConnectionId, Pending> pending_;
  std::uint64_t next_arrival_ = 0;
  std::unordered_map<std::string, std::string> options_;
  std::thread thread_;
  bool active_ = true;
  std::atomic<bool> faulted_{false};
};

// What a snapshot hook sees of the service.
template <class Entry>
class SnapshotHandle {
 public:
  SnapshotHandle(ServiceRecord<Entry>& record, std::uint64_t before)
      : record_(record), before_(before) {}
  bool has_subscribers() const { return record_.has_established(); }
  void send_to_pending(MessagePtr message) { record_.send_pending(message, before_); }
  void send_to_pending(vqz::Message message) {
    record_.send_pending(std::make_shared<const vqz::Message>(std::move(message)), before_);
  }

 private:
  ServiceRecord<Entry>& record_;
  const std::uint64_t before_;
};

template <class Entry>
ServiceHandle<Entry> ServiceHandle<Entry>::create(std::string name, bool needs_snapshot,
                                                  LoopTiming timing, EntrySend entry_send) {
  return ServiceHandle(
      std::make_shared<Record>(std::move(name), needs_snapshot, timing, std::move(entry_send)));
}

template <class Entry>
void ServiceHandle<Entry>::send_to_all(MessagePtr message) const {
  record_->send_all(message, std::nullopt);
}

template <class Entry>
void ServiceHandle<Entry>::send_to_all(vqz::Message message) const {
  record_->send_all(std::make_shared<const vqz::Message>(std::move(message)), std::nullopt);
}

template <class Entry>
void ServiceHandle<Entry>::send_except(vqz::Message message, ConnectionId skip) const {
  record_->send_all(std::make_shared<const vqz::Message>(std::move(message)), skip);
}

template <class Entry>
ConnectionIds ServiceHandle<Entry>::send_video_frame(vqz::Message message) const {
  return record_->send_all_collect(std::make_shared<const vqz::Message>(std::move(message)));
}

template <class Entry>
base::Result<void> ServiceHandle<Entry>::snapshot(const SnapshotHook& hook) const {
  if (!record_->has_pending()) return {};
  detail::log_snapshot(record_->name());
  const std::uint64_t before = record_->arrivals_so_far();
  SnapshotHandle<Entry> handle(*record_, before);
  base::Result<void> result = hook ? hook(handle) : base::Result<void>{};
  record_->merge_pending(before);
  return result;
}

namespace detail {

// Starts the loop thread; a body that throws ends the thread as a fault, reported by join.
template <class Entry, class Loop>
void start_thread(const ServiceHandle<Entry>& handle, Loop loop) {
  std::thread thread;
  try {
    thread = std::thread([handle, loop = std::move(loop)]() mutable {
      try {
        loop(handle);
      } catch (...) {
        handle.record().mark_faulted();
      }
    });
  } catch (const std::system_error& error) {
    thread_start_failed(handle.record().name(), error);
  }
  handle.record().set_thread(std::move(thread));
}

// The loop of run_continuous and run_when_subscribed: the body while someone is subscribed,
// its errors with a back-off doubling from 30 ms to 1 s; `wait_idle` makes an unwatched
// service's thread sleep until a subscriber or the stop comes.
template <class Entry, class State>
auto continuous_loop(typename ServiceHandle<Entry>::template Body<State> body, State initial,
                     bool wait_idle) {
  return [body = std::move(body), state = std::move(initial),
          wait_idle](ServiceHandle<Entry> self) mutable {
    using namespace std::chrono_literals;
    auto& record = self.record();
    const LoopTiming& timing = record.timing();
    const std::string name = record.name();
    std::chrono::nanoseconds pause = 30ms;
    // The error of the previous run when it failed: a run that fails at once with the same
    // text (a sound server that is not there, every second) is said once, not every time.
    std::optional<std::string> failed_with;
    while (true) {
      if (!record.is_active()) {
        log_exit(name);
        return;
      }
      if (record.has_any_subscriber()) {
        log_enter_inner(name);
        const auto started = timing.clock->now();
        base::Result<void> result = body(self, state);
        if (!result) {
          const bool quick = timing.clock->now() - started <= 1s;
          if (is_rerun(result.error()) || (quick && failed_with == result.error().message())) {
            log_body_error_again(name, result.error());
          } else {
            log_body_error(name, result.error());
          }
          failed_with = result.error().message();
          if (!quick) {
            pause = 30ms;
          } else {
            pause = std::min<std::chrono::nanoseconds>(pause * 2, 1000ms);
          }
          timing.sleeper->sleep(pause);
        } else {
          failed_with.reset();
          log_exit_inner(name);
        }
      } else if (wait_idle) {
        record.wait_for_subscriber_or_stop();
        continue;
      }
      timing.sleeper->sleep(30ms);
    }
  };
}

}  // namespace detail

template <class Entry>
template <class State>
void ServiceHandle<Entry>::run_continuous(Body<State> body, State initial) const {
  detail::start_thread(
      *this, detail::continuous_loop<Entry, State>(std::move(body), std::move(initial), false));
}

template <class Entry>
template <class State>
void ServiceHandle<Entry>::run_when_subscribed(Body<State> body, State initial) const {
  detail::start_thread(
      *this, detail::continuous_loop<Entry, State>(std::move(body), std::move(initial), true));
}

template <class Entry>
template <class State>
void ServiceHandle<Entry>::run_interval(std::chrono::nanoseconds interval, Body<State> body,
                                        State initial) const {
  State state = initial;
  detail::start_thread(*this, [interval, body = std::move(body), initial = std::move(initial),
                               state = std::move(state)](ServiceHandle self) mutable {
    using namespace std::chrono_literals;
    Record& record = self.record();
    const LoopTiming& timing = record.timing();
    const std::string name = record.name();
    while (true) {
      if (!record.is_active()) {
        detail::log_exit(name);
        return;
      }
      const auto started = timing.clock->now();
      if (record.has_any_subscriber()) {
        base::Result<void> result = body(self, state);
        if (!result) {
          detail::log_body_error(name, result.error());
          timing.sleeper->sleep(1s);
        }
      } else {
        state = initial;
      }
      const auto elapsed = timing.clock->now() - started;
      if (elapsed < interval) timing.sleeper->sleep(interval - elapsed);
    }
  });
}

}  // namespace libquorvane::server::service
