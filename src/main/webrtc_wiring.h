#pragma once

// The WebRTC transport of the program: its set-ups make peer connections over GStreamer's
// webrtcbin and read their options from the configuration store, and "webrtc://" targets of the
// connector become data-channel streams.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/framed_stream.h"

namespace quorvane {

// Once, before anything sets up a WebRTC stream.
void install_webrtc_setup_environment();

// The connector's WebRTC transport: a set-up for the endpoint `target` ("webrtc://..."), relay
// only unless the endpoint asks for every candidate, handed over as a framed stream.
boost::asio::awaitable<base::Result<vqz_common::transport::FramedStream>> webrtc_connect(
    std::string target, std::uint64_t timeout_ms);

}  // namespace quorvane
