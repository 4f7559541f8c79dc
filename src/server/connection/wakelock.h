#pragma once

// The wake lock of incoming sessions: one thread of the server keeps the computer awake while at
// least one authorised connection is open (unless "keep-awake-during-incoming-sessions" is "N").
// It takes, in order, the platform's keep-awake lock with the display on, the same without the
// display, and an idle inhibit of the desktop's session manager or power manager over the
// session bus, and holds what succeeded until the last connection goes.

#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "libs/vqz_common/runtime/unbounded_channel.h"

namespace libquorvane::server::connection {

// (authorised connections, of them remote desktop); only the first decides.
struct WakeLockUpdate {
  std::uint64_t all = 0;
  std::uint64_t remote = 0;
  bool operator==(const WakeLockUpdate&) const = default;
};

enum class KeepAwakeDecision : std::uint8_t { kUnset, kOff, kOn };

// What the wake-lock thread last applied of the option (kUnset before its first update); the
// thread writes it, a connection's once-a-second check reads it.
class KeepAwakeDecisionState {
 public:
  KeepAwakeDecision get() const;
  void set(bool on);
  // No decision yet, or `option_on` differs from it.
  bool differs(bool option_on) const;

 private:
  mutable std::mutex mutex_;
  KeepAwakeDecision value_ = KeepAwakeDecision::kUnset;
};

// The thread body: handles updates one at a time until every sender is gone, then releases a
// held lock. It records each update's decision in `decision`.
void wakelock_thread(vqz_common::runtime::ChannelReceiver<WakeLockUpdate> receiver,
                     KeepAwakeDecisionState& decision);

// The server's wake-lock thread, started by the first update, and the decision it last applied.
// Ending the record closes the thread's channel and waits for it, so the thread has released
// what it held and no longer writes the decision.
class WakeLockThread {
 public:
  WakeLockThread() = default;
  WakeLockThread(const WakeLockThread&) = delete;
  WakeLockThread& operator=(const WakeLockThread&) = delete;
  ~WakeLockThread();

  // Queues an update for the thread, which the first call starts. False when the thread does
  // not receive (it could not be started, or is gone; the update is dropped).
  bool send(WakeLockUpdate update);
  KeepAwakeDecision decision() const { return decision_.get(); }
  bool decision_differs(bool option_on) const { return decision_.differs(option_on); }

 private:
  KeepAwakeDecisionState decision_;
  std::mutex mutex_;
  std::optional<vqz_common::runtime::ChannelSender<WakeLockUpdate>> sender_;
  std::thread thread_;
};

}  // namespace libquorvane::server::connection
