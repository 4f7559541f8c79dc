#pragma once

// The one read of the local clipboard when a controlling session starts, for the peer.

#include <cstdint>
#include <functional>
#include <optional>

#include "proto/message.pb.h"
#include "src/clipboard/clipboard_access.h"
#include "src/clipboard/clipboard_listener.h"

namespace libquorvane::clipboard {

struct InitialSyncResult {
  // multi_clipboards, or a single clipboard for peers that take only one; none when nothing goes.
  std::optional<vqz::Message> message;
  // The listener's change count when the read began: a newer change overtakes this result.
  std::uint64_t generation = 0;
};

// Blocking (run it on the blocking pool). `permitted` is the session's clipboard permission test,
// asked before and after the read; `peer_takes_multi` whether the peer understands
// multi_clipboards. Content this program wrote itself is included.
InitialSyncResult initial_clipboard_sync(ClipboardAccess& access, ClipboardListener& listener,
                                         const std::function<bool()>& permitted,
                                         bool peer_takes_multi);

}  // namespace libquorvane::clipboard
