#include "src/client/connect.h"

#include <sodium.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <deque>
#include <limits>
#include <utility>

#include "libs/base/build_info.h"
#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/peer_config_defaults.h"
#include "libs/vqz_common/config/rendezvous_servers.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/rate_limit.h"
#include "libs/vqz_common/transport/socket_addr.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "src/client/first_success_race.h"
#include "src/client/head_start.h"
#include "src/client/ice_bridge.h"
#include "src/client/kcp_connect.h"
#include "src/client/relay_connection.h"
#include "src/client/relay_request.h"
#include "src/common/default_port.h"
#include "src/common/rendezvous_link.h"

namespace libquorvane::client {
namespace {

namespace transport = vqz_common::transport;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "libquorvane::client";

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::string addr_text(const tcp::endpoint& endpoint) {
  return transport::endpoint_text(endpoint.address(), endpoint.port());
}

// A time figure of the log lines: "250ms".
std::string duration_text(std::uint64_t ms) { return std::to_string(ms) + "ms"; }

std::vector<std::uint8_t> to_vector(const base::proto::Bytes& bytes) {
  return std::vector<std::uint8_t>(bytes.data(), bytes.data() + bytes.size());
}

// What an accepted `PunchHoleResponse` told the run.
struct PunchAnswer {
  tcp::endpoint peer;
  std::int32_t peer_nat_type = 0;
  bool is_local = false;
  std::string relay_server;
  std::vector<std::uint8_t> pk;
  std::string webrtc_answer;
  bool is_udp = false;
  // The peer's IPv6 punch address (port 0: none).
  tcp::endpoint peer_v6;
};

// A `RelayResponse` during the attempts: the peer asks for the relay itself.
struct PeerRelay {
  std::string uuid;
  std::vector<std::uint8_t> pk;
};

// How the attempts ended.
struct AttemptsOutcome {
  std::optional<PunchAnswer> punch;
  std::optional<PeerRelay> relay;
};

// Remote ICE candidates that came before a WebRTC answer could be applied, oldest first.
struct PendingIce {
  // This run's signalling session key; empty without WebRTC.
  std::string session_key;
  std::deque<std::string> candidates;
};

void take_ice_candidate(PendingIce& pending, const vqz::IceCandidate& candidate) {
  if (pending.session_key.empty() || candidate.session_key != pending.session_key ||
      candidate.candidate.empty()) {
    static vqz_common::runtime::RateLimitGate dropped{std::chrono::seconds(60)};
    if (auto [opened, repeats] = vqz_common::runtime::interval_elapsed(dropped); opened) {
      LOG_DEBUG(kTarget, "dropped {} ICE candidate(s) for unexpected WebRTC session key, last: {}",
                repeats, candidate.session_key);
    }
    return;
  }
  if (pending.candidates.size() >= kMaxPendingIceCandidates) {
    pending.candidates.pop_front();
    static vqz_common::runtime::RateLimitGate full{std::chrono::seconds(60)};
    if (auto [opened, repeats] = vqz_common::runtime::interval_elapsed(full); opened) {
      LOG_WARN(kTarget, "WebRTC ICE pending buffer full ({}), evicted {} oldest",
               kMaxPendingIceCandidates, repeats);
    }
  }
  pending.candidates.push_back(candidate.candidate);
}

std::string message_kind(const vqz::RendezvousMessage& msg) {
  return "field " + std::to_string(static_cast<std::uint32_t>(msg.union_case()));
}

asio::awaitable<base::Result<FramedStream>> connect_id_server(const ConnectRequest& request,
                                                              const ConnectEnv& env,
                                                              std::string& server_in_use,
                                                              bool& tried_others,
                                                              std::uint64_t& connect_ms) {
  const Clock::time_point start = env.clock->now();
  auto stream = co_await env.connect().connect_tcp(request.server, kIdServerConnectTimeoutMs);
  connect_ms = elapsed_ms(*env.clock, start);
  if (stream) common::limit_rendezvous_frames(*stream);
  LOG_DEBUG(kTarget, "TCP connection establishment time used: {}", duration_text(connect_ms));
  server_in_use = request.server;
  if (!stream && !request.other_servers.empty()) {
    std::string list;
    for (const auto& other : request.other_servers) list += (list.empty() ? "" : ", ") + other;
    LOG_INFO(kTarget, "try the other servers: {}", list);
    tried_others = true;
    for (const auto& other : request.other_servers) {
      const std::string target =
          common::with_default_port(other, vqz_common::config::kRendezvousPort);
      auto next = co_await env.connect().connect_tcp(target, kIdServerConnectTimeoutMs);
      if (next) {
        common::limit_rendezvous_frames(*next);
        stream = std::move(next);
        server_in_use = target;
        break;
      }
    }
  }
  LOG_INFO(kTarget, "rendezvous server: {}", server_in_use);
  co_return stream;
}

// The attempts: send, then read until the attempt's deadline.
// `after_first_send` runs once the first request is on its way.
asio::awaitable<base::Result<AttemptsOutcome>> run_attempts(
    FramedStream& stream, const vqz::RendezvousMessage& request, const std::string& label,
    const std::string& server, const std::string& peer_id, const ConnectEnv& env,
    Clock::time_point& start, PendingIce& pending, const std::function<void()>& after_first_send) {
  AttemptsOutcome out;
  for (int n = 1; n <= kPunchAttempts; ++n) {
    LOG_INFO(kTarget, "#{} {} punch attempt with {}, id: {}", n, label, server, peer_id);
    if (auto sent = co_await send_rendezvous(stream, request); !sent) {
      co_return std::unexpected(sent.error());
    }
    if (n == 1 && after_first_send) after_first_send();
    const Clock::time_point deadline =
        env.clock->now() +
        std::chrono::milliseconds(static_cast<std::uint64_t>(n) * kAttemptStepMs);
    for (;;) {
      const Clock::time_point now = env.clock->now();
      if (now >= deadline) break;
      const auto left = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
      if (left == 0) break;
      auto msg = co_await env.security->next_reply(stream, left);
      if (!msg) break;
      if (msg->has_ice_candidate()) {
        take_ice_candidate(pending, msg->ice_candidate());
        continue;
      }
      if (msg->has_punch_hole_response()) {
        const auto& response = msg->punch_hole_response();
        if (response.socket_addr.empty()) {
          co_return base::make_error(punch_failure_text(response));
        }
        PunchAnswer answer;
        if (response.has_nat_type()) {
          const auto nat = static_cast<std::int32_t>(response.nat_type());
          answer.peer_nat_type = nat >= 0 && nat <= 2 ? nat : 0;
        } else if (response.has_is_local()) {
          answer.is_local = response.is_local();
        }
        answer.pk = to_vector(response.pk);
        answer.relay_server = response.relay_server;
        answer.webrtc_answer = response.webrtc_sdp_answer;
        answer.is_udp = response.is_udp;
        answer.peer = transport::unmangle_socket_addr(std::span<const std::uint8_t>(
            response.socket_addr.data(), response.socket_addr.size()));
        if (!response.socket_addr_v6.empty()) {
          answer.peer_v6 = transport::unmangle_socket_addr(std::span<const std::uint8_t>(
              response.socket_addr_v6.data(), response.socket_addr_v6.size()));
        }
        LOG_INFO(kTarget, "{} Hole Punched {} = {}", label, peer_id, addr_text(answer.peer));
        out.punch = std::move(answer);
        co_return out;
      }
      if (msg->has_relay_response()) {
        const auto& response = msg->relay_response();
        LOG_INFO(kTarget, "relay requested from peer, time used: {}, relay_server: {}",
                 duration_text(elapsed_ms(*env.clock, start)), response.relay_server);
        start = env.clock->now();
        if (!response.refuse_reason.empty()) co_return base::make_error(response.refuse_reason);
        PeerRelay relay;
        relay.uuid = response.uuid;
        if (response.has_pk()) relay.pk = to_vector(response.pk());
        out.relay = std::move(relay);
        co_return out;
      }
      LOG_ERROR(kTarget, "Unexpected protobuf msg received: {}", message_kind(*msg));
    }
  }
  co_return out;
}

// Records the direct mark of the connection in the login configuration.
void set_direct(LoginConfigCell& lc, bool direct) {
  lc.write([&](SessionLoginConfig& c) { c.direct = direct; });
}

// The stream of the relay the peer asked for during the attempts, secured.
asio::awaitable<base::Result<ConnectResult>> connect_peer_relay(const ConnectRequest& request,
                                                                PeerRelay relay, bool ipv4,
                                                                LoginConfigCell& lc,
                                                                const ConnectEnv& env,
                                                                Clock::time_point start) {
  if (relay.uuid.empty()) co_return base::make_error(kNoRendezvousAnswer);
  auto stream = co_await create_relay_connection(relay.uuid, "", request.peer_id,
                                                 request.licence_key, ipv4, request.conn_type, env);
  if (!stream) {
    set_direct(lc, false);
    co_return std::unexpected(stream.error().context("Failed to connect via relay server: "));
  }
  LOG_INFO(kTarget, "{} used to establish {} connection",
           duration_text(elapsed_ms(*env.clock, start)), "Relay");
  auto pk = co_await env.security->handshake(request.peer_id, std::move(relay.pk),
                                             request.licence_key, *stream);
  set_direct(lc, false);
  if (!pk) co_return std::unexpected(pk.error());
  ConnectResult result;
  result.stream = std::move(*stream);
  result.direct = false;
  result.peer_pk = std::move(*pk);
  result.label = "Relay";
  co_return result;
}

// One direct candidate of the race: its label and how to make its stream.
struct Candidate {
  std::string label;
  std::function<asio::awaitable<base::Result<FramedStream>>()> start;
};

struct RaceWinner {
  FramedStream stream;
  std::string label;
};

// The race of the direct candidates: all run at once, the first stream wins and the others are
// cancelled (a stream that comes after the winner is closed); when every candidate failed, the
// error of the last one to fail.
asio::awaitable<base::Result<RaceWinner>> race_direct(std::vector<Candidate> candidates) {
  if (candidates.empty()) co_return base::make_error(kNoDirectTransport);
  std::vector<RaceLeg<RaceWinner>> legs;
  for (auto& candidate : candidates) {
    legs.push_back(
        [c = std::move(candidate)]() mutable -> asio::awaitable<base::Result<RaceWinner>> {
          auto got = co_await c.start();
          if (!got) {
            LOG_DEBUG(kTarget, "{} candidate failed: {}", c.label, got.error().message());
            co_return std::unexpected(got.error());
          }
          co_return RaceWinner{std::move(*got), std::move(c.label)};
        });
  }
  std::function<void(RaceWinner&)> close_late = [](RaceWinner& late) { late.stream.close(); };
  co_return co_await race_first_success<RaceWinner>(std::move(legs), std::move(close_late));
}

// The KCP candidate over a punch socket that was connected to the peer.
Candidate kcp_candidate(std::string label, std::shared_ptr<asio::ip::udp::socket> socket,
                        std::uint64_t timeout_ms) {
  Candidate c;
  c.label = label;
  c.start = [label, socket = std::move(socket),
             timeout_ms]() -> asio::awaitable<base::Result<FramedStream>> {
    auto connected = co_await kcp_session_client(label, timeout_ms, socket);
    if (!connected) co_return std::unexpected(connected.error());
    co_return std::move(connected->stream);
  };
  return c;
}

// Connects a punch socket to the peer's address; a failure is only logged.
bool connect_punch_socket(asio::ip::udp::socket& socket, const tcp::endpoint& peer,
                          const char* what) {
  boost::system::error_code error;
  socket.connect(asio::ip::udp::endpoint(peer.address(), peer.port()), error);
  if (error) {
    LOG_DEBUG(kTarget, "cannot connect the {} socket to {}: {}", what, addr_text(peer),
              error.message());
    return false;
  }
  return true;
}

// Waits (1 ms steps, real time) until the NAT test left a port in `cell`, at most `limit_ms`.
asio::awaitable<std::uint16_t> wait_for_udp_port(const NatTestPort& cell, std::uint64_t limit_ms) {
  const auto until = Clock::now() + std::chrono::milliseconds(limit_ms);
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    if (const std::uint16_t port = cell.get(); port != 0) co_return port;
    if (Clock::now() >= until) co_return 0;
    tick.expires_after(std::chrono::milliseconds(1));
    (void)co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

std::uint64_t udp_port_wait_ms(std::uint64_t id_server_connect_ms) {
  return id_server_connect_ms >= 100 ? id_server_connect_ms / 2 : 400;
}

std::uint64_t relay_fallback_delay_ms(std::string_view option_text) {
  const std::string text = trim(option_text);
  if (text.empty()) return kDefaultRelayFallbackDelayMs;
  // Decimal only: no hex, no "inf"/"nan" texts, nothing after the number.
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) {
      return kDefaultRelayFallbackDelayMs;
    }
  }
  // Read the same in every locale: the session windows run in the user's, where strtod would
  // stop at the "." of "1.5".
  const auto parsed = vqz_common::config::parse_decimal_number(text);
  if (!parsed || !std::isfinite(*parsed) || *parsed <= 0) return kDefaultRelayFallbackDelayMs;
  const double seconds = *parsed;
  const double ms = std::round(seconds * 1000.0);
  if (!std::isfinite(ms) || ms >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(ms);
}

bool is_tcp_punch_enabled(const ConnectEnv& env) {
  if (env.options->local_option("enable-tcp-punch") != "N") return true;
  return env.options->normalized_option("enable-udp-punch") == "N" &&
         env.options->normalized_option("enable-ipv6-punch") == "N" &&
         env.options->normalized_option("enable-webrtc") == "N";
}

std::string switch_code_of(std::span<const std::uint8_t> switch_uuid) {
  if (switch_uuid.empty()) return {};
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, switch_uuid.data(), switch_uuid.size());
  char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return text;
}

std::string punch_label(bool udp, bool tcp, bool ipv6, bool webrtc) {
  std::string label;
  const auto add = [&](const char* name) {
    if (!label.empty()) label += '+';
    label += name;
  };
  if (udp) add("UDP");
  if (tcp) add("TCP");
  if (ipv6) add("IPv6");
  if (webrtc) add("WebRTC");
  return label.empty() ? "Relay" : label;
}

std::string punch_failure_text(const vqz::PunchHoleResponse& response) {
  if (!response.other_failure.empty()) return response.other_failure;
  switch (static_cast<std::int32_t>(response.failure)) {
    case 0:
      return "ID does not exist";
    case 2:
      return "Remote desktop is offline";
    case 3:
      return "Key mismatch";
    case 4:
      return "Key overuse";
    default:
      return "other punch hole failure";
  }
}

std::uint64_t direct_connect_timeout_ms(const DirectTimeoutInputs& in) {
  constexpr std::uint64_t kShort = 1000;
  constexpr std::uint64_t kLong = 18000;
  const auto times = [&](std::uint64_t k) {
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() / k;
    const std::uint64_t t =
        in.punch_ms > limit ? std::numeric_limits<std::uint64_t>::max() : in.punch_ms * k;
    return std::max(t, kShort);
  };
  if (in.is_local) return kShort;
  if (in.peer_nat_type == 2) return kShort;
  if (in.relay_server_empty) return kLong;
  if (in.peer_nat_type == 1) {
    if (in.my_nat_type == 1) return in.direct_failures <= 0 ? kLong : times(6);
    if (in.my_nat_type == 2) return kShort;
  }
  return in.direct_failures <= 0 ? times(6) : times(3);
}

namespace {

// The labels of a WebRTC stream: direct, or through a TURN server.
bool is_webrtc_label(std::string_view label) {
  return label == "WebRTC" || label == "WebRTC+Relay";
}

// The punch kind of the log lines: how the stream with this label was made.
std::string_view punch_kind_of(std::string_view label) {
  if (is_webrtc_label(label)) return "ice";
  if (label == "UDP" || label == "IPv6") return "udp";
  if (label == "Relay") return "relay";
  return "tcp";
}

// The run; `relay_link` holds the relay request's first link while it is made ahead.
asio::awaitable<base::Result<ConnectResult>> connect_run(ConnectRequest request,
                                                         SharedLoginConfig lc,
                                                         const ConnectEnv& env,
                                                         HeadStart<FramedStream>& relay_link) {
  Clock::time_point start = env.clock->now();
  std::shared_ptr<WebRtcState> webrtc =
      request.webrtc && request.webrtc->port && request.webrtc->offer ? request.webrtc : nullptr;

  // 1-5: the ID server, or one of the others.
  std::string server;
  bool tried_others = false;
  std::uint64_t id_server_connect_ms = 0;
  auto stream =
      co_await connect_id_server(request, env, server, tried_others, id_server_connect_ms);
  if (!request.suppress_server_test || tried_others) env.local_server->test_servers();
  if (!stream) co_return std::unexpected(stream.error());

  // 6: this side's NAT type.
  // With the relay forced the type sent is SYMMETRIC whatever the local server says, so it is
  // not asked (its answer could take the question's whole time-out).
  const bool relay_only = lc->read([](const SessionLoginConfig& c) { return c.relay_only; });
  std::int32_t my_nat = 2;
  if (!relay_only) my_nat = co_await env.local_server->nat_type();
  if (my_nat >= 3 || my_nat < 0) my_nat = 0;

  // 7-8: the switch code; WebRTC signalling only over a sealed link; no token or switch code
  // over a link in the clear.
  const std::string switch_code = switch_code_of(request.switch_uuid);
  if (webrtc && env.options->option("allow-websocket") != "Y") {
    auto secured = co_await env.security->secure_rendezvous(*stream, request.licence_key);
    if (!secured || !*secured) {
      const std::string why = secured ? common::kNoKeyExchangeError : secured.error().message();
      LOG_WARN(kTarget, "WebRTC signalling to {} cannot be encrypted, punching without WebRTC: {}",
               server, why);
      webrtc.reset();
      stream->close();
      stream = co_await env.connect().connect_tcp(server, kIdServerConnectTimeoutMs);
      if (!stream) co_return std::unexpected(stream.error());
      common::limit_rendezvous_frames(*stream);
    }
  }
  // A link the WebRTC step sealed needs nothing more; any other is held to the token rule.
  if (!webrtc || env.options->option("allow-websocket") == "Y") {
    auto secured = co_await secure_link_for_request(env, *stream, server, request.licence_key,
                                                    request.token, switch_code);
    if (!secured) {
      stream->close();
      co_return std::unexpected(secured.error());
    }
  }

  // 9: the NAT test's port for the UDP socket, then the request is on its way.
  std::shared_ptr<asio::ip::udp::socket> udp_socket;
  std::uint16_t udp_port = 0;
  if (request.udp && request.udp->socket && request.udp->port) {
    udp_socket = request.udp->socket;
    udp_port = request.udp->port->get();
    if (env.options->option("allow-websocket") != "Y") {
      udp_port =
          co_await wait_for_udp_port(*request.udp->port, udp_port_wait_ms(id_server_connect_ms));
    }
  }
  std::shared_ptr<asio::ip::udp::socket> ipv6_socket;
  std::vector<std::uint8_t> ipv6_addr;
  if (request.ipv6 && request.ipv6->socket) {
    ipv6_socket = request.ipv6->socket;
    ipv6_addr = request.ipv6->addr;
  }
  if (request.on_request_ready) {
    auto ready = std::exchange(request.on_request_ready, nullptr);
    ready();
  }

  // 10-11: the methods and the request.
  const std::string offer = webrtc ? webrtc->offer->sdp() : std::string();
  const bool tcp_punch = is_tcp_punch_enabled(env) && offer.empty();
  const std::string label =
      punch_label(udp_port != 0, tcp_punch, !ipv6_addr.empty(), !offer.empty());
  vqz::RendezvousMessage msg;
  auto& punch = msg.mut_punch_hole_request();
  punch.id = request.peer_id;
  punch.nat_type = static_cast<vqz::NatType>(my_nat);
  punch.licence_key = request.licence_key;
  punch.conn_type = request.conn_type;
  punch.token = request.token;
  punch.version = base::kVersion;
  punch.udp_port = udp_port;
  punch.force_relay = relay_only;
  punch.upnp_port = 0;
  punch.socket_addr_v6 = base::proto::Bytes(std::span<const std::uint8_t>(ipv6_addr));
  punch.switch_code = switch_code;
  punch.webrtc_sdp_offer = offer;

  // The attempts and the answers. With the relay forced and no WebRTC leg, any answer that
  // names a peer ends in a relay request: its first link (a new connection to the ID server,
  // secured like this one) is made while the ID server and the peer answer this request.
  RelayRequestInputs link_in;
  link_in.rendezvous_server = server;
  link_in.licence_key = request.licence_key;
  link_in.token = request.token;
  link_in.switch_code = switch_code;
  std::function<void()> make_relay_link;
  if (relay_only && !webrtc) {
    const auto executor = co_await asio::this_coro::executor;
    make_relay_link = [&relay_link, &link_in, &env, executor] {
      // The step owns what it uses: it may still be winding down after the run has ended.
      relay_link.start(
          executor, [in = link_in, own_env = env] { return open_relay_request_link(in, own_env); },
          [](FramedStream& unused) { unused.close(); }, *env.clock);
    };
  }
  PendingIce pending;
  if (webrtc) pending.session_key = webrtc->offer->session_key();
  auto outcome = co_await run_attempts(*stream, msg, label, server, request.peer_id, env, start,
                                       pending, make_relay_link);
  const bool ipv4 = stream->local_addr().address().is_v4();
  if (!outcome) {
    relay_link.abandon();
    stream->close();
    co_return std::unexpected(outcome.error());
  }
  if (outcome->relay) {
    relay_link.abandon();
    stream->close();
    auto relayed =
        co_await connect_peer_relay(request, std::move(*outcome->relay), ipv4, *lc, env, start);
    if (relayed) relayed->rendezvous_server = server;
    co_return relayed;
  }

  // 5: the WebRTC answer and the candidates that came before it.
  if (webrtc && outcome->punch && !outcome->punch->webrtc_answer.empty()) {
    if (auto applied = webrtc->offer->set_remote_answer(outcome->punch->webrtc_answer); !applied) {
      LOG_WARN(kTarget, "failed to set WebRTC answer: {}", applied.error().message());
      webrtc.reset();
    } else {
      for (const auto& candidate : pending.candidates) {
        if (auto added = webrtc->offer->add_remote_candidate(candidate); !added) {
          LOG_WARN(kTarget, "failed to add buffered WebRTC ICE candidate: {}",
                   added.error().message());
        }
      }
      pending.candidates.clear();
    }
  } else {
    webrtc.reset();
  }
  // With an answer applied the ID-server link carries the candidates both ways while the data
  // channel comes up: a relay-only answerer's TURN server lets nothing of ours in before it has
  // our relay address. The bridge owns the link from here and ends with the run.
  vqz_common::runtime::ChannelSender<std::monostate> bridge_stop;
  if (webrtc) {
    const auto executor = co_await asio::this_coro::executor;
    auto stop = vqz_common::runtime::make_unbounded_channel<std::monostate>(executor);
    bridge_stop = std::move(stop.sender);
    asio::co_spawn(
        executor,
        ice_candidate_bridge(std::move(*stream), webrtc->offer->remote_candidate_sink(),
                             request.peer_id, webrtc->offer->session_key(),
                             std::move(stop.receiver), webrtc->offer->take_local_candidates()),
        asio::detached);
  }
  // Else the ID-server link is done with. When a relay request follows at once, it closes the
  // link once its own request is out (a close costs about as much as sending a message); else
  // the link is closed here.
  if (*stream && (!relay_only || !outcome->punch || outcome->punch->peer.port() == 0 ||
                  outcome->punch->relay_server.empty())) {
    stream->close();
  }

  // 6: no peer.
  if (!outcome->punch || outcome->punch->peer.port() == 0) {
    co_return base::make_error(kNoRendezvousAnswer);
  }
  PunchAnswer answer = std::move(*outcome->punch);
  // The punch sockets towards the peer: UDP when the peer punches UDP too, IPv6 when it gave an
  // address. A socket that cannot be connected takes no part in the race.
  if (udp_socket &&
      (udp_port == 0 || !answer.is_udp || !connect_punch_socket(*udp_socket, answer.peer, "UDP"))) {
    udp_socket.reset();
  }
  if (ipv6_socket &&
      (answer.peer_v6.port() == 0 || !connect_punch_socket(*ipv6_socket, answer.peer_v6, "IPv6"))) {
    ipv6_socket.reset();
  }

  // 7: the punch report.
  const std::uint64_t punch_ms = elapsed_ms(*env.clock, start);
  LOG_INFO(kTarget, "{} ms used to {} punch hole, relay_server: {}, {}", punch_ms, label,
           answer.relay_server,
           answer.is_local ? std::string("is_local: true")
                           : "nat_type: " + std::to_string(answer.peer_nat_type));

  // 8: the direct-connect time-out.
  DirectTimeoutInputs timeout_in;
  timeout_in.is_local = answer.is_local;
  timeout_in.peer_nat_type = answer.peer_nat_type;
  timeout_in.relay_server_empty = answer.relay_server.empty();
  timeout_in.my_nat_type = my_nat;
  timeout_in.direct_failures =
      lc->read([](const SessionLoginConfig& c) { return c.direct_failures; });
  timeout_in.punch_ms = punch_ms;
  if (!timeout_in.is_local && timeout_in.peer_nat_type == 1 && !timeout_in.relay_server_empty &&
      timeout_in.my_nat_type == 0) {
    timeout_in.my_nat_type = co_await env.local_server->nat_type();
  }
  const std::uint64_t timeout_ms = direct_connect_timeout_ms(timeout_in);
  LOG_INFO(kTarget, "peer address: {}, timeout: {}", addr_text(answer.peer), timeout_ms);

  // 9-10: the race: the WebRTC candidate when an answer was applied (TCP is not punched beside
  // a WebRTC offer), else the TCP punch connect. With the relay forced only a WebRTC stream may
  // stay, so no TCP connect is tried: its stream would be dropped whatever it yields, and to an
  // address that swallows the connect it would hold the relay request back for the whole direct
  // time-out.
  start = env.clock->now();
  std::optional<FramedStream> peer_stream;
  std::string winner_label;
  bool direct = false;
  base::Error race_error;
  if (webrtc) {
    const std::uint64_t webrtc_ms = std::max(
        timeout_ms, relay_fallback_delay_ms(env.options->local_option("relay-fallback-delay")));
    auto connected = co_await webrtc->port->connect(std::move(webrtc->offer),
                                                    std::chrono::milliseconds(webrtc_ms));
    if (connected) {
      peer_stream = std::move(connected->stream);
      winner_label = connected->label.empty() ? "WebRTC" : connected->label;
      direct = winner_label == "WebRTC";
    } else {
      race_error = connected.error().context("WebRTC failed: ");
      LOG_WARN(kTarget, "{}", race_error.message());
    }
  } else if (!relay_only) {
    std::vector<Candidate> candidates;
    if (tcp_punch) {
      Candidate c;
      c.label = "TCP";
      c.start = [&env, target = addr_text(answer.peer), timeout_ms] {
        return env.connect().connect_tcp(target, timeout_ms);
      };
      candidates.push_back(std::move(c));
    }
    if (udp_socket) candidates.push_back(kcp_candidate("UDP", udp_socket, timeout_ms));
    if (ipv6_socket) candidates.push_back(kcp_candidate("IPv6", ipv6_socket, timeout_ms));
    auto won = co_await race_direct(std::move(candidates));
    if (won) {
      peer_stream = std::move(won->stream);
      winner_label = std::move(won->label);
      direct = true;
    } else {
      race_error = won.error();
    }
  }
  const bool race_direct_mark = direct;

  RelayRequestInputs relay_in;
  relay_in.proposed_relay = answer.relay_server;
  relay_in.peer_id = request.peer_id;
  relay_in.rendezvous_server = server;
  relay_in.secure = !answer.pk.empty();
  relay_in.conn_type = request.conn_type;
  relay_in.licence_key = request.licence_key;
  relay_in.token = request.token;
  relay_in.switch_code = switch_code;

  // 11: the relay decision: with the relay forced only a WebRTC stream stays, over TURN too
  // ("WebRTC+Relay"): every session here is relay-only, so that is the WebRTC stream it gets.
  if (!peer_stream || (relay_only && !is_webrtc_label(winner_label))) {
    if (peer_stream) peer_stream->close();
    peer_stream.reset();
    if (answer.relay_server.empty()) co_return base::make_error(kNoDirectConnection);
    auto relayed = co_await request_relay(relay_in, env, &relay_link, *stream ? &*stream : nullptr);
    if (*stream) stream->close();
    if (!relayed) {
      set_direct(*lc, false);
      co_return std::unexpected(relayed.error().context("Failed to connect via relay server: "));
    }
    LOG_INFO(kTarget, "{} used to establish {} connection",
             duration_text(elapsed_ms(*env.clock, start)), "Relay");
    peer_stream = std::move(*relayed);
    winner_label = "Relay";
    direct = false;
  } else {
    LOG_INFO(kTarget, "{} used to establish {} connection with {} punch",
             duration_text(elapsed_ms(*env.clock, start)), winner_label,
             punch_kind_of(winner_label));
  }

  // 12-13: the secure step, with the relay behind a WebRTC stream whose handshake fails.
  auto pk = co_await env.security->handshake(request.peer_id, answer.pk, request.licence_key,
                                             *peer_stream);
  if (!pk && is_webrtc_label(winner_label) && !answer.relay_server.empty()) {
    const std::string webrtc_error = pk.error().message();
    LOG_WARN(kTarget, "WebRTC secure handshake failed ({}), falling back to relay", webrtc_error);
    peer_stream->close();
    auto relayed = co_await request_relay(relay_in, env);
    if (!relayed) {
      set_direct(*lc, race_direct_mark);
      co_return base::make_error("WebRTC secure failed (" + webrtc_error +
                                 "); relay fallback also failed: " + relayed.error().message());
    }
    peer_stream = std::move(*relayed);
    winner_label = "Relay";
    direct = false;
    pk = co_await env.security->handshake(request.peer_id, answer.pk, request.licence_key,
                                          *peer_stream);
  }
  set_direct(*lc, direct);
  if (!pk) {
    peer_stream->close();
    co_return std::unexpected(pk.error());
  }
  if (is_webrtc_label(winner_label)) {
    if (auto after = co_await request.webrtc->port->after_handshake(*peer_stream); !after) {
      LOG_WARN(kTarget, "WebRTC stream after the handshake: {}", after.error().message());
    }
  }
  LOG_DEBUG(kTarget, "{} punch secure_connection ok", punch_kind_of(winner_label));
  ConnectResult result;
  result.stream = std::move(*peer_stream);
  result.direct = direct;
  result.peer_pk = std::move(*pk);
  result.label = winner_label;
  result.punch_ms = punch_ms;
  result.peer_nat_type = answer.peer_nat_type;
  result.rendezvous_server = server;
  co_return result;
}

}  // namespace

asio::awaitable<base::Result<ConnectResult>> client_connect(ConnectRequest request,
                                                            SharedLoginConfig lc, ConnectEnv env) {
  if (!lc) lc = std::make_shared<LoginConfigCell>();
  HeadStart<FramedStream> relay_link;
  auto result = co_await connect_run(std::move(request), std::move(lc), env, relay_link);
  // A link made ahead that no relay request took (the run ended before it) is not kept.
  relay_link.abandon();
  co_return result;
}

}  // namespace libquorvane::client
