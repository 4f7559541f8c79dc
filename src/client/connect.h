#pragma once

// The connect sequence of the controlling side: from a peer ID to a secured stream. One run
// connects to the ID server, sends the punch-hole request (up to three attempts, waiting 3, 6
// and 9 s), reads the answer, races the direct transports the answer allows, asks for the relay
// when no direct stream may stay, and hands the stream to the secure handshake.
//
// This build forces the relay: every request carries `force_relay` and NAT type 2, no punch
// socket is prepared, and no direct candidate but a WebRTC one is raced (only a WebRTC stream
// could stay, and none is offered without a TURN server): the relay is asked for as soon as the
// answer is in. The links that follow are made while the one before is being answered: the
// relay request's first link while the punch request is, the relay connection while the relay
// request is (relay_request.h).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "proto/rendezvous.pb.h"
#include "src/client/connect_env.h"
#include "src/client/interfaces/webrtc.h"
#include "src/client/login_config.h"
#include "src/client/nat_test.h"

namespace libquorvane::client {

inline constexpr std::uint64_t kIdServerConnectTimeoutMs = 18000;
inline constexpr int kPunchAttempts = 3;
inline constexpr std::uint64_t kAttemptStepMs = 3000;
inline constexpr std::uint64_t kDefaultRelayFallbackDelayMs = 2500;

// Error texts the message boxes classify.
inline constexpr const char* kNoRendezvousAnswer = "Failed to connect via rendezvous server";
inline constexpr const char* kNoDirectConnection =
    "Failed to make direct connection to remote desktop";
inline constexpr const char* kNoDirectTransport = "No direct transport available";

// A prepared WebRTC peer connection and the transport that made it.
struct WebRtcState {
  std::shared_ptr<interfaces::WebRtc> port;
  std::unique_ptr<interfaces::WebRtcOffer> offer;
};

inline constexpr std::size_t kMaxPendingIceCandidates = 64;

// The hole-punching UDP socket (bound) and the cell where the UDP NAT test leaves the public
// port it learned for it (0 until then). Only a session whose relay is not forced has one.
struct UdpPunch {
  std::shared_ptr<asio::ip::udp::socket> socket;
  std::shared_ptr<NatTestPort> port;
  // Whatever keeps the NAT test running (its stop signal's sender): released with the punch.
  std::shared_ptr<void> nat_test;
};

// The IPv6 punch socket (bound) and its public address in the rendezvous byte form.
struct Ipv6Punch {
  std::shared_ptr<asio::ip::udp::socket> socket;
  std::vector<std::uint8_t> addr;
};

// The longest wait for the NAT test's port before the request goes out: half of what the ID
// server's connect took when that was at least 100 ms, else 400 ms.
std::uint64_t udp_port_wait_ms(std::uint64_t id_server_connect_ms);

// One run's inputs.
struct ConnectRequest {
  std::string peer_id;
  // The ID server's public key: `licence_key` of the requests, and what secures the link.
  std::string licence_key;
  std::string token;
  vqz::ConnType conn_type = vqz::ConnType::DEFAULT_CONN;
  // The ID server to ask first (with its port) and the others to try when it cannot be reached.
  std::string server;
  std::vector<std::string> other_servers;
  // The bytes whose digest is the request's switch code (empty: no switch code).
  std::vector<std::uint8_t> switch_uuid;
  // No re-test of the ID servers by the local server (always done after alternatives).
  bool suppress_server_test = false;
  // The WebRTC offer, when one was prepared (only with a TURN server in this build).
  std::shared_ptr<WebRtcState> webrtc;
  // The punch sockets, when prepared (never while the relay is forced).
  std::optional<UdpPunch> udp;
  std::optional<Ipv6Punch> ipv6;
  // Called once when the request is about to be built (after the wait for the UDP port).
  std::function<void()> on_request_ready;
};

// A connected and secured peer stream.
struct ConnectResult {
  FramedStream stream;
  bool direct = false;
  // The peer key the handshake vouched for.
  std::vector<std::uint8_t> peer_pk;
  // "TCP", "UDP", "IPv6", "WebRTC", "Relay", ...
  std::string label;
  // For the quality line: milliseconds to the ID server's answer, and the peer's NAT type.
  std::uint64_t punch_ms = 0;
  std::int32_t peer_nat_type = 0;
  // The ID server that answered (host:port): the session's health-check connection goes there.
  std::string rendezvous_server;
};

// The local option "relay-fallback-delay" (seconds, decimal) in milliseconds: a finite value
// above 0 is rounded (saturating); anything else gives 2500.
std::uint64_t relay_fallback_delay_ms(std::string_view option_text);

// TCP punching stays on unless "enable-tcp-punch" is "N" while another direct method is on.
bool is_tcp_punch_enabled(const ConnectEnv& env);

// Standard Base64 of SHA-256 over the switch bytes; empty for no bytes.
std::string switch_code_of(std::span<const std::uint8_t> switch_uuid);

// The label of the punch request: "UDP", "TCP", "IPv6", "WebRTC" joined by "+", else "Relay".
std::string punch_label(bool udp, bool tcp, bool ipv6, bool webrtc);

// The error of a `PunchHoleResponse` without an address.
std::string punch_failure_text(const vqz::PunchHoleResponse& response);

// What the direct-connect time-out depends on.
struct DirectTimeoutInputs {
  bool is_local = false;
  std::int32_t peer_nat_type = 0;
  bool relay_server_empty = false;
  // This side's NAT type as sent; the run asks the local server again first when it is 0 and
  // the peer is ASYMMETRIC.
  std::int32_t my_nat_type = 0;
  std::int32_t direct_failures = 0;
  std::uint64_t punch_ms = 0;
};
// Milliseconds a direct candidate may take (1000 to 18000, or a multiple of the punch time).
std::uint64_t direct_connect_timeout_ms(const DirectTimeoutInputs& in);

// One run of the connect sequence. `lc` gives `relay_only` and `direct_failures` and receives
// the direct mark.
asio::awaitable<base::Result<ConnectResult>> client_connect(ConnectRequest request,
                                                            SharedLoginConfig lc, ConnectEnv env);

}  // namespace libquorvane::client
