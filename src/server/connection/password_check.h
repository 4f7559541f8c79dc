#pragma once

// The password check of a login. The password never crosses the wire: the peer proves it knows
// the password with SHA-256(SHA-256(password ‖ salt) ‖ challenge), over the salt and challenge
// the connection sent in its `Hash`. A session that passed the temporary password or the second
// factor is remembered for 30 seconds after its peer was last heard of, so a peer that comes
// back with the same session skips the check (with the temporary password it used, even when
// that password has changed since) or the second factor.
//
// Every comparison of secret bytes runs in constant time. The functions take the few values
// they need (the login handling passes its connection's login request, challenge pair and
// time): a granted check returns the `primary_auth` code, a recent session says which step it
// skips.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/platform/linux/display_server.h"
#include "proto/message.pb.h"
#include "src/ipc/ipc_auth.h"
#include "src/server/connection/recent_sessions.h"

namespace libquorvane::server::connection {

class Connection;

// `primary_auth` codes of a connection.
inline constexpr unsigned kPrimaryAuthNoPassword = 1;
inline constexpr unsigned kPrimaryAuthTemporary = 2;
inline constexpr unsigned kPrimaryAuthPermanent = 3;
// `two_factor` code of a second factor passed (here: by a recent session).
inline constexpr unsigned kTwoFactorPassed = 1;

inline constexpr std::size_t kPasswordProofSize = 32;
// A recent session is forgotten once this much time has passed since its peer was heard of.
inline constexpr std::chrono::seconds kRecentSessionLifetime{30};

inline constexpr std::string_view kVerificationMethodOption = "verification-method";
inline constexpr std::string_view kUseTemporaryPassword = "use-temporary-password";
inline constexpr std::string_view kUsePermanentPassword = "use-permanent-password";
inline constexpr std::string_view kAllowLogonScreenPassword = "allow-logon-screen-password";

inline constexpr std::string_view kFallbackAcceptedLog =
    "Permanent password accepted via logon-screen fallback";
inline constexpr std::string_view kRecentSessionLog = "is recent session";

// The connection's challenge pair and the proof of the peer's `LoginRequest.password`.
struct PasswordProof {
  std::string_view salt;
  std::string_view challenge;
  std::span<const std::uint8_t> proof;
};

// A clear-text candidate against the proof; an empty candidate never matches.
bool validate_one_password(const PasswordProof& login, std::string_view password);
// An already salted hash SHA-256(password ‖ salt) against the proof; false unless the proof
// has exactly 32 bytes.
bool validate_password_hash(const PasswordProof& login, std::span<const std::uint8_t> hash);

// How the configuration store holds the permanent password.
struct StoredPassword {
  enum class Form {
    kNone,      // nothing stored: the preset applies
    kUnusable,  // stored but unusable: no permanent password matches
    kHash,      // the 32-byte salted hash
    kClear,     // the clear-text password
  };
  Form form = Form::kNone;
  std::vector<std::uint8_t> hash;
  std::string clear;
};

// The store's verdict on a stored password text and its salt.
StoredPassword classify_stored_password(std::string_view storage, std::string_view salt);

// What the password check reads.
struct PasswordSettings {
  std::function<std::string(std::string_view key)> get_option;
  // The current temporary password ("" when there is none).
  std::function<std::string()> temporary_password;
  // The stored permanent password.
  std::function<StoredPassword()> stored_password;
  // The preset password and its salt ("password" and "salt" of the built-in presets).
  std::function<std::pair<std::string, std::string>()> preset_password_and_salt;
  // The temporary password was accepted: its consecutive-failure count starts again.
  std::function<void()> temporary_password_accepted;
};

// The configuration store's settings. The caller names what a temporary-password success
// resets (the failure count of the temporary password, by the peer's address).
PasswordSettings config_password_settings(std::function<void()> temporary_password_accepted);

// The three key fields of a login request.
SessionKey session_key(const vqz::LoginRequest& request);

// One login's view of the password check.
struct PasswordLogin {
  PasswordProof proof;
  SessionKey key;
};

// The whole password check of a login: the `primary_auth` code it grants (temporary 2,
// permanent 3), or none. A temporary-password success (re)records the session in the recent
// registry, with `now` for a new entry.
std::optional<unsigned> validate_password(RecentSessions& sessions, const PasswordLogin& login,
                                          bool logon_screen_fallback,
                                          const PasswordSettings& settings,
                                          std::chrono::steady_clock::time_point now);

// Purges the registry of sessions unheard of for 30 whole seconds, then tells whether this
// login's session may skip the password (`two_factor` false: its proof matches the temporary
// password that session last passed) or the second factor (`two_factor` true). An empty proof
// never skips anything.
bool is_recent_session(RecentSessions& sessions, const PasswordLogin& login, bool two_factor,
                       std::chrono::steady_clock::time_point now);

// Records that this session passed the second factor.
void mark_recent_session_two_factor(RecentSessions& sessions, const SessionKey& key,
                                    std::chrono::steady_clock::time_point now);

// The registry's shared activity holder of a session, for the connection to keep fresh.
std::shared_ptr<ActivityHolder> recent_session_activity(RecentSessions& sessions,
                                                        const SessionKey& key);

// ---- the same over the connection record: its stored login request, challenge pair, time
// source and the recent sessions of its registries. False also while no login request is stored.

// Sets `primary_auth` to the code granted.
bool validate_password(Connection& conn, bool logon_screen_fallback,
                       const PasswordSettings& settings);
// Sets `primary_auth` to 2 (password skipped) or `two_factor` to 1 (second factor skipped).
bool is_recent_session(Connection& conn, bool two_factor);
// Empty fields while no login request is stored.
SessionKey session_key(const Connection& conn);

// ---- the logon-screen fallback

// What the lock test asks of the platform.
struct SessionLockPlatform {
  // The server runs as an account whose login shell means "no login" (a greeter).
  std::function<bool()> is_nologin_shell_user;
  // The identifier of the active session of "seat0" (first value); no values when the
  // platform gives none.
  std::function<std::vector<std::string>()> seat0_session;
  // The login manager's questions (outlives the platform; none: nothing is locked).
  base::platform::linux::LoginSessions* sessions = nullptr;
};
// This machine: its login shell, `desktop` and `sessions` (which outlive the platform).
SessionLockPlatform system_session_lock_platform(ipc::DesktopSessionSource& desktop,
                                                 base::platform::linux::LoginSessions& sessions);
// The same with the process's loginctl.
SessionLockPlatform system_session_lock_platform(ipc::DesktopSessionSource& desktop);

// Whether the active desktop session is locked ("LockedHint=yes" from loginctl). Runs a
// program: a blocking call.
bool is_session_locked(const SessionLockPlatform& platform);

// The fallback that lets the permanent password in under "use-temporary-password": the built-in
// setting "allow-logon-screen-password" is exactly "Y" and the server runs as a greeter account
// or the session is locked. The lock is asked only when the rest allows it.
bool logon_screen_fallback(std::string_view allow_logon_screen_password, bool nologin_shell_user,
                           const std::function<bool()>& session_locked);

}  // namespace libquorvane::server::connection
