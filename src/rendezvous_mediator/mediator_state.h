#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace libquorvane::rendezvous_mediator {

using MediatorInstant = std::chrono::steady_clock::time_point;

inline constexpr const char* kNotDeployedText =
    "Der Rechner muss auf dem Kennungsserver freigegeben werden.";

// The switches the rendezvous mediators of one server cycle share: a stop flag that ends every
// mediator of the cycle, a flag that asks the server start for a quick new cycle, and the time
// stamp the mediators measure their quiet time from. The composition root builds the process's
// one; the server start's cycles, its mediators and the IPC services share it.
class MediatorState {
 public:
  MediatorState() = default;
  MediatorState(const MediatorState&) = delete;
  MediatorState& operator=(const MediatorState&) = delete;

  bool should_stop() const { return stop_.load(); }
  void set_stop(bool stop) { stop_.store(stop); }
  bool restart_requested() const { return restart_.load(); }
  void set_restart_requested(bool requested) { restart_.store(requested); }

  // Sets both flags and logs "server restart".
  void request_restart();

  // Cleared by the server start at the beginning of each cycle in which mediators run.
  void clear_flags();

  std::optional<MediatorInstant> time_stamp() const;
  void set_time_stamp(std::optional<MediatorInstant> instant);
  // Whether more than `limit` has passed since the time stamp (true when it is unset).
  bool time_stamp_older_than(std::chrono::milliseconds limit, MediatorInstant now) const;

  // The ID server that last answered a key registration with "UUID_MISMATCH" (empty: none). A
  // mediator does not register its key there again until the server start empties it at the
  // beginning of the next cycle.
  std::string uuid_mismatch_server() const { return uuid_mismatch_.get(); }
  void set_uuid_mismatch_server(std::string server) { uuid_mismatch_.set(std::move(server)); }

  // Set while an ID server answers that this device must first be released there; the
  // "Deployed" request clears it.
  bool deployment_required() const { return deployment_required_.load(); }
  void set_deployment_required(bool required) { deployment_required_.store(required); }

  // The last error of the registration with the ID server; empty after every successful one.
  void set_connection_error(std::string text) { connection_error_.set(std::move(text)); }
  std::string connection_error() const { return connection_error_.get(); }
  // `read` with the registration's error while its lock is held, for a reader that takes the
  // relay's failure under it (the lock order is always this one first).
  template <class Read>
  auto with_connection_error(Read&& read) const {
    return connection_error_.visit(read);
  }

 private:
  // A text behind its own lock, held only while it is copied or read.
  class GuardedText {
   public:
    std::string get() const {
      std::lock_guard lock(mutex_);
      return text_;
    }
    void set(std::string value) {
      std::lock_guard lock(mutex_);
      text_ = std::move(value);
    }
    template <class Read>
    auto visit(Read& read) const {
      std::lock_guard lock(mutex_);
      return read(static_cast<const std::string&>(text_));
    }

   private:
    mutable std::mutex mutex_;
    std::string text_;
  };

  std::atomic<bool> stop_{false};
  std::atomic<bool> restart_{false};
  mutable std::mutex time_stamp_mutex_;
  std::optional<MediatorInstant> time_stamp_;
  GuardedText uuid_mismatch_;
  GuardedText connection_error_;
  std::atomic<bool> deployment_required_{false};
};

// When each ID server was last reached (milliseconds since the Unix epoch). The server start
// owns the process's one: its mediators note into it, the IPC handler reads it.
class OnlineTimes {
 public:
  void note(std::string_view server, std::int64_t unix_ms);
  // The largest time of the map, 0 when it is empty.
  std::int64_t latest() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::int64_t, std::less<>> times_;
};

}  // namespace libquorvane::rendezvous_mediator
