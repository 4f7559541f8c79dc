#pragma once

// A controlling peer for tests: reaches a host by ID through the test ID server (punch-hole
// request, relay request), is joined with it by the relay, checks the identity the ID server
// vouched for and the host's own signed identity, and agrees the session key (key exchange
// version 0 or 1) so that the test can exchange sealed session messages with the host.
// Loopback tests only; each step is bounded by the settings' time-out.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/base/proto/message_codec.h"
#include "libs/base/result.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/socket_connection.h"

namespace test_rendezvous {

struct PeerSettings {
  // "127.0.0.1:<port>" of the ID server.
  std::string rendezvous;
  // The ID server's Ed25519 public key (standard Base64). It verifies the links' key exchange
  // and the vouched identity; an unusable key leaves every identity unverified.
  std::string server_key;
  // Run the ID server's key exchange on every link to it (off for a server without one).
  bool secure_links = true;
  std::string licence_key;
  std::string token;
  vqz::ConnType conn_type = vqz::ConnType::DEFAULT_CONN;
  // The key-exchange version to choose; by default 1 when the host offers it, else 0.
  std::optional<std::uint32_t> kx_version;
  std::uint64_t timeout_ms = 5000;
};

struct PunchAnswer {
  boost::asio::ip::tcp::endpoint peer;
  std::string relay_server;
  // The host's identity as the ID server signed it (may be empty).
  std::vector<std::uint8_t> signed_identity;
  vqz::NatType nat_type = vqz::NatType::UNKNOWN_NAT;
};

struct RelayAnswer {
  std::string uuid;
  std::string relay_server;
  std::vector<std::uint8_t> signed_identity;
};

struct Handshake {
  // The host's long-term key when the ID server vouched for it under the requested ID.
  std::optional<std::vector<std::uint8_t>> vouched_key;
  // A session key is installed on the stream.
  bool encrypted = false;
  std::uint32_t kx_version = 0;
  // Why the session goes on without a key ("" when encrypted): "invalid public key from
  // rendezvous server", "no vouched key", "invalid message format", "invalid message type",
  // "pk mismatch", "sign failure".
  std::string fallback;
};

struct PeerConnection {
  vqz_common::transport::FramedStream stream;
  Handshake handshake;
  std::string uuid;
};

class TestPeer {
 public:
  explicit TestPeer(PeerSettings settings) : settings_(std::move(settings)) {}

  // A new link to the ID server, secured when the settings ask for it.
  boost::asio::awaitable<base::Result<vqz_common::transport::FramedStream>> connect_server();

  // PunchHoleRequest (forcing the relay, as this program's controlling side does) and the
  // answer. A failure answer is an error with the text the controlling side shows ("ID does not
  // exist", "Remote desktop is offline", ...); no answer in time: "Failed to connect via
  // rendezvous server".
  boost::asio::awaitable<base::Result<PunchAnswer>> punch_hole(const std::string& id);

  // RequestRelay with a fresh UUID on a new link and the RelayResponse; a refusal is an error
  // with its reason, no answer "Timeout".
  boost::asio::awaitable<base::Result<RelayAnswer>> request_relay(const std::string& id,
                                                                  const std::string& relay_server,
                                                                  bool secure);

  // The relay link: RequestRelay with the UUID, then the stream the host is joined to.
  boost::asio::awaitable<base::Result<vqz_common::transport::FramedStream>> connect_relay(
      const std::string& relay_server, const std::string& uuid, const std::string& id);

  // The controlling side's handshake on a fresh stream to the host.
  boost::asio::awaitable<base::Result<Handshake>> key_exchange_client(
      vqz_common::transport::FramedStream& stream, const std::string& id,
      std::span<const std::uint8_t> signed_identity);

  // All of it: punch-hole request, relay request, relay link, handshake.
  boost::asio::awaitable<base::Result<PeerConnection>> connect(const std::string& id);

  const PeerSettings& settings() const { return settings_; }

 private:
  PeerSettings settings_;
  // The library's own transports, with a TLS memory of the peer's.
  vqz_common::transport::Connector connector_;
};

// One session message (sealed once the handshake installed a key), and the next one.
boost::asio::awaitable<base::Result<void>> send_message(vqz_common::transport::FramedStream& stream,
                                                        const vqz::Message& msg);
// Errors: the time-out, "Reset by the peer" at the end of the stream, or the decoding error.
boost::asio::awaitable<base::Result<vqz::Message>> receive_message(
    vqz_common::transport::FramedStream& stream, std::uint64_t timeout_ms);

// What a peer sends as `LoginRequest.password`: SHA-256(SHA-256(password ‖ salt) ‖ challenge),
// over the salt and challenge of the host's `Hash`.
std::vector<std::uint8_t> password_proof(std::string_view password, std::string_view salt,
                                         std::string_view challenge);

// What a test varies in the peer's login; the rest is a Linux peer "123456789" of version 1.4.0.
struct LoginOptions {
  // The host's ID (`username`).
  std::string id;
  std::string my_id = "123456789";
  std::string my_name = "e2e peer";
  std::string my_platform = "Linux";
  std::string version = "1.4.0";
  std::uint64_t session_id = 0;
  // Proved over the host's `Hash`; none sends an empty password.
  std::optional<std::string> password{};
  // The kind of session asked for; none is a remote desktop.
  std::variant<std::monostate, vqz::FileTransfer, vqz::PortForward, vqz::ViewCamera, vqz::Terminal>
      session{};
  // Asks the host to show this peer's pointer on its desktop from the login on.
  bool show_my_cursor = false;
};

// The `LoginRequest` message of `options`, its password proved over `hash`.
vqz::Message login_message(const LoginOptions& options, const vqz::Hash& hash = {});

}  // namespace test_rendezvous
