#pragma once

// The health-check connection of a controlling session: a second, secured connection to the ID
// server that announces the session's token with `HealthCheck`, answers empty frames with empty
// frames, adopts the keep-alive period the server announces and gives up after 1.5 periods of
// silence, or when an echo is not taken within that time. It ends quietly when the controlling
// connection drops its end of the exit channel, also while an echo waits. It reads only a few
// frames ahead of what it has handled.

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
#include "libs/vqz_common/transport/socket_connection.h"
#include "libs/vqz_common/transport/stream_threads.h"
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
  // TCP connect within 18000 ms, frames held to an ID server's (64 KiB), and the signed key
  // exchange with the server's key, which must complete ("the rendezvous server did not complete
  // the key exchange").
  std::function<asio::awaitable<base::Result<FramedStream>>(const std::string& server)> connect;
  // The default connect's transports; required without `connect` (the session's start hands on
  // its connect's), it outlives the connection.
  const vqz_common::transport::Connector* connector = nullptr;
  // The server's public key for the default connect; empty: the configured one (or the
  // built-in one when none is configured).
  std::string key;
  // The threads the default connect's keyed link works on (the process's; they outlive it).
  // None: the default connect fails.
  vqz_common::transport::StreamThreads* stream_threads = nullptr;
  TaskClock* clock = nullptr;  // null: the real clock
  // Told of every tick the loop takes (after the 0.9 s guard), for the tests.
  std::function<void()> on_tick;
  // Told how a connection started by client_hc_connection_start ended (nobody else awaits it).
  std::function<void(const base::Result<void>&)> on_end;
};

// Runs until the exit channel closes (success) or an error ends it (returned, and logged at
// debug level). An exit channel that closes while the link is still being made ends it too.
asio::awaitable<base::Result<void>> client_hc_connection(std::string server, std::string token,
                                                         HcExitReceiver exit,
                                                         HcOptions options = {});

// The controlling connection's hold on its health-check connection: the sending end of the
// connection's exit channel. Releasing it (or destroying it, from any thread) closes the
// channel, and the connection ends with success. A default-made handle holds nothing.
class HcHandle {
 public:
  HcHandle() = default;
  explicit HcHandle(vqz_common::runtime::ChannelSender<std::monostate> exit)
      : exit_(std::move(exit)) {}
  HcHandle(HcHandle&&) noexcept = default;
  HcHandle& operator=(HcHandle&&) noexcept = default;
  HcHandle(const HcHandle&) = delete;
  HcHandle& operator=(const HcHandle&) = delete;

  void release() { exit_.reset(); }
  bool holds() const { return static_cast<bool>(exit_); }

 private:
  vqz_common::runtime::ChannelSender<std::monostate> exit_;
};

// Starts the session's health-check connection to `server` with `token` as a background task on
// `executor` and returns the handle that keeps it running. Without a server (a session that
// reached its peer by address) nothing is started and the handle holds nothing.
HcHandle client_hc_connection_start(const asio::any_io_executor& executor, std::string server,
                                    std::string token, HcOptions options = {});

}  // namespace libquorvane::client
