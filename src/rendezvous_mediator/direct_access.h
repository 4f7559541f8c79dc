#pragma once

// The direct-access listener: while the option "direct-server" is "Y" (and the build does not
// forbid TCP listening with "disable-tcp-listen"), peers may connect straight to this host on
// TCP port "direct-access-port" (21118 when unset) without the ID server. The options are
// watched while the server runs; switching them opens, moves or closes the port.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/framed_stream.h"

namespace libquorvane::rendezvous_mediator {

namespace asio = boost::asio;
using asio::ip::tcp;

inline constexpr std::uint16_t kDirectAccessPort = 21118;
inline constexpr std::uint64_t kDirectAccessPollMs = 1000;

// The port to listen on, or nothing while direct access is off: "direct-server" must be "Y",
// the custom client setting "disable-tcp-listen" not "Y"; a "direct-access-port" that is not a
// number from 1 to 65535 means the default port.
std::optional<std::uint16_t> direct_access_port_from(std::string_view direct_server,
                                                     bool tcp_listen_disabled,
                                                     std::string_view port_text);
// The same from the current options.
std::optional<std::uint16_t> direct_access_port();

struct DirectAccessSettings {
  // Where accepted streams go (required); in the program, to accept_peer_connection with
  // `secure` false.
  std::function<asio::awaitable<base::Result<void>>(vqz_common::transport::FramedStream,
                                                    tcp::endpoint)>
      hand_over{};
  // The address to bind; the unspecified IPv6 address (both families) by default.
  std::optional<asio::ip::address> bind_address{};
  // Where the port comes from; direct_access_port by default.
  std::function<std::optional<std::uint16_t>()> wanted_port{};
  std::uint64_t poll_ms = kDirectAccessPollMs;
  // Called with the bound address each time the listener opens (port 0 binds a free port).
  std::function<void(const tcp::endpoint&)> listening{};
  // Ends the listener when set (checked every poll).
  std::shared_ptr<std::atomic<bool>> stop{};
};

// Runs for the life of the server. The server start wires the hand-over to the server
// (src/server/start/mediator_requests.h).
asio::awaitable<void> direct_access_listener(DirectAccessSettings settings);

}  // namespace libquorvane::rendezvous_mediator
