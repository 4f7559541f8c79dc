#pragma once

// The login of a port-forward session while an accepted local connection waits: the connection
// start, the insecure-connection question, the answers to the peer's challenge (the password, or
// what the user types into the prompt), the forwarding target in the login request, and the
// local client's bytes read meanwhile, kept in order for the forward.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "src/client/health_check.h"
#include "src/client/io_loop.h"
#include "src/client/session.h"
#include "src/port_forward/forward_io.h"

namespace libquorvane::port_forward {

// The longest wait for the next peer frame during the login (counted afresh in every pass).
inline constexpr std::uint64_t LOGIN_READ_TIMEOUT_MS = 18'000;
// Reading the local connection pauses once the login buffer holds this much.
inline constexpr std::size_t LOGIN_BUFFER_LIMIT = 262'144;

using RequestQueue = vqz_common::runtime::ChannelReceiver<client::SessionData>;

// What the login answers the peer and whom it tells: the challenge answered with the password or
// with what the user typed, the test-delay probe, a refused login's prompt, the peer's
// information.
class LoginAnswers {
 public:
  virtual ~LoginAnswers() = default;
  virtual boost::asio::awaitable<void> answer_hash(client::Session session, vqz::Hash hash,
                                                   std::string password, FramedStream& peer) = 0;
  virtual boost::asio::awaitable<void> answer_login(client::Session session,
                                                    client::SessionData::Login login,
                                                    FramedStream& peer) = 0;
  virtual boost::asio::awaitable<void> test_delay(client::Session session, vqz::TestDelay delay,
                                                  FramedStream& peer) = 0;
  // True when the login goes on.
  virtual bool login_prompt(const client::Session& session, const std::string& error) = 0;
  virtual void peer_info(const client::Session& session, vqz::PeerInfo info) = 0;
};

// The controlling side's own: `handle_login_hash`, `session_login_step`, `handle_test_delay`,
// `client_login_prompt` and `session_handle_peer_info`.
class SessionLoginAnswers final : public LoginAnswers {
 public:
  boost::asio::awaitable<void> answer_hash(client::Session session, vqz::Hash hash,
                                           std::string password, FramedStream& peer) override;
  boost::asio::awaitable<void> answer_login(client::Session session,
                                            client::SessionData::Login login,
                                            FramedStream& peer) override;
  boost::asio::awaitable<void> test_delay(client::Session session, vqz::TestDelay delay,
                                          FramedStream& peer) override;
  bool login_prompt(const client::Session& session, const std::string& error) override;
  void peer_info(const client::Session& session, vqz::PeerInfo info) override;
};

// What the login needs of the controlling side.
struct LoginEnv {
  // The connection start, required (the program's: `session_client_connect` on the client
  // wiring's surroundings); an empty one fails the login.
  client::ClientConnect connect;
  // None: `SessionLoginAnswers`.
  std::shared_ptr<LoginAnswers> answers;
  std::uint64_t read_timeout_ms = LOGIN_READ_TIMEOUT_MS;
  // The session's health-check connection, held while the login runs (its key: the login's when
  // empty).
  client::HcOptions hc;
};

struct LoginRequest {
  std::string key;
  std::string token;
  std::string remote_host;
  std::int32_t remote_port = 0;
  bool rdp = false;
  bool multiplex = false;
};

struct LoginOutcome {
  // The session is logged in; its stream is in `io->stream`, still sealed.
  bool logged_in = false;
  // The user refused an insecure connection.
  bool cancelled = false;
  // What the local client sent during the login, in order.
  std::vector<std::uint8_t> buffer;
  // The local connection ended during the login (only the tunnel set-up goes on then).
  bool local_gone = false;
  // The peer's features announce the multiplexed forward.
  bool peer_multiplexes = false;
};

// True for an IPv4 or IPv6 address, with or without a port.
bool is_ip_address(const std::string& id);

// Logs in with the session's peer. `io`'s local pump runs throughout; its stream pump is started
// here and stopped again before returning, so that the caller chooses who reads the stream next.
// `tunnel_mode`: a local end only sets `local_gone`. The request queue is read meanwhile and
// requests it does not use are dropped. On every way out without a login the stream is closed.
boost::asio::awaitable<base::Result<LoginOutcome>> port_forward_login(
    std::shared_ptr<ForwardIo> io, RequestQueue& requests, client::Session session,
    LoginRequest request, bool tunnel_mode, LoginEnv env = {});

}  // namespace libquorvane::port_forward
