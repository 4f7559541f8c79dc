#pragma once

// The peer's messages before login: the close reason, the test-delay round trip, and the login
// request with its fixed order of checks (pinned scope, ID whitelist, session kind and its
// permission, privacy mode, the dialled ID, approval by click, recent sessions, the password
// and the failure policy) up to the logon response; then the second-factor code. After login
// every message goes to the dispatcher of the authorised session.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/clock.h"
#include "proto/message.pb.h"
#include "src/server/connection/connection.h"
#include "src/server/connection/password_check.h"
#include "src/server/connection/trusted_device_check.h"

namespace libquorvane::auth_2fa {
class TotpReplayGuard;
}
namespace libquorvane::server::login_failure_check {
class LoginFailurePolicy;
}

namespace libquorvane::server::connection {

// The login's refusal texts.
inline constexpr std::string_view kScopeChanged = "Connection not allowed";
inline constexpr std::string_view kIdBlocked = "Your ID is blocked by the peer";
inline constexpr std::string_view kNoFileTransfer = "No permission of file transfer";
inline constexpr std::string_view kNoTunnel = "No permission of IP tunneling";
inline constexpr std::string_view kNoCamera = "No permission of viewing camera";
inline constexpr std::string_view kNoTerminal = "No permission of terminal";
inline constexpr std::string_view kPrivacyModeOn = "Someone turns on privacy mode, exit";
inline constexpr std::string_view kOffline = "Offline";
inline constexpr std::string_view kNoPasswordAccess = "No Password Access";
inline constexpr std::string_view kWrongPassword = "Wrong Password";
inline constexpr std::string_view kWrongCode = "Wrong 2FA Code";

// The alarm type of a peer ID refused by the ID whitelist.
inline constexpr std::uint8_t kAlarmIdBlocked = 10;
// Peers of this version or later are told at once that a click is awaited.
inline constexpr std::string_view kNoPasswordAccessVersion = "1.2.0";
inline constexpr std::uint64_t kLongSendTimeoutMs = 120000;

// Everything the login road reads and calls beyond the connection record.
struct LoginDeps {
  login_failure_check::LoginFailurePolicy* failures = nullptr;
  // The outcome of a password login for the temporary password's rotation count.
  std::function<void(bool success, std::string_view ip)> temporary_password_outcome;
  PasswordSettings passwords;
  // A temporary or permanent password is set and usable.
  std::function<bool()> has_valid_password;
  // This device's ID.
  std::function<std::string()> device_id;
  // Privacy mode is on (held by any connection).
  std::function<bool()> privacy_mode_on;
  // The server runs as an account with a no-login shell; the desktop session is locked.
  std::function<bool()> is_nologin_shell_user;
  std::function<bool()> is_session_locked;
  TrustedDeviceStore trusted_devices;
  // The clock and replay guard of second-factor codes.
  const base::Clock* totp_clock = nullptr;
  auth_2fa::TotpReplayGuard* totp_guard = nullptr;
  // Starts the connection-manager link over the record's channel ends.
  std::function<void(Connection&, DataReceiver to_cm_rx, DataSender cm_commands_tx)> start_cm_link;
  // The logon response (false ends the connection).
  std::function<asio::awaitable<bool>(Connection&)> send_logon_response;
  // Every message of an authorised connection, and those of them handled without waiting (none
  // when the message needs `dispatch_authorized`).
  std::function<asio::awaitable<bool>(Connection&, vqz::Message)> dispatch_authorized;
  std::function<std::optional<bool>(Connection&, vqz::Message&)> dispatch_authorized_at_once;
};

// One message of the peer, in arrival order; false ends the connection.
asio::awaitable<bool> connection_dispatch_message(Connection& conn, vqz::Message message,
                                                  const LoginDeps& deps);
// The same for an authorised connection's messages that need no waiting: the answer, or none
// when the message goes to `connection_dispatch_message`.
std::optional<bool> connection_dispatch_at_once(Connection& conn, vqz::Message& message,
                                                const LoginDeps& deps);

// The login request before authorisation, and the peer's second-factor code.
asio::awaitable<bool> handle_login_request(Connection& conn, const vqz::LoginRequest& request,
                                           const LoginDeps& deps);
asio::awaitable<bool> handle_auth_2fa(Connection& conn, const vqz::Auth2FA& auth,
                                      const LoginDeps& deps);

// The colour of a peer: hash = hash * 31 + byte over `id` then `platform` (32-bit, wrapping),
// then (hash & 0xFF7FFF) | 0xFF000000.
std::uint32_t avatar_color(std::string_view id, std::string_view platform);

// Approve modes by the option "approve-mode": "password", "click", anything else both.
enum class ApproveMode { kBoth, kPassword, kClick };
ApproveMode approve_mode_of(std::string_view option);

// Forgets the kind of session of the previous login request.
void reset_login_kind(Connection& conn);

// Starts the connection-manager link the first time; later calls do nothing.
void start_cm_link_once(Connection& conn, const LoginDeps& deps);

}  // namespace libquorvane::server::connection
