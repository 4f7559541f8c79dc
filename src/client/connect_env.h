#pragma once

// What the connect run, the relay request and the relay connection reach outside themselves: the
// clock and the waits for ID-server answers, the way out for streams, the secure handshake with
// the peer, the local server's answers and the options. `ConnectEnv::program()` holds the real
// ones; tests replace single members (a virtual clock, a loopback relay).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/clock.h"
#include "libs/base/proto/message_codec.h"
#include "libs/base/result.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/socket_connection.h"

namespace libquorvane::client {

namespace asio = boost::asio;
using vqz_common::transport::FramedStream;

// The secure handshake with the peer on a freshly made stream: the peer ID, the identity the ID
// server vouched for (`pk` of its answer, may be empty), the ID server's key and the stream.
// Yields the peer's public key the handshake vouched for, or the error that ends the attempt.
using SecureHandshake = std::function<asio::awaitable<base::Result<std::vector<std::uint8_t>>>(
    std::string peer_id, std::vector<std::uint8_t> signed_identity, std::string licence_key,
    FramedStream& stream)>;

struct ConnectEnv {
  // Start instants, deadlines and the figures of the quality line.
  const base::Clock* clock = &base::system_clock();
  // The next ID-server message that is not part of the key exchange within `timeout_ms`;
  // nothing on a time-out, the end of the stream or an undecodable frame.
  std::function<asio::awaitable<std::optional<vqz::RendezvousMessage>>(FramedStream&,
                                                                       std::uint64_t timeout_ms)>
      next_reply;
  // Streams to the ID server, the relay and the peer (TCP, WebSocket or proxy as it decides).
  const vqz_common::transport::Connector* connector = nullptr;
  // The client side of the ID server's signed key exchange: true when the link is secured, false
  // when the server started none.
  std::function<asio::awaitable<base::Result<bool>>(FramedStream&, const std::string& key)>
      secure_rendezvous;
  SecureHandshake handshake;
  // This side's NAT type as the local server knows it (stored when it answers), else the
  // configured one; asked with a 100 ms time-out.
  std::function<asio::awaitable<std::int32_t>()> nat_type;
  // Asks the local server to test its ID servers again (detached; nobody waits for it).
  std::function<void()> notify_server_test;
  // Option readers: the layered options ("allow-websocket") and the local options
  // ("relay-fallback-delay", "enable-tcp-punch", the normalised punch switches).
  std::function<std::string(std::string_view)> option;
  std::function<std::string(std::string_view)> normalized_option;
  std::function<std::string(std::string_view)> local_option;
  // Whether a proxy is configured.
  std::function<bool()> has_proxy;
  // The relay server every relayed connection goes to: the build's, whatever anyone proposes.
  std::string relay_server;

  // The program's members: the system clock, the configuration store, the local server over IPC,
  // the build's relay and the handshake of the secure-handshake module.
  static ConnectEnv program();
  // `env` with every empty member filled from program().
  static ConnectEnv completed(ConnectEnv env);

  const vqz_common::transport::Connector& connect() const;
};

// Milliseconds from `from` to now on `clock`, never negative.
std::uint64_t elapsed_ms(const base::Clock& clock, std::chrono::steady_clock::time_point from);

// Sends one rendezvous message, bounded by the ID server's time-out.
asio::awaitable<base::Result<void>> send_rendezvous(FramedStream& stream,
                                                    const vqz::RendezvousMessage& msg);

// Whether the ID-server link must be secured before a request goes out: a token or a switch
// code never crosses it in the clear. A link the server does not secure (no exchange, or
// WebSocket in use) is then an error: "the rendezvous server did not complete the key
// exchange". Without either, nothing is required and the link stays as it is.
// `target` is the address the link was opened to: a WebSocket link counts as secured only
// when it is a "wss://" one.
asio::awaitable<base::Result<void>> secure_link_for_request(
    const ConnectEnv& env, FramedStream& stream, std::string_view target,
    const std::string& licence_key, const std::string& token, const std::string& switch_code);

}  // namespace libquorvane::client
