#include "src/port_forward/login.h"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <random>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/timeout.h"
#include "src/client/login_response.h"
#include "src/client/peer_limits.h"
#include "src/client/window_data.h"

namespace libquorvane::port_forward {
namespace {

constexpr const char* kTarget = "libquorvane::port_forward";

using client::SessionData;
using client::SessionLoginConfig;

void fill_defaults(LoginEnv& env) {
  if (!env.answers) env.answers = std::make_shared<SessionLoginAnswers>();
}

// Waits for the bell, at most until `deadline`; false when the deadline passed first.
boost::asio::awaitable<bool> wait_bell(Doorbell& bell,
                                       std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  const auto left = deadline > now ? std::chrono::ceil<std::chrono::milliseconds>(deadline - now)
                                   : std::chrono::milliseconds(0);
  try {
    auto rung = co_await vqz_common::runtime::timeout_future(
        static_cast<std::uint64_t>(left.count()), bell.wait());
    co_return rung.has_value();
  } catch (const boost::system::system_error&) {
    co_return std::chrono::steady_clock::now() < deadline;
  }
}

// The insecure-connection question: true when the user goes on.
boost::asio::awaitable<bool> insecure_connection_prompt(const client::Session& session,
                                                        RequestQueue& requests, Doorbell& bell) {
  session.msgbox("insecure-connection-nocancel-hasclose", "Insecure Connection",
                 "conn-e2ee-unavailable-tip");
  for (;;) {
    while (auto item = requests.try_receive()) {
      if (item->is<SessionData::InsecureContinue>()) co_return true;
      if (item->is<SessionData::Close>() || item->is<SessionData::InsecureAbort>()) co_return false;
    }
    if (requests.closed()) co_return false;
    co_await bell.wait();
  }
}

void write_target(const client::Session& session, const LoginRequest& request) {
  session.lc->write([&](SessionLoginConfig& c) {
    if (c.port_forwards.empty()) c.port_forwards.emplace_back();
    c.port_forwards.front().remote_host = request.remote_host;
    c.port_forwards.front().remote_port = request.remote_port;
    c.port_forward_multiplex = request.multiplex;
  });
}

}  // namespace

boost::asio::awaitable<void> SessionLoginAnswers::answer_hash(client::Session session,
                                                              vqz::Hash hash, std::string password,
                                                              FramedStream& peer) {
  co_await client::handle_login_hash(std::move(session), std::move(hash), std::move(password),
                                     peer);
}

boost::asio::awaitable<void> SessionLoginAnswers::answer_login(client::Session session,
                                                               SessionData::Login login,
                                                               FramedStream& peer) {
  co_await client::session_login_step(std::move(session), std::move(login.os_username),
                                      std::move(login.os_password), std::move(login.password),
                                      login.remember, peer);
}

boost::asio::awaitable<void> SessionLoginAnswers::test_delay(client::Session session,
                                                             vqz::TestDelay delay,
                                                             FramedStream& peer) {
  co_await client::handle_test_delay(session, std::move(delay), peer);
}

bool SessionLoginAnswers::login_prompt(const client::Session& session, const std::string& error) {
  return client::client_login_prompt(session, error);
}

void SessionLoginAnswers::peer_info(const client::Session& session, vqz::PeerInfo info) {
  client::session_handle_peer_info(session, std::move(info));
}

bool is_ip_address(const std::string& id) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(id, ec);
  if (!ec) return true;
  // "address:port", with an IPv6 address in brackets.
  const auto colon = id.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = id.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string port = id.substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return false;
  (void)boost::asio::ip::make_address(host, ec);
  return !ec;
}

