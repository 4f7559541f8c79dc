#include "src/rendezvous_mediator/rendezvous_mediator.h"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "libs/base/build_info.h"
#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/config/machine_id.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/rate_limit.h"
#include "libs/vqz_common/transport/socket_addr.h"
#include "libs/vqz_common/webrtc/endpoint.h"
#include "libs/vqz_common/webrtc/webrtc_setup.h"
#include "src/common/udp_punch.h"
#include "src/kcp_stream/kcp_stream.h"
#include "src/rendezvous_mediator/ice_candidate.h"
#include "src/rendezvous_mediator/mediator_state.h"
#include "src/rendezvous_mediator/rendezvous_address.h"
#include "src/rendezvous_mediator/rendezvous_latency.h"
#include "src/rendezvous_mediator/webrtc_answer.h"

namespace libquorvane::rendezvous_mediator {
namespace {

constexpr const char* kTarget = "libquorvane::rendezvous_mediator";
namespace cfg = vqz_common::config;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Returns once the common stop flag is set, looking every `ms`.
asio::awaitable<void> watch_stop(const MediatorState& state, std::uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!state.should_stop()) {
    timer.expires_after(std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// `op`, or nothing when the stop flag is set first (the operation is then cancelled). Runs on
// the mediator's strand.
template <class T>
asio::awaitable<std::optional<T>> unless_stopped(const MediatorState& state, asio::awaitable<T> op,
                                                 std::uint64_t ms) {
  if (state.should_stop()) co_return std::nullopt;
  auto outcome = co_await (std::move(op) || watch_stop(state, ms));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

asio::awaitable<base::Result<void>> send_message(FramedStream& stream,
                                                 const vqz::RendezvousMessage& msg,
                                                 std::uint64_t timeout_ms) {
  auto bytes = base::proto::rendezvous_message_write_to_bytes(msg);
  if (!bytes) co_return std::unexpected(bytes.error());
  co_return co_await vqz_common::transport::timeout_future(
      timeout_ms, stream.send(std::span<const std::uint8_t>(*bytes)));
}

struct Link {
  FramedStream stream;
  // Whether the signed key exchange secured it (not so over WebSocket or with a server that
  // started none).
  bool secured = false;
};

asio::awaitable<base::Result<Link>> open_link(const std::string& target,
                                              const MediatorSettings& settings) {
  if (!settings.stream_threads) co_return base::make_error(kNoStreamThreadsError);
  auto stream = co_await settings.connector->connect_tcp(target, settings.timeout_ms);
  if (!stream) co_return std::unexpected(stream.error());
  common::limit_rendezvous_frames(*stream);
  const std::string key = co_await common::get_rendezvous_server_key(true);
  if (auto secured = co_await common::secure_rendezvous_stream(
          *stream, key, *settings.stream_threads, settings.timeout_ms);
      !secured) {
    co_return std::unexpected(secured.error());
  }
  const bool secured = stream->encryption() != nullptr;
  co_return Link{std::move(*stream), secured};
}

bool is_ipv4_or_name(const std::string& target) {
  auto parts = vqz_common::transport::split_target_host_port(target);
  const std::string host = parts ? parts->first : target;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  return ec || address.is_v4();
}

std::int64_t unix_ms(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch())
      .count();
}

// What every request task gets: copies, so that it may outlive the session.
struct RequestContext {
  std::string address;
  std::string target;
  bool secured_link = false;
  std::shared_ptr<MediatorRequests> requests;
  MediatorSettings settings;
};

// The KCP road of a punch, the accepting half of kcp_session_client: the UDP socket connected to
// the peer, both NATs opened by the punch handshake (waiting for the peer's first data), the
// conversation accepted on it and handed to the stream acceptance with the key exchange.
asio::awaitable<void> kcp_session_server(const RequestContext& ctx, udp::endpoint peer,
                                         std::optional<vqz::ControlPermissions> permissions) {
  auto socket = std::make_shared<udp::socket>(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket->open(peer.protocol(), ec);
  if (!ec) socket->bind(udp::endpoint(peer.protocol(), 0), ec);
  if (!ec) socket->connect(peer, ec);
  if (ec) {
    LOG_WARN(kTarget, "UDP punch to {} failed: {}", peer.address().to_string(), ec.message());
    co_return;
  }
  auto punched = co_await common::udp_punch_handshake(socket, true);
  if (!punched) {
    LOG_DEBUG(kTarget, "UDP punch to {} failed: {}", peer.address().to_string(),
              punched.error().message());
    co_return;
  }
  kcp_stream::KcpStreamSetup setup;
  setup.role = kcp_stream::KcpRole::kAccept;
  setup.first_datagram = std::move(*punched);
  auto stream = co_await kcp_stream::make_kcp_framed_stream(socket, peer, std::move(setup));
  if (!stream) {
    LOG_WARN(kTarget, "KCP stream with {} failed: {}", peer.address().to_string(),
             stream.error().message());
    co_return;
  }
  auto done = co_await ctx.requests->peer_stream(std::move(permissions), std::move(*stream),
                                                 tcp::endpoint(peer.address(), peer.port()), true);
  if (!done) {
    LOG_WARN(kTarget, "Connection over KCP from {} ended: {}", peer.address().to_string(),
             done.error().message());
  }
}

// The answering side of a WebRTC offer, from its set-up until its task has been started.
struct PreparedAnswer {
  vqz_common::webrtc::WebRtcStream stream;
  std::string endpoint;
};

// Sets up the answering stream for `offer`, counting it as one answer in flight; nothing when
// the offer is declined or the set-up failed (the count is then back where it was).
asio::awaitable<std::optional<PreparedAnswer>> prepare_webrtc_answer(const RequestContext& ctx,
                                                                     const std::string& offer) {
  // The answer and the candidates after it name this device's DTLS certificate: they go only
  // over a link the key exchange secured.
  if (!ctx.secured_link) {
    LOG_WARN(kTarget, "declined a WebRTC offer: the link to the ID server is not secured");
    co_return std::nullopt;
  }
  auto all = vqz_common::webrtc::endpoint_allows_all_candidates(offer);
  if (!all) {
    LOG_WARN(kTarget, "declined a WebRTC offer: {}", all.error().message());
    co_return std::nullopt;
  }
  std::size_t seen = 0;
  if (!answers_in_flight().try_add(seen)) {
    static vqz_common::runtime::RateLimitGate gate{std::chrono::seconds(60)};
    if (auto [opened, repeats] = interval_elapsed(gate); opened) {
      if (repeats > 1) {
        LOG_WARN(kTarget, "declined a WebRTC offer: {} answerers already in flight (x{})", seen,
                 repeats);
      } else {
        LOG_WARN(kTarget, "declined a WebRTC offer: {} answerers already in flight", seen);
      }
    }
    co_return std::nullopt;
  }
  auto stream =
      co_await vqz_common::webrtc::webrtc_setup_handoff(offer, kWebRtcAnswerTimeoutMs, !*all);
  if (!stream) {
    answers_in_flight().remove();
    LOG_WARN(kTarget, "WebRTC answer failed: {}", stream.error().message());
    co_return std::nullopt;
  }
  std::string endpoint = stream->local_endpoint ? *stream->local_endpoint : std::string();
  co_return PreparedAnswer{std::move(*stream), std::move(endpoint)};
}

asio::awaitable<void> queue_local_candidates(std::shared_ptr<IceCandidateQueue> queue,
                                             vqz_common::webrtc::WebRtcStream stream) {
  while (auto text = co_await vqz_common::webrtc::next_local_candidate(stream)) {
    queue->push(std::move(*text));
  }
  queue->close();
}

// Takes the local candidates of the answer as the stack finds them and sends them to the peer
// through the ID server.
asio::awaitable<void> send_answer_candidates(RequestContext ctx,
                                             vqz_common::webrtc::WebRtcStream stream,
                                             std::vector<std::uint8_t> socket_addr) {
  const auto executor = co_await asio::this_coro::executor;
  auto queue = std::make_shared<IceCandidateQueue>(executor);
  asio::co_spawn(executor, queue_local_candidates(queue, stream), asio::detached);
  co_await send_ice_candidates(stream.session_key, ctx.address, std::move(socket_addr), queue,
                               ctx.settings.timeout_ms, *ctx.settings.connector,
                               *ctx.settings.stream_threads);
}

// Registers the answer's candidate route and starts its task, its candidate forwarding and
// the sending of its local candidates.
asio::awaitable<void> start_webrtc_answer(const RequestContext& ctx, PreparedAnswer answer,
                                          const vqz::PunchHole& punch, tcp::endpoint peer) {
  const auto executor = co_await asio::this_coro::executor;
  auto route = make_candidate_route(executor);
  const std::string key = answer.stream.session_key;
  co_await candidate_routes().insert(key, route);
  asio::co_spawn(executor, forward_route_candidates(route, answer.stream), asio::detached);
  asio::co_spawn(executor,
                 send_answer_candidates(
                     ctx, answer.stream,
                     std::vector<std::uint8_t>(punch.socket_addr.begin(), punch.socket_addr.end())),
                 asio::detached);
  std::optional<vqz::ControlPermissions> permissions;
  if (punch.control_permissions) {
    permissions = admitted_control_permissions(*punch.control_permissions, ctx.secured_link);
  }
  auto requests = ctx.requests;
  WebRtcAnswerTask task;
  task.stream = std::move(answer.stream);
  task.session_key = key;
  task.route = std::move(route);
  task.peer = peer;
  task.accept = [requests, permissions](FramedStream stream,
                                        tcp::endpoint from) -> asio::awaitable<base::Result<void>> {
    co_return co_await requests->peer_stream(permissions, std::move(stream), from, true);
  };
  asio::co_spawn(executor, webrtc_server_connection(std::move(task)), asio::detached);
}

asio::awaitable<void> handle_punch_hole(RequestContext ctx, vqz::PunchHole punch) {
  const auto peer = vqz_common::transport::unmangle_socket_addr(
      std::span<const std::uint8_t>(punch.socket_addr.data(), punch.socket_addr.size()));
  LOG_INFO(kTarget, "Punch hole requested for {}", peer.address().to_string());
  std::optional<PreparedAnswer> answer;
  if (!punch.webrtc_sdp_offer.empty()) {
    answer = co_await prepare_webrtc_answer(ctx, punch.webrtc_sdp_offer);
  }
  vqz::RendezvousMessage reply;
  auto& sent = reply.mut_punch_hole_sent();
  sent.socket_addr = punch.socket_addr;
  sent.id = cfg::get_id();
  sent.relay_server = punch.relay_server;
  sent.nat_type = static_cast<vqz::NatType>(cfg::get_nat_type());
  sent.version = base::kVersion;
  auto link = co_await open_link(ctx.target, ctx.settings);
  if (link && answer) {
    if (link->secured) {
      sent.webrtc_sdp_answer = answer->endpoint;
    } else {
      LOG_WARN(kTarget, "WebRTC answer withheld: the link to the ID server is not secured");
      asio::co_spawn(co_await asio::this_coro::executor,
                     answerer_close_task(answer->stream.peer_connection, &answers_in_flight()),
                     asio::detached);
      answer.reset();
    }
  }
  base::Result<void> answered;
  if (link) {
    answered = co_await send_message(link->stream, reply, ctx.settings.timeout_ms);
  } else {
    answered = std::unexpected(link.error());
  }
  if (!answered) {
    LOG_WARN(kTarget, "Failed to answer the punch hole request: {}", answered.error().message());
    if (answer) {
      asio::co_spawn(co_await asio::this_coro::executor,
                     answerer_close_task(answer->stream.peer_connection, &answers_in_flight()),
                     asio::detached);
    }
    co_return;
  }
  if (answer) co_await start_webrtc_answer(ctx, std::move(*answer), punch, peer);
  if (cfg::get_option_normalized("enable-udp-punch") == "N") co_return;
  if (punch.udp_port <= 0 || punch.udp_port > 65535 || peer.address().is_unspecified()) co_return;
  std::optional<vqz::ControlPermissions> permissions;
  if (punch.control_permissions) {
    permissions = admitted_control_permissions(*punch.control_permissions, ctx.secured_link);
  }
  co_await kcp_session_server(
      ctx, udp::endpoint(peer.address(), static_cast<std::uint16_t>(punch.udp_port)),
      std::move(permissions));
}

asio::awaitable<void> handle_request_relay(RequestContext ctx, vqz::RequestRelay relay) {
  RelayRequest request;
  request.socket_addr.assign(relay.socket_addr.data(),
                             relay.socket_addr.data() + relay.socket_addr.size());
  request.relay_server = relay.relay_server;
  request.uuid = relay.uuid;
  request.secure = relay.secure;
  request.initiate = false;
  if (relay.control_permissions) {
    request.control_permissions =
        admitted_control_permissions(*relay.control_permissions, ctx.secured_link);
  }
  if (relay.controlled_context) request.controlled_context = *relay.controlled_context;
  RendezvousServerInfo info{ctx.target, is_ipv4_or_name(ctx.target)};
  auto done = co_await ctx.requests->relay(std::move(request), std::move(info));
  if (!done) LOG_WARN(kTarget, "Relay request failed: {}", done.error().message());
}

asio::awaitable<void> handle_fetch_local_addr(RequestContext ctx, vqz::FetchLocalAddr fetch) {
  // The local address is that of the answering link, which goes the way the peer's would.
  auto link = co_await open_link(ctx.target, ctx.settings);
  if (!link) {
    LOG_WARN(kTarget, "Failed to answer the local address request: {}", link.error().message());
    co_return;
  }
  vqz::RendezvousMessage reply;
  auto& local = reply.mut_local_addr();
  local.socket_addr = fetch.socket_addr;
  local.local_addr = base::proto::Bytes(std::span<const std::uint8_t>(
      vqz_common::transport::mangle_socket_addr(link->stream.local_addr(), *ctx.settings.clock)));
  local.relay_server = fetch.relay_server;
  local.id = cfg::get_id();
  local.version = base::kVersion;
  if (auto sent = co_await send_message(link->stream, reply, ctx.settings.timeout_ms); !sent) {
    LOG_WARN(kTarget, "Failed to answer the local address request: {}", sent.error().message());
  }
}

class Session {
 public:
  Session(std::string address, std::shared_ptr<MediatorRequests> requests, MediatorState& state,
          MediatorSettings settings)
      : state_(state),
        address_(std::move(address)),
        target_(parse_rendezvous_address(address_)),
        requests_(std::move(requests)),
        settings_(settings),
        clock_(*settings.clock),
        keep_alive_ms_(settings.keep_alive_ms),
        dropped_gate_(std::chrono::seconds(60), *settings.clock),
        busy_gate_(std::chrono::seconds(60), *settings.clock) {
    latency_.server = address_;
  }

  asio::awaitable<base::Result<void>> run() {
    const auto executor = co_await asio::this_coro::executor;
    work_executor_ = executor;
    if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
      work_executor_ = strand->get_inner_executor();
    }
    if (cfg::get_id().empty()) co_return base::make_error(kNoIdError);
    auto link =
        co_await unless_stopped(state_, open_link(target_, settings_), settings_.stop_check_ms);
    if (!link) co_return base::Result<void>{};
    if (!*link) co_return std::unexpected(link->error());
    stream_ = std::move((*link)->stream);
    secured_ = (*link)->secured;
    want_pk_ = !key_confirmed_here() && state_.uuid_mismatch_server() != address_;
    next_keep_alive_ = clock_.now();

    for (;;) {
      if (state_.should_stop()) co_return base::Result<void>{};
      const auto now = clock_.now();
      if (pending_ && now - sent_at_ >= std::chrono::milliseconds(latency_.request_timeout_ms)) {
        ++latency_.failures;
        LOG_WARN(kTarget, "No answer from the ID server {} ({} in a row)", address_,
                 latency_.failures);
        if (latency_.failures >= kMaxUnanswered) co_return base::make_error(kNoAnswerError);
        latency_.request_timeout_ms =
            std::min<std::uint64_t>(latency_.request_timeout_ms * 2, kMaxRequestTimeoutMs);
        if (auto sent = co_await send_registration(); !sent) co_return sent;
      } else if (!pending_ && now >= next_keep_alive_) {
        if (auto sent = co_await send_registration(); !sent) co_return sent;
      }
      auto frame = co_await stream_.recv_timeout(settings_.stop_check_ms);
      if (!frame) co_return std::unexpected(frame.error());
      if (!*frame) {
        auto* tcp_stream = stream_.get_if<vqz_common::transport::TcpFramedStream>();
        if (tcp_stream && tcp_stream->connection().finished()) {
          co_return base::make_error(kClosedError);
        }
        continue;
      }
      auto msg = base::proto::rendezvous_message_parse(**frame);
      if (!msg) {
        drop(msg.error().message());
        continue;
      }
      if (auto handled = co_await handle(*msg); !handled) co_return handled;
    }
  }

 private:
  bool key_confirmed_here() const {
    return cfg::get_key_confirmed() && cfg::get_host_key_confirmed(address_);
  }

  void drop(std::string_view why) {
    if (auto [opened, repeats] = interval_elapsed(dropped_gate_); opened) {
      LOG_WARN(kTarget, "Dropped a frame from the ID server {} ({} since the last report): {}",
               address_, repeats, why);
    }
  }

  asio::awaitable<base::Result<void>> send_registration() {
    vqz::RendezvousMessage msg;
    const auto now = clock_.now();
    if (want_pk_) {
      auto& pk = msg.mut_register_pk();
      pk.id = cfg::get_id();
      pk.uuid = base::proto::Bytes(std::span<const std::uint8_t>(cfg::get_uuid()));
      auto pair = cfg::get_key_pair();
      pk.pk = base::proto::Bytes(std::span<const std::uint8_t>(pair.public_key));
      sodium_memzero(pair.secret_key.data(), pair.secret_key.size());
      state_.set_time_stamp(now);
    } else {
      auto& peer = msg.mut_register_peer();
      peer.id = cfg::get_id();
      peer.serial = cfg::get_serial();
    }
    pending_ = true;
    sent_at_ = now;
    latency_.send_time = now;
    next_keep_alive_ = now + std::chrono::milliseconds(keep_alive_ms_);
    co_return co_await send_message(stream_, msg, settings_.timeout_ms);
  }

  void answered() {
    pending_ = false;
    record_server_answer(latency_, clock_);
    if (settings_.online_times) settings_.online_times->note(address_, unix_ms(clock_));
  }

  asio::awaitable<base::Result<void>> handle(const vqz::RendezvousMessage& msg) {
    using Case = vqz::RendezvousMessage::UnionCase;
    switch (msg.union_case()) {
      case Case::kRegisterPeerResponse: {
        answered();
        if (msg.register_peer_response().request_pk) {
          if (state_.uuid_mismatch_server() == address_) {
            LOG_DEBUG(kTarget, "Not registering the key again with {} after a UUID mismatch",
                      address_);
          } else if (state_.time_stamp_older_than(kRegisterPkInterval, clock_.now())) {
            want_pk_ = true;
            co_return co_await send_registration();
          }
        } else {
          state_.set_connection_error("");
        }
        break;
      }
      case Case::kRegisterPkResponse:
        answered();
        on_register_pk_response(msg.register_pk_response());
        break;
      case Case::kPunchHole:
        spawn_request(handle_punch_hole(context(), msg.punch_hole()), "punch hole");
        break;
      case Case::kRequestRelay:
        spawn_request(handle_request_relay(context(), msg.request_relay()), "relay");
        break;
      case Case::kFetchLocalAddr:
        spawn_request(handle_fetch_local_addr(context(), msg.fetch_local_addr()), "local address");
        break;
      case Case::kIceCandidate: {
        const auto& ice = msg.ice_candidate();
        const bool queued = co_await candidate_routes().forward(ice.session_key, ice.candidate);
        if (!queued) {
          LOG_DEBUG(kTarget, "WebRTC ICE candidate without a pending answer dropped");
        }
        break;
      }
      case Case::kKeyExchange:
        drop("a key exchange after the link was set up");
        break;
      default:
        LOG_DEBUG(kTarget, "Ignoring member {} from the ID server {}",
                  static_cast<std::uint32_t>(msg.union_case()), address_);
        break;
    }
    co_return base::Result<void>{};
  }

  void on_register_pk_response(const vqz::RegisterPkResponse& response) {
    using R = vqz::RegisterPkResponse_Result;
    if (response.keep_alive > 0) {
      const auto secs = std::clamp(response.keep_alive, kMinKeepAliveSecs, kMaxKeepAliveSecs);
      keep_alive_ms_ = static_cast<std::uint64_t>(secs) * 1000;
      next_keep_alive_ = sent_at_ + std::chrono::milliseconds(keep_alive_ms_);
    }
    switch (response.result) {
      case R::OK:
        want_pk_ = false;
        cfg::set_key_confirmed(true);
        cfg::set_host_key_confirmed(address_, true);
        state_.set_deployment_required(false);
        state_.set_connection_error("");
        LOG_INFO(kTarget, "Key registered with the ID server {}", address_);
        break;
      case R::NOT_DEPLOYED:
        state_.set_deployment_required(true);
        state_.set_connection_error(kNotDeployedText);
        LOG_WARN(kTarget, "The ID server {} requires this device to be deployed first", address_);
        break;
      case R::UUID_MISMATCH:
        want_pk_ = false;
        state_.set_uuid_mismatch_server(address_);
        LOG_ERROR(kTarget, "The ID server {} holds this ID for another device (UUID_MISMATCH)",
                  address_);
        break;
      default:
        LOG_WARN(kTarget, "The ID server {} refused the key registration: {}", address_,
                 vqz::enum_name(response.result));
        break;
    }
  }

  RequestContext context() const {
    return RequestContext{address_, target_, secured_, requests_, settings_};
  }

  void spawn_request(asio::awaitable<void> task, std::string_view kind) {
    if (*tasks_ >= settings_.max_request_tasks) {
      if (auto [opened, repeats] = interval_elapsed(busy_gate_); opened) {
        LOG_WARN(kTarget,
                 "Too many requests from the ID server {} at once: dropped a {} request "
                 "({} since the last report)",
                 address_, kind, repeats);
      }
      return;
    }
    ++*tasks_;
    asio::co_spawn(work_executor_, std::move(task),
                   [tasks = tasks_, kind = std::string(kind)](std::exception_ptr failure) {
                     --*tasks;
                     if (!failure) return;
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       LOG_ERROR(kTarget, "The {} request failed: {}", kind, e.what());
                     }
                   });
  }

  MediatorState& state_;
  std::string address_;
  std::string target_;
  std::shared_ptr<MediatorRequests> requests_;
  MediatorSettings settings_;
  const base::Clock& clock_;
  asio::any_io_executor work_executor_;
  FramedStream stream_;
  bool secured_ = false;
  ServerLatency latency_;
  std::uint64_t keep_alive_ms_;
  bool want_pk_ = false;
  bool pending_ = false;
  Clock::time_point sent_at_{};
  Clock::time_point next_keep_alive_{};
  std::shared_ptr<std::atomic<std::size_t>> tasks_ = std::make_shared<std::atomic<std::size_t>>(0);
  vqz_common::runtime::RateLimitGate dropped_gate_;
  vqz_common::runtime::RateLimitGate busy_gate_;
};

}  // namespace

std::optional<bool> control_permission_slot(const vqz::ControlPermissions& permissions,
                                            unsigned slot) {
  if (slot >= 32) return std::nullopt;
  switch ((permissions.permissions >> (2 * slot)) & 3) {
    case 1:
      return false;
    case 2:
      return true;
    default:
      return std::nullopt;
  }
}

vqz::ControlPermissions admitted_control_permissions(const vqz::ControlPermissions& permissions,
                                                     bool secured_link) {
  vqz::ControlPermissions admitted = permissions;
  if (secured_link) return admitted;
  for (unsigned slot = 0; slot < 32; ++slot) {
    if (control_permission_slot(permissions, slot) == true) {
      admitted.permissions &= ~(std::uint64_t{3} << (2 * slot));
    }
  }
  return admitted;
}

asio::awaitable<base::Result<void>> rendezvous_mediator_session(
    std::string address, std::shared_ptr<MediatorRequests> requests, MediatorState& state,
    MediatorSettings settings) {
  Session session(std::move(address), std::move(requests), state, settings);
  co_return co_await session.run();
}

asio::awaitable<void> rendezvous_mediator_run(std::string address,
                                              MinCycleDurationHandle min_cycle_duration,
                                              std::shared_ptr<MediatorRequests> requests,
                                              MediatorState& state, MediatorSettings settings) {
  const auto executor = co_await asio::this_coro::executor;
  base::Result<void> result;
  try {
    // The session races its waits against the stop flag: keep its halves on one strand.
    result = co_await asio::co_spawn(
        asio::make_strand(executor),
        rendezvous_mediator_session(address, std::move(requests), state, settings),
        asio::use_awaitable);
  } catch (const std::exception& e) {
    result = base::make_error(e.what());
  }
  if (result) co_return;
  const std::string text = kMediatorErrorPrefix + result.error().message();
  if (text.find("10054") != std::string::npos || text.find("11001") != std::string::npos) {
    if (min_cycle_duration) min_cycle_duration->set(kShortCycleDurationMs);
  }
  LOG_ERROR(kTarget, "{}", text);
  state.set_connection_error(result.error().message());
  state.set_stop(true);
}

}  // namespace libquorvane::rendezvous_mediator
