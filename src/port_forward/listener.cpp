#include "src/port_forward/listener.h"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <iostream>
#include <random>

#include "libs/vqz_common/log/log.h"
#include "src/client/io_loop.h"
#include "src/client/peer_limits.h"
#include "src/client/window_data.h"
#include "src/port_forward_mux/flow_control.h"

namespace libquorvane::port_forward {
namespace {

constexpr const char* kTarget = "libquorvane::port_forward";

using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using boost::asio::ip::tcp;
namespace tunnel = port_forward_mux::tunnel;

std::string address_text(const tcp::endpoint& endpoint) {
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// Where accepted connections wait for the listener.
struct AcceptState {
  explicit AcceptState(const boost::asio::any_io_executor& ex)
      : bell(std::make_shared<Doorbell>(ex)), space(ex), done(ex) {}
  std::shared_ptr<Doorbell> bell;
  Doorbell space;
  Doorbell done;
  std::optional<tcp::socket> accepted;
  bool stop = false;
  bool running = true;
};

boost::asio::awaitable<void> accept_pump(tcp::acceptor& acceptor, std::shared_ptr<AcceptState> a) {
  auto executor = co_await boost::asio::this_coro::executor;
  while (!a->stop) {
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple(use_awaitable));
    if (a->stop) break;
    if (ec) {
      // A failed accept is dropped; a short pause keeps a lasting failure (no descriptors left)
      // from spinning while the listener goes on serving requests.
      boost::asio::steady_timer pause(executor, std::chrono::milliseconds(50));
      (void)co_await pause.async_wait(as_tuple(use_awaitable));
      continue;
    }
    a->accepted.emplace(std::move(socket));
    a->bell->ring();
    while (a->accepted && !a->stop) {
      try {
        co_await a->space.wait();
      } catch (const boost::system::system_error&) {
      }
    }
  }
  a->running = false;
  a->done.ring();
}

struct Listener {
  ListenArgs args;
  ListenEnv env;
  RequestQueue& requests;
  bool rdp = false;
  std::shared_ptr<TunnelSlot> slot = std::make_shared<TunnelSlot>();
  std::optional<port_forward_mux::WatchSender> stop{std::in_place};

  // The target a channel names: the login's (an RDP session's is the peer's RDP service, named
  // "RDP" as in its login request).
  std::string channel_host() const { return rdp ? std::string("RDP") : args.remote_host; }
  std::int32_t channel_port() const { return rdp ? 0 : args.remote_port; }