boost::asio::awaitable<base::Result<LoginOutcome>> port_forward_login(
    std::shared_ptr<ForwardIo> io, RequestQueue& requests, client::Session session,
    LoginRequest request, bool tunnel_mode, LoginEnv env) {
  fill_defaults(env);
  LoginOutcome outcome;
  session.lc->write([&](SessionLoginConfig& c) {
    c.conn_type = request.rdp ? client::kConnRdp : client::kConnPortForward;
  });
  requests.set_doorbell(io->bell);

  // 1. The connection start.
  base::Result<client::ClientConnection> connected = std::unexpected(base::Error(""));
  if (env.connect) {
    connected = co_await env.connect(session, request.key, request.token);
  } else {
    connected = base::make_error("no way to connect was given");
  }
  if (!connected) co_return std::unexpected(connected.error());
  io->stream = std::move(connected->stream);
  // Until a login answer lets the forward in, the peer's frames stay small.
  client::limit_frames_before_login(io->stream);
  client::lc_set_direct(*session.lc, connected->direct);
  client::lc_set_received(*session.lc, false);

  auto end_without_stream = [&]() -> boost::asio::awaitable<void> {
    co_await stop_stream_pump(io);
    io->frame.reset();
    io->stream.close();
  };

  // 2. Without end-to-end encryption the user is asked, unless the peer is named by address.
  if (!io->stream.end_to_end_encrypted() && !is_ip_address(session.peer_id())) {
    if (!co_await insecure_connection_prompt(session, requests, *io->bell)) {
      io->stream.close();
      outcome.cancelled = true;
      co_return outcome;
    }
  }

  // 3. The session's health-check connection runs until the login ends, whichever way.
  client::HcOptions hc_options = env.hc;
  if (hc_options.key.empty()) hc_options.key = request.key;
  const auto executor = co_await boost::asio::this_coro::executor;
  client::HcHandle health_check = client::client_hc_connection_start(
      executor, connected->rendezvous_server, request.token, std::move(hc_options));

  start_stream_pump(io);
  std::optional<vqz::Hash> latest_hash;
  std::optional<SessionData::Login> pending_login;
  bool received = false;
  thread_local std::minstd_rand engine{std::random_device{}()};

  // 4. One pass per item, each with a fresh deadline.
  for (;;) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(env.read_timeout_ms);
    bool served = false;
    while (!served) {
      const bool local_open = !outcome.local_gone && outcome.buffer.size() < LOGIN_BUFFER_LIMIT;
      const unsigned start = engine() % 3;
      for (unsigned k = 0; k < 3 && !served; ++k) {
        switch ((start + k) % 3) {
          case 0: {
            auto frame = take_frame(*io);
            if (!frame) break;
            served = true;
            if (!*frame) {
              auto error =
                  base::Error(fmt::format("Connection closed: {}",
                                          client::frame_error_before_login(frame->error())),
                              base::ErrorKind::kIo);
              co_await end_without_stream();
              co_return std::unexpected(error);
            }
            if (!**frame) {
              co_await end_without_stream();
              co_return std::unexpected(base::Error("Reset by the peer", base::ErrorKind::kIo));
            }
            if (!received) {
              received = true;
              client::lc_set_received(*session.lc, true);
            }
            auto message = base::proto::parse_message_from_bytes(***frame);
            if (!message) {
              auto error = message.error();
              co_await end_without_stream();
              co_return std::unexpected(error);
            }
            if (message->has_hash()) {
              latest_hash = message->hash();
              write_target(session, request);
              if (pending_login) {
                session.lc->write([&](SessionLoginConfig& c) { c.hash = *latest_hash; });
                auto login = std::move(*pending_login);
                pending_login.reset();
                co_await env.answers->answer_login(session, std::move(login), io->stream);
              } else {
                vqz::Hash hash = *latest_hash;
                co_await env.answers->answer_hash(session, std::move(hash), session.password,
                                                  io->stream);
              }
            } else if (message->has_login_response()) {
              const auto& response = message->login_response();
              if (response.has_error()) {
                if (!env.answers->login_prompt(session, response.error())) {
                  co_await end_without_stream();
                  co_return outcome;
                }
              } else if (response.has_peer_info()) {
                if (auto checked = client::check_peer_info(response.peer_info()); !checked) {
                  co_await end_without_stream();
                  co_return std::unexpected(checked.error());
                }
                client::lift_frame_limit(io->stream);
                vqz::PeerInfo info = response.peer_info();
                outcome.peer_multiplexes = info.features ? info.features->port_forward_mux : false;
                env.answers->peer_info(session, std::move(info));
                co_await stop_stream_pump(io);
                outcome.logged_in = true;
                co_return outcome;
              }
            } else if (message->has_test_delay()) {
              vqz::TestDelay delay = message->test_delay();
              co_await env.answers->test_delay(session, std::move(delay), io->stream);
            }
            read_next_frame(*io);
            break;
          }
          case 1: {
            auto item = requests.try_receive();
            if (!item) break;
            served = true;
            if (auto* login = std::get_if<SessionData::Login>(&item->item)) {
              if (!latest_hash) {
                pending_login = std::move(*login);
              } else {
                write_target(session, request);
                session.lc->write([&](SessionLoginConfig& c) { c.hash = *latest_hash; });
                co_await env.answers->answer_login(session, std::move(*login), io->stream);
              }
            } else if (auto* m = std::get_if<SessionData::Message>(&item->item)) {
              auto sent = co_await io->stream.send(base::proto::message_write_to_bytes(m->message));
              if (!sent) LOG_DEBUG(kTarget, "{}", sent.error().message());
            }
            break;
          }
          case 2: {
            if (!local_open || !io->local) break;
            auto event = take_local(*io);
            served = true;
            if (event->end) {
              if (!tunnel_mode) {
                co_await end_without_stream();
                co_return outcome;
              }
              outcome.local_gone = true;
            } else {
              outcome.buffer.insert(outcome.buffer.end(), event->bytes.begin(), event->bytes.end());
            }
            break;
          }
        }
      }
      if (served) break;
      if (!co_await wait_bell(*io->bell, deadline)) {
        // A frame, request or chunk that came as the deadline passed is still served.
        if (io->frame || requests.size() > 0 || (local_open && io->local)) continue;
        co_await end_without_stream();
        co_return std::unexpected(base::Error("Timeout", base::ErrorKind::kTimeout));
      }
    }
  }
}

}  // namespace libquorvane::port_forward
