#pragma once

// The wake lock of incoming sessions: one process-wide thread keeps the computer awake while at
// least one authorised connection is open (unless "keep-awake-during-incoming-sessions" is "N").
// It takes, in order, the platform's keep-awake lock with the display on, the same without the
// display, and an idle inhibit of the desktop's session manager or power manager over the
// session bus, and holds what succeeded until the last connection goes.

#include <cstdint>

#include "libs/vqz_common/runtime/unbounded_channel.h"

namespace libquorvane::server::connection {

// (authorised connections, of them remote desktop); only the first decides.
struct WakeLockUpdate {
  std::uint64_t all = 0;
  std::uint64_t remote = 0;
  bool operator==(const WakeLockUpdate&) const = default;
};

enum class KeepAwakeDecision : std::uint8_t { kUnset, kOff, kOn };

// What the wake-lock thread last applied of the option (kUnset before its first update).
KeepAwakeDecision keep_awake_decision();
// The once-a-second check of a connection: no decision yet, or `option_on` differs from it.
bool keep_awake_decision_differs(bool option_on);

// Queues an update for the process-wide wake-lock thread, which the first call starts. False
// when the thread no longer receives (the update is dropped).
bool send_wakelock_update(WakeLockUpdate update);

// The thread body: handles updates one at a time until every sender is gone, then releases a
// held lock.
void wakelock_thread(vqz_common::runtime::ChannelReceiver<WakeLockUpdate> receiver);

}  // namespace libquorvane::server::connection
