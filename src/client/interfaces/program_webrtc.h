#pragma once

// The controlling side's WebRTC transport in the program: the offering set-up on the WebRTC I/O
// runtime, the peer's answer and candidates handed to its peer connection, and the data channel
// as a framed stream labelled by its path.

#include <memory>

#include "src/client/interfaces/webrtc.h"

namespace libquorvane::client::interfaces {

std::shared_ptr<WebRtc> make_program_webrtc();

}  // namespace libquorvane::client::interfaces
