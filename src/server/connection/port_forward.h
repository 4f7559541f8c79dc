#pragma once

// The loop of a single TCP port forward: once a port-forward session is logged in, the
// connection only copies bytes between the peer's stream and the forwarded TCP target, until
// one side ends, the connection manager or the web console ends the session, a chunk cannot be
// delivered to the target within 120 s, or the peer stays silent for an hour.
//
// The peer's stream keeps its session keys: every chunk travels as a sealed frame, so nothing
// forwarded crosses a relay in the clear.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "src/ipc/data/data.h"
#include "src/server/connection/throttled_interval.h"
#include "src/server/connection/time_source.h"

namespace libquorvane::server::connection {

// The endings of the loop (the close reason of the session).
inline constexpr std::string_view kPortForwardCloseRequested =
    "Close requested from connection manager";
inline constexpr std::string_view kPortForwardCmWindowClosed = "Connection manager window closed";
inline constexpr std::string_view kPortForwardTargetReset = "Forward reset by the peer";
inline constexpr std::string_view kPortForwardPeerReset = "Stream reset by the peer";
inline constexpr std::string_view kPortForwardIdleTimeout = "Timeout";
inline constexpr std::string_view kPortForwardWebConsole = "Closed manually by the web console";

// How long a chunk may take to reach the target, and how long the peer may stay silent.
inline constexpr std::chrono::seconds kPortForwardWriteTimeout{120};
inline constexpr std::chrono::seconds kPortForwardIdleLimit{3600};
// The peer stream's send time-out while the loop runs.
inline constexpr std::uint64_t kPortForwardPeerSendTimeoutMs = 120000;

// A subscription to the web console's close lists (the same type as the API events'
// CloseListChannel).
using CloseListSubscription = std::shared_ptr<boost::asio::experimental::concurrent_channel<void(
    boost::system::error_code, std::vector<std::int32_t>)>>;

struct PortForwardArgs {
  // The peer's stream (keyed); the loop reads and writes it (its send time-out becomes 120 s),
  // and leaves it open.
  vqz_common::transport::FramedStream& stream;
  // The connected TCP target in raw-chunk form (use_raw_chunks); the loop takes it and shuts it
  // down at its end.
  vqz_common::transport::FramedStream target;
  // The connection's command channel: Close, CmErr and CmWindowClosed end the loop.
  vqz_common::runtime::ChannelReceiver<ipc::Data>& commands;
  // The connection's 30 s idle tick: at each tick the silence of the peer is checked.
  ThrottledInterval& idle_tick;
  std::int32_t id;
  // A fresh subscription to the web console's close lists; the loop drops it at its end.
  CloseListSubscription web_console;
  TimeSource& time;
};

// Runs until an ending and returns its text (the constants above, the text of a CmErr, a write
// error or the write time-out's "deadline has elapsed"). The loop's parts run on a strand of
// the awaiting coroutine's executor (that executor itself when it is one); while it runs, nothing
// else may use `stream`, `commands` or `idle_tick`.
boost::asio::awaitable<std::string> run_port_forward(PortForwardArgs args);

// Turns a freshly connected TCP stream (no traffic yet) into raw-chunk form: every read gives the
// bytes that arrived, every write sends its bytes as they are, with no frame header.
void use_raw_chunks(vqz_common::transport::FramedStream& target);

}  // namespace libquorvane::server::connection
