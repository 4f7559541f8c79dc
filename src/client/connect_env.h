#pragma once

// What the connect run, the relay request and the relay connection reach outside themselves: the
// clock, the way out for streams, the links' security (the waits for ID-server answers, the key
// exchange, the handshake with the peer), the local server's answers and the options. The
// program's wiring builds the real ones once; tests hand in their own (a virtual clock, a
// loopback relay, scripted options).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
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
#include "libs/vqz_common/transport/stream_threads.h"

namespace libquorvane::client {

namespace asio = boost::asio;
using vqz_common::transport::FramedStream;

// The ID server's link and the peer's: the next answer on a link, the client side of the ID
// server's signed key exchange and the secure handshake with the peer. The program's are this
// build's key exchanges (`KeyExchangeSecurity`); tests override single answers of it to run on a
// virtual clock or to script the peer.
class ConnectSecurity {
 public:
  virtual ~ConnectSecurity() = default;
  // The next ID-server message that is not part of the key exchange within `timeout_ms`;
  // nothing on a time-out, the end of the stream or an undecodable frame.
  virtual asio::awaitable<std::optional<vqz::RendezvousMessage>> next_reply(
      FramedStream& stream, std::uint64_t timeout_ms) = 0;
  // The client side of the ID server's signed key exchange: true when the link is secured, false
  // when the server started none.
  virtual asio::awaitable<base::Result<bool>> secure_rendezvous(FramedStream& stream,
                                                                const std::string& key) = 0;
  // The secure handshake with the peer on a freshly made stream: the peer ID, the identity the
  // ID server vouched for (`pk` of its answer, may be empty), the ID server's key and the
  // stream. Yields the peer's public key the handshake vouched for, or the error that ends the
  // attempt.
  virtual asio::awaitable<base::Result<std::vector<std::uint8_t>>> handshake(
      std::string peer_id, std::vector<std::uint8_t> signed_identity, std::string licence_key,
      FramedStream& stream) = 0;
};

// Its keyed links work on `threads` (the process's), which outlive every link.
class KeyExchangeSecurity : public ConnectSecurity {
 public:
  explicit KeyExchangeSecurity(vqz_common::transport::StreamThreads& threads) : threads_(threads) {}
  asio::awaitable<std::optional<vqz::RendezvousMessage>> next_reply(
      FramedStream& stream, std::uint64_t timeout_ms) override;
  asio::awaitable<base::Result<bool>> secure_rendezvous(FramedStream& stream,
                                                        const std::string& key) override;
  asio::awaitable<base::Result<std::vector<std::uint8_t>>> handshake(
      std::string peer_id, std::vector<std::uint8_t> signed_identity, std::string licence_key,
      FramedStream& stream) override;

 private:
  vqz_common::transport::StreamThreads& threads_;
};

// What this side's own server answers a connect.
class LocalServer {
 public:
  virtual ~LocalServer() = default;
  // This side's NAT type as the local server knows it.
  virtual asio::awaitable<std::int32_t> nat_type() = 0;
  // Asks the local server to test its ID servers again; nobody waits for it.
  virtual void test_servers() = 0;
};

// The program's: the local server over IPC. The NAT type is asked with a 100 ms time-out (the
// local server stores it when it answers, else the configured one comes back); the server test
// is asked on a detached thread of its own.
class IpcLocalServer : public LocalServer {
 public:
  asio::awaitable<std::int32_t> nat_type() override;
  void test_servers() override;
};

// The options a connect reads.
class ConnectOptions {
 public:
  virtual ~ConnectOptions() = default;
  // The layered options ("allow-websocket", "ice-servers").
  virtual std::string option(std::string_view key) = 0;
  // The normalised punch switches ("enable-udp-punch", ...).
  virtual std::string normalized_option(std::string_view key) = 0;
  // The local options ("relay-fallback-delay", "enable-tcp-punch").
  virtual std::string local_option(std::string_view key) = 0;
  // Whether a proxy is configured.
  virtual bool has_proxy() = 0;
};

// The program's: the configuration store.
class ConfiguredConnectOptions : public ConnectOptions {
 public:
  std::string option(std::string_view key) override;
  std::string normalized_option(std::string_view key) override;
  std::string local_option(std::string_view key) override;
  bool has_proxy() override;
};

struct ConnectEnv {
  // Start instants, deadlines and the figures of the quality line.
  const base::Clock* clock = &base::system_clock();
  // Streams to the ID server, the relay and the peer (TCP, WebSocket or proxy as it decides).
  // Required: the program hands in the one its composition root built, which outlives the
  // connect.
  const vqz_common::transport::Connector* connector = nullptr;
  // All three required: the program hands in `KeyExchangeSecurity`, `IpcLocalServer` and
  // `ConfiguredConnectOptions`.
  std::shared_ptr<ConnectSecurity> security;
  std::shared_ptr<LocalServer> local_server;
  std::shared_ptr<ConnectOptions> options;
  // The relay server every relayed connection goes to, whatever anyone proposes; empty: the
  // build's.
  std::string relay_server;

  // The process's stream threads, for the session's health-check link (the same ones as
  // `security`'s); they outlive every link.
  vqz_common::transport::StreamThreads* stream_threads = nullptr;

  const vqz_common::transport::Connector& connect() const;
  std::string relay() const;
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
