#pragma once

// The peer's `Misc` messages: chat, display switches, permissions, the audio format, the close
// reason, privacy-mode and block-input results, elevation prompts and a few settings.

#include "proto/message.pb.h"
#include "src/client/io_loop.h"

namespace libquorvane::client {

// Acts on one `Misc`; false ends the session loop (the peer's close reason, privacy mode taken by
// someone else).
bool handle_misc(SessionLoop& loop, const vqz::Misc& misc);

// The privacy-mode or block-input result of the peer.
bool handle_back_notification(SessionLoop& loop, const vqz::BackNotification& notification);

}  // namespace libquorvane::client
