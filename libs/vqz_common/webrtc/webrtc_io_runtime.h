#pragma once

// The process's one runtime for WebRTC set-ups and background closes: an io_context on two
// threads named "webrtc-io", built on first use and kept until the process ends. Building it
// is tried once; when that failed, every user handles the runtime as unavailable for the rest
// of the process.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>

namespace vqz_common::webrtc {

class WebRtcPeer;

// The runtime's executor, building the runtime on the first call; nullopt when building it
// failed (now or earlier). Callers that arrive while it is built wait for it.
std::optional<boost::asio::any_io_executor> webrtc_io_executor();

// Closes `peer` on the runtime and returns at once; nobody waits for the close. When the
// runtime is unavailable nothing is started and the peer is not closed.
void spawn_peer_close(std::shared_ptr<WebRtcPeer> peer);

namespace testing {
// Makes the one build fail with `reason` (as a thread that cannot start would). Call it before
// anything asks for the runtime.
void fail_webrtc_io_runtime_build(std::string reason);
}  // namespace testing

}  // namespace vqz_common::webrtc
