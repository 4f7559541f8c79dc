#include "src/server/connection/logon_response.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "libs/base/platform/linux/display_server.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "libs/vqz_common/transport/websocket_stream.h"
#include "libs/vqz_common/webrtc/webrtc_transport.h"
#include "src/auth_2fa/telegram_bot.h"
#include "src/auth_2fa/totp.h"
#include "src/port_forward_mux/flow_control.h"
#include "src/server/connection/audit.h"
#include "src/server/connection/authed_conn.h"
#include "src/server/connection/connection.h"
#include "src/server/connection/logon_services.h"
#include "src/server/connection/main_loop.h"
#include "src/server/connection/password_check.h"
#include "src/server/connection/peer_info.h"
#include "src/server/connection/peer_version.h"
#include "src/server/connection/permissions.h"
#include "src/server/connection/port_forward.h"
#include "src/server/connection/session_options.h"
#include "src/server/connection/trusted_device_check.h"
#include "src/server/interfaces/not_built.h"
#include "src/server/login_failure_check/login_failure_check.h"

namespace libquorvane::server::connection {

namespace asio = boost::asio;
namespace lfc = login_failure_check;
using vqz_common::transport::FramedStream;
using vqz_common::transport::TcpFramedStream;

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::optional<bool> RegistryTerminalServiceOwners::belongs_to_user_session(
    std::string_view service_id) {
  return terminals_ ? terminals_->belongs_to_user_session(service_id) : std::nullopt;
}

bool RegistryTerminalServiceOwners::made_by_another_peer(std::string_view service_id,
                                                         std::string_view peer_id) {
  return terminals_ && terminals_->made_by_another_peer(service_id, peer_id);
}

LogonEnvironment standard_logon_environment(std::shared_ptr<interfaces::LogonHost> host,
                                            std::shared_ptr<interfaces::SessionTeardown> teardown,
                                            lfc::LoginFailurePolicy& failures) {
  LogonEnvironment env;
  env.host = std::move(host);
  env.teardown = std::move(teardown);
  env.failures = &failures;
  env.trusted_devices_enabled = [] { return is_trusted_devices_enabled(); };
  env.notify_2fa_code = [](const asio::any_io_executor& executor, const std::string& record,
                           std::string ip, std::shared_ptr<std::atomic<bool>> in_flight) {
    auth_2fa::NotifyContext context;
    context.in_flight = std::move(in_flight);
    auth_2fa::notify_2fa_code(executor, auth_2fa::load_2fa_secret(record), std::move(ip),
                              std::move(context));
  };
  env.connect_forward_target =
      [](std::string address,
         std::chrono::milliseconds deadline) -> asio::awaitable<base::Result<FramedStream>> {
    vqz_common::transport::Connector connector;
    co_return co_await connector.tcp_connect_direct(std::move(address), std::nullopt,
                                                    static_cast<std::uint64_t>(deadline.count()));
  };
  env.update_options = [](Connection& conn, vqz::OptionMessage options) -> asio::awaitable<void> {
    co_await update_options(conn, options);
  };
  env.start_services = [](Connection& conn, bool sub_service) -> asio::awaitable<void> {
    co_await start_services(conn, sub_service);
  };
  return env;
}

std::uint8_t authorized_type_of(const Connection& conn) {
  if (conn.is_file_transfer) return raii::kTypeFileTransfer;
  if (conn.port_forward_stream || conn.port_forward_mux) return raii::kTypePortForward;
  if (conn.is_view_camera) return raii::kTypeViewCamera;
  if (conn.is_terminal) return raii::kTypeTerminal;
  return raii::kTypeRemoteDesktop;
}

bool legacy_remote_flag(std::uint8_t conn_type, std::string_view version,
                        std::string_view platform) {
  return conn_type == raii::kTypeRemoteDesktop && peer_version_at_least(version, "1.3.9") &&
         platform == "Windows";
}

std::string sanitize_label(std::string_view text, std::size_t n) {
  std::vector<char32_t> kept;
  for (std::size_t i = 0; i < text.size() && kept.size() < n;) {
    const auto [c, length, valid, cut_short] = base::utf8_char_at(text, i);
    i += length;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    kept.push_back(c);
  }
  std::size_t begin = 0;
  std::size_t end = kept.size();
  while (begin < end && is_white_space(kept[begin])) ++begin;
  while (end > begin && is_white_space(kept[end - 1])) --end;
  std::string out;
  for (std::size_t k = begin; k < end; ++k) base::utf8_append(out, kept[k]);
  return out;
}

// The login handling stored the request already normalised ("RDP" with port 0 as
// localhost:3389) and set the RDP flag; normalising it again finds no "RDP", which must not clear
// the flag.
void keep_rdp_flag(Connection& conn, const PortForwardTarget& target) {
  conn.login.port_forward_is_rdp = conn.login.port_forward_is_rdp || target.is_rdp;
}

bool start_port_forward_mux(Connection& conn, vqz::PortForward pf) {
  const PortForwardTarget target = port_forward_target(pf);
  conn.port_forward = target.address;
  keep_rdp_flag(conn, target);
  // A previous record of the connection goes first.
  conn.port_forward_mux.reset();
  if (!conn.deps.port_forward_muxes || !conn.subscriber.main) return false;
  interfaces::PortForwardMuxStart start;
  start.authorized_target = target.address;
  start.outgoing = conn.subscriber.main;
  // Read at every open: the control permissions, then the option.
  start.tunnel_allowed = [&conn] {
    return permission_with_option(conn.control_permissions, "enable-tunnel",
                                  conn.option("enable-tunnel"));
  };
  start.normalize = [](const std::string& host, std::int32_t port) {
    vqz::PortForward requested;
    requested.host = host;
    requested.port = port;
    PortForwardTarget normalized = port_forward_target(requested);
    return interfaces::NormalizedTarget{std::move(normalized.address), normalized.is_rdp};
  };
  start.connection_executor = conn.executor;
  conn.port_forward_mux = conn.deps.port_forward_muxes->create(std::move(start));
  if (!conn.port_forward_mux) return false;
  bound_multiplexed_forward_frames(conn.stream);
  return true;
}

static_assert(kMultiplexedForwardMessage == ::libquorvane::port_forward_mux::MUX_MAX_FRAME_LENGTH);

void bound_multiplexed_forward_frames(FramedStream& stream) {
  // No frame of a multiplexed session is larger than a chunk of channel data with its framing.
  if (auto* tcp = stream.get_if<TcpFramedStream>()) {
    tcp->connection().set_max_payload_length(kMultiplexedForwardMessage);
  }
  if (auto* webrtc = stream.get_if<vqz_common::webrtc::WebRtcTransport>()) {
    webrtc->set_max_message_size(kMultiplexedForwardMessage);
  }
}

void lift_frame_limit(FramedStream& stream) {
  if (!stream) return;
  if (auto* tcp = stream.get_if<TcpFramedStream>()) {
    tcp->connection().set_max_payload_length(kLoggedInCodecFrame);
  }
  // WebSocket reads are bounded by message only: the frame limit of 16 MiB has no setting of its
  // own there. An answering WebRTC stream took handshake-sized messages only until now.
  if (auto* ws = stream.get_if<vqz_common::transport::WebSocketStream>()) {
    ws->set_max_message_size(kLoggedInWebSocketMessage);
  }
  if (auto* webrtc = stream.get_if<vqz_common::webrtc::WebRtcTransport>()) {
    webrtc->set_max_message_size(kLoggedInWebRtcMessage);
  }
}

asio::awaitable<bool> send_logon_response(Connection& conn) {
  if (!conn.deps.logon) {
    // A composition fault, not the peer's: the connection ends rather than logging on half-built.
    LOG_ERROR(kTarget, "logon without its environment");
    co_return false;
  }
  const LogonEnvironment& env = *conn.deps.logon;
  // 1. Once authorised, a logon sends nothing.
  if (conn.authorized) co_return true;
  if (!conn.login_request) {
    LOG_WARN(kTarget, "logon without a login request");
    co_return false;
  }
  const vqz::LoginRequest request = *conn.login_request;
  const SessionKey key = session_key(request);

  // 2. A second factor still owed.
  if (conn.totp) {
    // A session that passed the code within the last 30 s skips it; the connection then records
    // the second factor as passed, as its audit reports.
    if (!is_recent_session(conn, true)) {
      env.notify_2fa_code(conn.executor, *conn.totp, conn.ip, conn.login.code_notice_in_flight);
      conn.login.awaiting_second_factor = true;
      co_await send_message(
          conn, trusted_login_error_message(kTwoFactorRequired, env.trusted_devices_enabled()));
      co_return true;
    }
  }
  conn.login.awaiting_second_factor = false;

  // 3. The owner of a persistent terminal service.
  TerminalOwnerLogin owner{.is_terminal = conn.is_terminal,
                           .service_id = request.has_terminal()
                                             ? std::string_view(request.terminal().service_id)
                                             : std::string_view(),
                           .ip = conn.ip,
                           .conn_id = conn.id,
                           .user_token_set = &conn.login.terminal_user_token,
                           .send_login_error = [&conn](std::string text) -> asio::awaitable<void> {
                             co_await send_login_error(conn, text);
                           },
                           .peer_id = request.my_id};
  RegistryTerminalServiceOwners connection_owners(conn.deps.terminal_services);
  TerminalServiceOwners& owners = env.terminal_owners ? *env.terminal_owners : connection_owners;
  if (!co_await check_terminal_service_owner(owner, owners, conn.time())) {
    co_return false;
  }

  // 4. A logged-in peer may send frames as large as its transport carries.
  lift_frame_limit(conn.stream);

  // 5. The target of a port forward.
  if (request.has_port_forward() && request.port_forward().multiplex && !conn.port_forward_stream) {
    if (!start_port_forward_mux(conn, request.port_forward())) {
      // This host makes no multiplexed forward; a peer that asks anyway is refused.
      interfaces::log_not_built_once("the multiplexed port forward");
      co_await send_login_error(conn, "Multiplexed port forwarding is not supported");
      co_return false;
    }
  } else if (request.has_port_forward() && !conn.port_forward_stream) {
    vqz::PortForward pf = request.port_forward();
    PortForwardTarget target = port_forward_target(pf);
    conn.port_forward = target.address;
    keep_rdp_flag(conn, target);
    auto connected =
        co_await env.connect_forward_target(target.address, kPortForwardConnectTimeout);
    if (!connected) {
      if (connected.error().kind() == base::ErrorKind::kTimeout) {
        LOG_WARN(kTarget, "Port forward connect timed out for {}: {}", target.address,
                 connected.error().message());
      } else {
        LOG_WARN(kTarget, "Port forward connect failed for {}: {}", target.address,
                 connected.error().message());
      }
      std::string shown = conn.login.port_forward_is_rdp ? std::string("RDP") : target.address;
      co_await send_login_error(
          conn,
          fmt::format("Failed to access remote {}. Please make sure it is reachable/open.", shown));
      co_return false;
    }
    use_raw_chunks(*connected);
    conn.port_forward_stream = std::move(*connected);
  }

  // 6. Authorised: the connection leaves the pending admissions.
  conn.authorized = true;
  if (conn.admission) {
    auto release = std::move(conn.admission->release);
    conn.admission.reset();
    if (release) release();
  }

  // 7. A completed logon forgets the peer's whitelist refusals (the password and second-factor
  // records are the failure policy's own).
  env.failures->clear(lfc::FailureKind::kWhitelist, conn.ip);

  // 8, 9, 11. The authorised record; an earlier one of this connection is released first.
  const std::uint8_t type = authorized_type_of(conn);
  raii::AuthedConn record{
      .peer_id = request.my_id,
      .name = request.my_name,
      .session_id = request.session_id,
      .sender = conn.subscriber.main,
      .conn_id = conn.id,
      .legacy_remote_flag = legacy_remote_flag(type, request.version, request.my_platform),
      .agent_connection = request.agent_connection,
      .conn_type = type,
      .close_sender = conn.close_requests_tx};
  conn.authed_guard.reset();
  conn.authed_guard.emplace(std::move(record),
                            conn.deps.session_teardown ? conn.deps.session_teardown : env.teardown,
                            conn.deps.registries);
  conn.authorized_type = type;

  // 10. The video quality controller.
  if (raii::is_screen_sharing(type)) {
    env.host->register_video_quality(conn.id, conn.option("enable-abr") != "N");
  }

  // 12. Agents: their tables and the activity log, in one call.
  if (request.agent_connection) {
    interfaces::AgentLogon agent;
    agent.conn_id = conn.id;
    agent.label = sanitize_label(request.agent_label, 60);
    agent.title = sanitize_label(request.agent_title, 200);
    agent.category = type == raii::kTypeFileTransfer ? "Dateiübertragung"
                     : type == raii::kTypeTerminal   ? "Terminal"
                                                     : "Desktop";
    agent.text = fmt::format("{} ({})", request.my_name, request.my_id);
    agent.at = conn.time().wall_now();
    env.host->record_agent_logon(agent);
  }

  // 13. The recent session kept fresh by this connection.
  conn.recent_session_activity =
      recent_session_activity(conn.deps.registries->recent_sessions, key);

  // 14. The audit of the logon.
  nlohmann::json report = {{"peer", nlohmann::json::array({request.my_id, request.my_name})},
                           {"type", type}};
  if (conn.primary_auth != 0) report["primary_auth"] = conn.primary_auth;
  if (conn.two_factor != 0) report["two_factor"] = conn.two_factor;
  post_conn_audit(conn.audit, std::move(report));

  // 15, 16. The answer.
  PeerInfoAnswer answer = co_await build_peer_info(conn, *env.host);
  vqz::Message message;
  message.set_login_response(std::move(answer.response));
  co_await send_message(conn, message);
  if (answer.final) co_return true;

  // 17, 18. The login's options, then the session by kind.
  co_await apply_login_options(conn);
  co_await start_session(conn, answer.sub_service);
  co_return true;
}

}  // namespace libquorvane::server::connection
