#pragma once

// The health-check connection of a controlling session: a second, secured connection to the ID
// server that announces the session's token with `HealthCheck`, answers empty frames with empty
// frames, adopts the keep-alive period the server announces and gives up after 1.5 periods of
// silence. It ends quietly when the controlling connection drops its end of the exit channel.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "libs/base/result.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "src/client/health_check_clock.h"

namespace libquorvane::client {

namespace asio = boost::asio;
using vqz_common::transport::FramedStream;

inline constexpr std::uint64_t kHcDefaultKeepAliveMs = 60000;
inline constexpr const char* kHcTimeout = "HC connection is timeout";
inline constexpr const char* kHcReset = "Rendezvous connection is reset by the peer";

using HcExitReceiver = vqz_common::runtime::ChannelReceiver<std::monostate>;

// The server's `keep_alive` (seconds) as milliseconds in 64 bits, saturating; nothing for 0 or
// less (the period stays).
std::optional<std::uint64_t> hc_keep_alive_ms(std::int32_t keep_alive_secs);

struct HcOptions {
  // Opens the secured link to the server (`server` as given). Unset: default port 21116 added,
  // TCP connect within 18000 ms, and the signed key exchange with the server's key, which must
  // complete ("the rendezvous server did not complete the key exchange").
  std::function<asio::awaitable<base::Result<FramedStream>>(const std::string& server)> connect;
  TaskClock* clock = nullptr;  // null: the real clock
  // Told of every tick the loop takes (after the 0.9 s guard), for the tests.
  std::function<void()> on_tick;
};

// Runs until the exit channel closes (success) or an error ends it (returned, and logged at
// debug level).
asio::awaitable<base::Result<void>> client_hc_connection(std::string server, std::string token,
                                                         HcExitReceiver exit,
                                                         HcOptions options = {});

}  // namespace libquorvane::client
