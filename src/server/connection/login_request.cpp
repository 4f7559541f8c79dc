#include "src/server/connection/login_request.h"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/config/password_security_settings.h"
#include "libs/vqz_common/log/log.h"
#include "src/auth_2fa/totp.h"
#include "src/server/connection/audit.h"
#include "src/server/connection/authed_conn.h"
#include "src/server/connection/close.h"
#include "src/server/connection/cm_link.h"
#include "src/server/connection/cm_notices.h"
#include "src/server/connection/dispatch.h"
#include "src/server/connection/login_path.h"
#include "src/server/connection/logon_response.h"
#include "src/server/connection/peer_version.h"
#include "src/server/connection/permissions.h"
#include "src/server/connection/session_scope.h"
#include "src/server/interfaces/not_built.h"
#include "src/server/login_failure_check/id_whitelist.h"
#include "src/server/login_failure_check/login_failure_check.h"
#include "src/server/login_failure_check/temporary_password_failures.h"

namespace libquorvane::server::connection {
namespace {

using login_failure_check::FailureAttempt;
using login_failure_check::FailureKind;

const vqz::LoginRequest& request_of(const Connection& conn) {
  return conn.login_request ? *conn.login_request : vqz::LoginRequest::default_instance();
}

asio::awaitable<void> refuse(Connection& conn, std::string_view text) {
  LOG_INFO(kTarget, "#{} Login from {} refused: {}", conn.id, conn.ip, text);
  co_await send_login_error(conn, text);
}

// The failure policy's check before an attempt: a refused attempt has been answered with the
// policy's text. Its log line and alarm come at a bounded rate per source: a peer that guesses as
// fast as it is answered gets a line and an alarm now and then, each with the number of
// refusals it stands for, and cannot fill the log or the API server's alarm list.
asio::awaitable<FailureAttempt> check_login_failure(Connection& conn, FailureKind kind,
                                                    const LoginDeps& deps) {
  auto attempt = deps.failures->begin(kind, conn.ip);
  if (const auto& refusal = attempt.refusal()) {
    const auto& lr = request_of(conn);
    const std::int64_t reported = attempt.refusals_to_report();
    if (reported == 1) {
      LOG_WARN(kTarget, "#{} Login attempt of kind {} from {} refused: {}", conn.id,
               static_cast<int>(kind), conn.ip, refusal->text);
    } else if (reported > 1) {
      LOG_WARN(
          kTarget,
          "#{} Login attempt of kind {} from {} refused: {} ({} refusals since the last report)",
          conn.id, static_cast<int>(kind), conn.ip, refusal->text, reported);
    }
    co_await send_login_error(conn, refusal->text);
    if (reported > 0) {
      auto info = login_failure_check::failure_alarm_info(conn.ip, lr.my_id, lr.my_name);
      if (reported > 1) info["count"] = reported;
      post_alarm_audit(conn.audit, refusal->alarm_type, info);
    }
  }
  co_return attempt;
}

void clear_second_factor(Connection& conn) {
  conn.totp.reset();
  conn.login.totp_generator.reset();
}

// The logon, then the connection manager's notice of its outcome.
asio::awaitable<bool> logon_and_notice(Connection& conn, const LoginDeps& deps) {
  if (!co_await deps.send_logon_response(conn)) co_return false;
  const auto& lr = request_of(conn);
  send_cm_login(conn, lr.my_id, lr.my_name, conn.authorized);
  co_return true;
}

void send_cm_login_pending(Connection& conn) {
  const auto& lr = request_of(conn);
  send_cm_login(conn, lr.my_id, lr.my_name, false);
}

// The session kind of the login and its permission; the refusal text when it is not allowed.
std::optional<std::string_view> apply_session_kind(Connection& conn, vqz::LoginRequest& lr,
                                                   const LoginDeps& deps) {
  auto allowed = [&conn](std::string_view key) {
    return permission_with_option(conn.control_permissions, key, conn.option(key));
  };
  switch (lr.union_case()) {
    case vqz::LoginRequest::UnionCase::kFileTransfer: {
      if (!allowed("enable-file-transfer")) return kNoFileTransfer;
      conn.login.file_transfer =
          FileTransferRequest{lr.file_transfer().dir, lr.file_transfer().show_hidden};
      conn.is_file_transfer = true;
      return std::nullopt;
    }
    case vqz::LoginRequest::UnionCase::kPortForward: {
      if (!allowed("enable-tunnel")) return kNoTunnel;
      auto target = port_forward_target(lr.mut_port_forward());
      conn.port_forward = std::move(target.address);
      conn.login.port_forward_is_rdp = target.is_rdp;
      return std::nullopt;
    }
    case vqz::LoginRequest::UnionCase::kViewCamera:
      if (!allowed("enable-camera")) return kNoCamera;
      conn.is_view_camera = true;
      return std::nullopt;
    case vqz::LoginRequest::UnionCase::kTerminal:
      if (!allowed("enable-terminal")) return kNoTerminal;
      conn.is_terminal = true;
      conn.login.terminal_service_id = lr.terminal().service_id;
      return std::nullopt;
    case vqz::LoginRequest::UnionCase::kNone:
      if (deps.privacy_mode_on && deps.privacy_mode_on()) return kPrivacyModeOn;
      return std::nullopt;
  }
  return std::nullopt;
}

// The ID whitelist; false when the login ends here (answered).
asio::awaitable<bool> check_id_whitelist(Connection& conn, const vqz::LoginRequest& lr,
                                         const LoginDeps& deps) {
  auto patterns = login_failure_check::id_whitelist_patterns(conn.option("id-whitelist"));
  if (patterns.empty()) co_return true;
  deps.failures->expire_whitelist_failures(conn.ip);
  auto attempt = co_await check_login_failure(conn, FailureKind::kWhitelist, deps);
  if (!attempt.allowed()) co_return false;
  if (login_failure_check::id_matches_whitelist(patterns, lr.my_id)) co_return true;
  attempt.record_failure();
  co_await refuse(conn, kIdBlocked);
  post_alarm_audit(conn.audit, kAlarmIdBlocked,
                   nlohmann::json{{"id", lr.my_id}, {"ip", conn.ip}, {"name", lr.my_name}});
  co_return false;
}

asio::awaitable<bool> handle_test_delay(Connection& conn, const vqz::TestDelay& delay) {
  if (delay.from_client) {
    vqz::Message echo;
    echo.set_test_delay(delay);
    if (conn.subscriber.main)
      conn.subscriber.main->try_send(service::QueuedMessage{
          conn.time().now(), std::make_shared<const vqz::Message>(std::move(echo))});
    co_return true;
  }
  if (conn.test_delay_sent_at) {
    const auto elapsed = conn.time().now() - *conn.test_delay_sent_at;
    conn.test_delay_sent_at.reset();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    const auto delay_ms = static_cast<std::uint32_t>(std::max<std::int64_t>(0, ms));
    if (conn.deps.video) conn.deps.video->probe_answered(conn.id, delay_ms);
    conn.last_delay = delay_ms;
  }
  co_return true;
}

}  // namespace

std::uint32_t avatar_color(std::string_view id, std::string_view platform) {
  std::uint32_t hash = 0;
  for (unsigned char byte : id) hash = hash * 31u + byte;
  for (unsigned char byte : platform) hash = hash * 31u + byte;
  return (hash & 0xFF7FFFu) | 0xFF000000u;
}

ApproveMode approve_mode_of(std::string_view option) {
  if (option == "password") return ApproveMode::kPassword;
  if (option == "click") return ApproveMode::kClick;
  return ApproveMode::kBoth;
}

void reset_login_kind(Connection& conn) {
  conn.login.file_transfer.reset();
  conn.is_file_transfer = false;
  conn.is_view_camera = false;
  conn.is_terminal = false;
  conn.port_forward.reset();
  conn.login.port_forward_is_rdp = false;
  conn.login.terminal_service_id.clear();
}

void start_cm_link_once(Connection& conn, const LoginDeps& deps) {
  if (conn.login.cm_link_started) return;
  conn.login.cm_link_started = true;
  if (deps.start_cm_link)
    // The record keeps a sender of its own: work handed to a pool (recursive listings) answers
    // through the same channel as the link.
    deps.start_cm_link(conn, std::move(conn.to_cm_rx), conn.cm_commands_tx);
}

asio::awaitable<bool> handle_login_request(Connection& conn, const vqz::LoginRequest& request,
                                           const LoginDeps& deps) {
  // The scope of the first login is pinned.
  const auto digest = login_scope_digest(request);
  if (conn.login.scope_digest) {
    if (*conn.login.scope_digest != digest) {
      LOG_WARN(kTarget, "Rejected login scope change: conn_id={}, initial={}, requested={}",
               conn.id, conn.login_request ? login_kind_text(*conn.login_request) : "unknown",
               login_kind_text(request));
      co_await refuse(conn, kScopeChanged);
      co_return false;
    }
  } else {
    conn.login.scope_digest = digest;
  }

  conn.login.awaiting_second_factor = false;
  conn.login_request = request;
  auto& lr = *conn.login_request;
  conn.login.avatar_color = avatar_color(lr.my_id, lr.my_platform);
  if (lr.option) conn.login.login_option = *lr.option;

  // A trusted device skips a second factor still owed.
  if (conn.totp && deps.trusted_devices.list && trusted_device_check(conn, deps.trusted_devices))
    clear_second_factor(conn);
  conn.login.video_ack_required = lr.video_ack_required;
  reset_login_kind(conn);

  if (!co_await check_id_whitelist(conn, lr, deps)) co_return false;

  if (auto refusal = apply_session_kind(conn, lr, deps)) {
    co_await refuse(conn, *refusal);
    if (*refusal != kPrivacyModeOn) co_await conn.time().sleep_for(std::chrono::seconds(1));
    co_return false;
  }

  conn.stream.set_send_timeout(conn.login.file_transfer || conn.is_terminal || lr.has_port_forward()
                                   ? kLongSendTimeoutMs
                                   : kSendTimeoutMs);

  if (dialled_another_device(lr.username, deps.device_id())) {
    co_await refuse(conn, kOffline);
    co_return false;
  }

  start_cm_link_once(conn, deps);

  conn.login.logon_screen_fallback =
      logon_screen_fallback(conn.deps.read_builtin_setting(kAllowLogonScreenPassword),
                            deps.is_nologin_shell_user(), deps.is_session_locked);

  const auto mode = approve_mode_of(conn.option("approve-mode"));
  const bool has_password = deps.has_valid_password();
  if ((mode == ApproveMode::kClick && !conn.login.logon_screen_fallback) ||
      (mode == ApproveMode::kBoth && !has_password)) {
    if (has_password) {
      send_cm_login_pending(conn);
      if (peer_version_at_least(lr.version, kNoPasswordAccessVersion))
        co_await send_login_error(conn, kNoPasswordAccess);
      co_return true;
    }
    // No password at all: the local user's click is the only way in. The record remembers
    // that no password was asked for; the connection manager's Authorize completes the logon
    // and drops the second factor then. Until that click the factor stays owed, so a later
    // request of this connection that brings a password set meanwhile is asked for the code.
    conn.primary_auth = kPrimaryAuthNoPassword;
    send_cm_login_pending(conn);
    co_return true;
  }

  // The failure policy's check comes before the recent-session shortcut, so that a source
  // locked out for guessing stays locked out. The attempt is held until its outcome is known.
  auto attempt = co_await check_login_failure(conn, FailureKind::kPassword, deps);
  if (!attempt.allowed()) co_return true;

  if (is_recent_session(conn, false)) co_return co_await logon_and_notice(conn, deps);

  if (lr.password.empty()) {
    send_cm_login_pending(conn);
    co_return true;
  }

  if (validate_password(conn, conn.login.logon_screen_fallback, deps.passwords)) {
    attempt.record_success();
    if (conn.primary_auth == kPrimaryAuthTemporary && deps.temporary_password_outcome)
      deps.temporary_password_outcome(true, conn.ip);
    co_return co_await logon_and_notice(conn, deps);
  }
  attempt.record_failure();
  if (deps.temporary_password_outcome) deps.temporary_password_outcome(false, conn.ip);
  co_await refuse(conn, kWrongPassword);
  send_cm_login_pending(conn);
  co_return true;
}

asio::awaitable<bool> handle_auth_2fa(Connection& conn, const vqz::Auth2FA& auth,
                                      const LoginDeps& deps) {
  if (!conn.login.awaiting_second_factor || !conn.login_request) co_return true;
  auto attempt = co_await check_login_failure(conn, FailureKind::kSecondFactor, deps);
  if (!attempt.allowed()) co_return true;
  if (!conn.totp) co_return true;
  if (!conn.login.totp_generator) {
    auto loaded = auth_2fa::load_2fa_secret(*conn.totp);
    if (!loaded) co_return true;
    conn.login.totp_generator = std::make_shared<auth_2fa::TotpGenerator>(std::move(*loaded));
  }
  std::optional<auth_2fa::TotpGenerator> generator = *conn.login.totp_generator;
  switch (auth_2fa::check_auth_2fa_code(generator, auth.code, *deps.totp_clock, *deps.totp_guard)) {
    case auth_2fa::CodeOutcome::kIgnored:
      co_return true;
    case auth_2fa::CodeOutcome::kWrong:
      attempt.record_failure();
      co_await refuse(conn, kWrongCode);
      co_return true;
    case auth_2fa::CodeOutcome::kAccepted:
      break;
  }
  attempt.record_success();
  clear_second_factor(conn);
  conn.two_factor = kTwoFactorPassed;
  mark_recent_session_two_factor(conn.deps.registries->recent_sessions, session_key(conn),
                                 conn.time().now());
  if (!co_await logon_and_notice(conn, deps)) co_return false;
  // The device is trusted from now on when the peer asked for it.
  if (deps.trusted_devices.add)
    trust_device_after_code(conn, auth.hwid.span(), deps.trusted_devices);
  co_return true;
}

std::optional<bool> connection_dispatch_at_once(Connection& conn, vqz::Message& message,
                                                const LoginDeps& deps) {
  // Only an authorised connection's messages are handled here; a close reason and a delay
  // probe's answer wait.
  if (!conn.authorized || message.has_test_delay() ||
      (message.has_misc() && message.misc().has_close_reason()))
    return std::nullopt;
  if (message.has_login_request()) return true;
  if (!deps.dispatch_authorized_at_once) return std::nullopt;
  return deps.dispatch_authorized_at_once(conn, message);
}

asio::awaitable<bool> connection_dispatch_message(Connection& conn, vqz::Message message,
                                                  const LoginDeps& deps) {
  if (message.has_misc() && message.misc().has_close_reason()) {
    LOG_INFO(kTarget, "receive close reason: {}", message.misc().close_reason());
    co_await on_close(conn, "Peer close", true);
    if (conn.login_request) {
      raii::remove_session_if_last_duplication(
          *conn.deps.registries, conn.id,
          SessionKey{conn.login_request->my_id, conn.login_request->my_name,
                     conn.login_request->session_id});
    }
    co_return false;
  }
  // The delay probe runs for the whole connection: after the logon its answers are what keeps a
  // still screen's session alive and what the video's frame rate follows.
  if (message.has_test_delay()) co_return co_await handle_test_delay(conn, message.test_delay());
  if (conn.authorized) {
    if (message.has_login_request()) co_return true;
    if (!deps.dispatch_authorized) co_return true;
    co_return co_await deps.dispatch_authorized(conn, std::move(message));
  }
  if (message.has_login_request()) {
    auto request = std::move(message.mut_login_request());
    co_return co_await handle_login_request(conn, request, deps);
  }
  if (message.has_auth_2fa()) co_return co_await handle_auth_2fa(conn, message.auth_2fa(), deps);
  // A switch-sides answer is consumed; anything else is dropped before login.
  co_return true;
}

}  // namespace libquorvane::server::connection