  LoginRequest login_request(bool multiplex) const {
    LoginRequest r;
    r.key = args.key;
    r.token = args.token;
    r.remote_host = args.remote_host;
    r.remote_port = args.remote_port;
    r.rdp = rdp;
    r.multiplex = multiplex;
    return r;
  }
};

boost::asio::awaitable<void> bridge_task(std::shared_ptr<ForwardIo> io,
                                         std::vector<std::uint8_t> login_buffer,
                                         client::Session session) {
  (void)session;  // held for the bridge's lifetime
  // The bytes read during the login go first, as one frame of the still sealed stream.
  if (!login_buffer.empty()) {
    auto sent = co_await io->stream.send_bytes(login_buffer);
    if (!sent) LOG_DEBUG(kTarget, "{}", sent.error().message());
  }
  start_stream_pump(io);
  co_await forward_bridge(io);
  LOG_INFO(kTarget, "connection from {} closed", address_text(io->peer_address));
  co_await close_forward(io);
}

// Runs `login` on the connection's strand and waits for it.
boost::asio::awaitable<base::Result<LoginOutcome>> login_on(const std::shared_ptr<ForwardIo>& io,
                                                            Listener& l, bool multiplex,
                                                            bool tunnel_mode) {
  auto outcome = co_await boost::asio::co_spawn(
      io->executor,
      port_forward_login(io, l.requests, l.args.session, l.login_request(multiplex), tunnel_mode,
                         l.env.login),
      use_awaitable);
  co_return outcome;
}

// The classic path; true when the listener is to end (a refused insecure connection).
boost::asio::awaitable<bool> classic_connection(Listener& l, std::shared_ptr<ForwardIo> io) {
  start_local_pump(io);
  auto outcome = co_await login_on(io, l, false, false);
  if (outcome && outcome->logged_in) {
    boost::asio::co_spawn(io->executor, bridge_task(io, std::move(outcome->buffer), l.args.session),
                          boost::asio::detached);
    co_return false;
  }
  co_await boost::asio::co_spawn(io->executor, close_forward(io), use_awaitable);
  if (!outcome) {
    client::client_handle_restart_error(l.args.session, outcome.error().message(), l.env.now());
    co_return false;
  }
  co_return outcome->cancelled;
}

tunnel::TunnelHooks tunnel_hooks(const Listener& l) {
  tunnel::TunnelHooks hooks = l.env.tunnel;
  client::Session session = l.args.session;
  if (!hooks.show_error) {
    hooks.show_error = [session](const std::string& text) {
      session.msgbox("error", "Error", text);
    };
  }
  if (!hooks.test_delay) {
    hooks.test_delay = [session](vqz::TestDelay delay,
                                 FramedStream& stream) -> boost::asio::awaitable<void> {
      co_await client::handle_test_delay(session, std::move(delay), stream);
    };
  }
  return hooks;
}

// The first connection of a multiplexed forward; true when the listener is to end.
boost::asio::awaitable<bool> port_forward_tunnel_setup(Listener& l, std::shared_ptr<ForwardIo> io) {
  start_local_pump(io);
  auto outcome = co_await login_on(io, l, true, true);
  if (!outcome || !outcome->logged_in) {
    l.slot->set(TunnelSlot::State::Failed);
    co_await boost::asio::co_spawn(io->executor, close_forward(io), use_awaitable);
    if (!outcome) {
      client::client_handle_restart_error(l.args.session, outcome.error().message(), l.env.now());
      co_return false;
    }
    co_return outcome->cancelled;
  }

  if (outcome->peer_multiplexes) {
    // No frame of a multiplexed session is larger than a chunk of channel data with its framing,
    // whichever transport carries it (the login lifted the bound to that of a video frame).
    client::limit_peer_frames(io->stream, port_forward_mux::MUX_MAX_FRAME_LENGTH);
    auto tunnel_strand = boost::asio::make_strand(io->executor);
    auto [mux_tunnel, paths] = tunnel::make_mux_tunnel(tunnel_strand);
    l.slot->set(TunnelSlot::State::Ready, mux_tunnel);
    std::weak_ptr<TunnelSlot> slot = l.slot;
    const tunnel::MuxTunnel* raw = mux_tunnel.get();
    auto on_ended = l.env.on_tunnel_ended;
    boost::asio::co_spawn(
        tunnel_strand,
        tunnel::port_forward_mux_tunnel(std::move(io->stream), tunnel_hooks(l), mux_tunnel,
                                        std::move(paths), l.stop->subscribe(tunnel_strand)),
        [slot, raw, on_ended](std::exception_ptr, std::string ending) {
          if (auto s = slot.lock()) s->tunnel_ended(raw);
          if (on_ended) on_ended(ending);
        });
    // The first channel: the bytes read during the login, then whatever the pump had read.
    co_await boost::asio::co_spawn(io->executor, stop_local_pump(io), use_awaitable);
    std::vector<std::uint8_t> initial = std::move(outcome->buffer);
    if (io->local && !io->local->end)
      initial.insert(initial.end(), io->local->bytes.begin(), io->local->bytes.end());
    io->local.reset();
    const auto peer = io->peer_address;
    auto opened = tunnel::mux_open_channel(mux_tunnel, l.channel_host(), l.channel_port(),
                                           std::move(io->socket), std::move(initial));
    if (!opened)
      LOG_DEBUG(kTarget, "cannot open channel for {}: {}", address_text(peer),
                opened.error().message());
    co_return false;
  }

  l.slot->set(TunnelSlot::State::Legacy);
  if (outcome->local_gone) {
    LOG_DEBUG(kTarget, "legacy peer and local {} already gone", address_text(io->peer_address));
    co_await boost::asio::co_spawn(io->executor, close_forward(io), use_awaitable);
    co_return false;
  }
  // The legacy bridge: the stream stays sealed, the login buffer goes first.
  boost::asio::co_spawn(io->executor, bridge_task(io, std::move(outcome->buffer), l.args.session),
                        boost::asio::detached);
  co_return false;
}

// One accepted connection; true when the listener is to end.
boost::asio::awaitable<bool> dispatch(Listener& l, tcp::socket socket) {
  auto strand = boost::asio::make_strand(socket.get_executor());
  auto io = std::make_shared<ForwardIo>(std::move(socket), strand);
  if (l.args.multiplex) {
    switch (l.slot->state()) {
      case TunnelSlot::State::Ready: {
        const auto peer = io->peer_address;
        auto opened = tunnel::mux_open_channel(l.slot->tunnel(), l.channel_host(), l.channel_port(),
                                               std::move(io->socket), {});
        if (!opened)
          LOG_DEBUG(kTarget, "cannot open channel for {}: {}", address_text(peer),
                    opened.error().message());
        co_return false;
      }
      case TunnelSlot::State::NotTried:
      case TunnelSlot::State::Failed:
        co_return co_await port_forward_tunnel_setup(l, io);
      case TunnelSlot::State::Legacy:
        break;
    }
  }
  co_return co_await classic_connection(l, io);
}

}  // namespace

base::Result<tcp::acceptor> bind_tcp_socket(const boost::asio::any_io_executor& executor,
                                            const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) {
    const int one = 1;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
      ec.assign(errno, boost::system::system_category());
  }
  if (!ec) acceptor.non_blocking(true, ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(LISTEN_BACKLOG, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return std::unexpected(base::Error(ec.message(), base::ErrorKind::kIo));
  }
  return acceptor;
}

bool port_forward_mux_enabled(const std::string& option) { return option != "N"; }

TunnelSlot::State TunnelSlot::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::shared_ptr<tunnel::MuxTunnel> TunnelSlot::tunnel() const {
  std::lock_guard lock(mutex_);
  return tunnel_;
}

void TunnelSlot::set(State state, std::shared_ptr<tunnel::MuxTunnel> tunnel) {
  std::shared_ptr<tunnel::MuxTunnel> previous;
  {
    std::lock_guard lock(mutex_);
    state_ = state;
    previous = std::exchange(tunnel_, std::move(tunnel));
  }
}

void TunnelSlot::tunnel_ended(const tunnel::MuxTunnel* ended) {
  std::shared_ptr<tunnel::MuxTunnel> previous;
  std::lock_guard lock(mutex_);
  if (state_ != State::Ready || tunnel_.get() != ended) return;
  state_ = State::Failed;
  previous = std::exchange(tunnel_, nullptr);
}

RdpCredentials session_rdp_credentials(const client::Session& session) {
  return session.lc->read([](const client::SessionLoginConfig& c) {
    return RdpCredentials{c.peer_option("rdp_username"), c.peer_option("rdp_password")};
  });
}

boost::asio::awaitable<base::Result<void>> port_forward_listen(ListenArgs args,
                                                               RequestQueue& requests,
                                                               ListenEnv env) {
  auto executor = co_await boost::asio::this_coro::executor;
  const tcp::endpoint wanted(boost::asio::ip::address_v4::loopback(),
                             static_cast<std::uint16_t>(args.local_port));
  if (args.local_port < 0 || args.local_port > 65535)
    co_return std::unexpected(base::Error("could not resolve to any address"));
  auto bound = bind_tcp_socket(executor, wanted);
  if (!bound) co_return std::unexpected(bound.error());
  tcp::acceptor acceptor = std::move(*bound);
  boost::system::error_code ec;
  const auto local = acceptor.local_endpoint(ec);
  LOG_INFO(kTarget, "listening on port {}", address_text(local));
  if (env.on_listening) env.on_listening(local);

  Listener l{std::move(args), std::move(env), requests};
  l.rdp = l.args.local_port == 0;
  if (!l.env.launch_rdp) {
    client::Session session = l.args.session;
    l.env.launch_rdp = [session](std::uint16_t port) {
      launch_rdp_client(port, session_rdp_credentials(session));
    };
  }
  if (l.rdp) l.env.launch_rdp(local.port());

  auto accepts = std::make_shared<AcceptState>(executor);
  boost::asio::co_spawn(executor, accept_pump(acceptor, accepts), boost::asio::detached);
  thread_local std::minstd_rand engine{std::random_device{}()};
  bool ended = false;
  while (!ended) {
    requests.set_doorbell(accepts->bell);
    bool served = false;
    const bool accept_first = (engine() & 1u) == 0;
    for (int k = 0; k < 2 && !served && !ended; ++k) {
      if ((k == 0) == accept_first) {
        if (!accepts->accepted) continue;
        served = true;
        tcp::socket socket = std::move(*accepts->accepted);
        accepts->accepted.reset();
        accepts->space.ring();
        boost::system::error_code pec;
        LOG_INFO(kTarget, "new connection from {}", address_text(socket.remote_endpoint(pec)));
        ended = co_await dispatch(l, std::move(socket));
      } else {
        auto item = requests.try_receive();
        if (!item) continue;
        served = true;
        if (item->is<client::SessionData::Close>()) {
          ended = true;
        } else if (item->is<client::SessionData::NewRdp>()) {
          std::cout << "receive run_rdp from ui_receiver" << std::endl;
          l.env.launch_rdp(local.port());
        }
      }
    }
    if (!served && !ended) co_await accepts->bell->wait();
  }

  // The end: running tunnels end with "window closed"; running bridges go on.
  l.slot->set(TunnelSlot::State::Failed);
  l.stop.reset();
  accepts->stop = true;
  accepts->space.ring();
  acceptor.close(ec);
  while (accepts->running) co_await accepts->done.wait();
  co_return base::Result<void>{};
}

boost::asio::awaitable<void> session_port_forward_start(ListenArgs args, RequestQueue& requests,
                                                        ListenEnv env) {
  const auto port = args.local_port;
  client::Session session = args.session;
  auto result = co_await port_forward_listen(std::move(args), requests, std::move(env));
  if (!result)
    session.msgbox("error", "Error",
                   fmt::format("Failed to listen on {}: {}", port, result.error().message()));
  LOG_INFO(kTarget, "port forward (:{}) exit", port);
}

}  // namespace libquorvane::port_forward
