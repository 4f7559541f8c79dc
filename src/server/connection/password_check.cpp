#include "src/server/connection/password_check.h"

#include <sodium.h>

#include "libs/base/sodium_ready.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_permanent_password.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/config/password_security_settings.h"
#include "libs/vqz_common/log/log.h"
#include "src/ipc/ipc_auth.h"
#include "src/platform/linux/sudo_env.h"
#include "src/server/connection/connection.h"

namespace libquorvane::server::connection {
namespace {

namespace config = vqz_common::config;

using Digest = std::array<std::uint8_t, crypto_hash_sha256_BYTES>;

Digest sha256_of(std::span<const std::uint8_t> first, std::string_view second) {
  (void)base::sodium_ready();
  Digest out{};
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, first.data(), first.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(second.data()),
                            second.size());
  crypto_hash_sha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The preset as the check uses it: clear text without a salt, else "00" + Base64 of the 32-byte
// hash; anything else matches nothing.
bool validate_preset(const PasswordProof& login, const std::string& password,
                     const std::string& salt) {
  if (password.empty()) return false;
  if (salt.empty()) return validate_one_password(login, password);
  if (password.size() < 2 || !password.starts_with("00")) return false;
  auto hash = config::base64_decode(std::string_view(password).substr(2));
  if (!hash || hash->size() != kPasswordProofSize) return false;
  const bool ok = validate_password_hash(login, *hash);
  config::wipe(*hash);
  return ok;
}

bool validate_permanent(const PasswordProof& login, const PasswordSettings& settings) {
  StoredPassword stored = settings.stored_password();
  bool ok = false;
  switch (stored.form) {
    case StoredPassword::Form::kUnusable:
      break;
    case StoredPassword::Form::kHash:
      ok = validate_password_hash(login, stored.hash);
      break;
    case StoredPassword::Form::kClear:
      ok = validate_one_password(login, stored.clear);
      break;
    case StoredPassword::Form::kNone: {
      // The preset counts only while nothing is stored.
      auto [password, salt] = settings.preset_password_and_salt();
      ok = validate_preset(login, password, salt);
      config::wipe(password);
      break;
    }
  }
  config::wipe(stored.hash);
  config::wipe(stored.clear);
  return ok;
}

void purge_recent_sessions(RecentSessionMap& sessions, std::chrono::steady_clock::time_point now) {
  std::erase_if(sessions, [&](const auto& item) {
    const auto& holder = item.second.last_activity;
    if (!holder) return false;
    const auto at = holder->get();
    if (at >= now) return false;  // not in the past
    return std::chrono::duration_cast<std::chrono::seconds>(now - at) >= kRecentSessionLifetime;
  });
}

}  // namespace

bool validate_password_hash(const PasswordProof& login, std::span<const std::uint8_t> hash) {
  if (login.proof.size() != kPasswordProofSize) return false;
  Digest expected = sha256_of(hash, login.challenge);
  const bool ok = sodium_memcmp(expected.data(), login.proof.data(), kPasswordProofSize) == 0;
  sodium_memzero(expected.data(), expected.size());
  return ok;
}

bool validate_one_password(const PasswordProof& login, std::string_view password) {
  if (password.empty()) return false;
  Digest salted = sha256_of(bytes_of(password), login.salt);
  const bool ok = validate_password_hash(login, salted);
  sodium_memzero(salted.data(), salted.size());
  return ok;
}

StoredPassword classify_stored_password(std::string_view storage, std::string_view salt) {
  StoredPassword out;
  if (storage.empty()) return out;
  if (!config::is_permanent_password_storage_usable(storage, salt.size())) {
    out.form = StoredPassword::Form::kUnusable;
    return out;
  }
  if (auto hash = config::hashed_password_digest(storage)) {
    out.form = StoredPassword::Form::kHash;
    out.hash = std::move(*hash);
    return out;
  }
  // Clear text, possibly sealed by the machine key.
  config::Decrypted d = config::decrypt_text_or_keep(storage);
  out.form = StoredPassword::Form::kClear;
  out.clear = std::move(d.text);
  return out;
}

PasswordSettings config_password_settings(std::function<void()> temporary_password_accepted) {
  PasswordSettings settings;
  settings.get_option = [](std::string_view key) { return config::get_option(key); };
  settings.temporary_password = [] { return config::temporary_password(); };
  settings.stored_password = [] {
    auto [storage, salt] = config::get_permanent_password_storage_and_salt();
    StoredPassword out = classify_stored_password(storage, salt);
    config::wipe(storage);
    return out;
  };
  settings.preset_password_and_salt = [] { return config::get_builtin_password_and_salt(); };
  settings.temporary_password_accepted = std::move(temporary_password_accepted);
  return settings;
}

SessionKey session_key(const vqz::LoginRequest& request) {
  return SessionKey{request.my_id, request.my_name, request.session_id};
}

std::optional<unsigned> validate_password(RecentSessions& sessions, const PasswordLogin& login,
                                          bool logon_screen_fallback,
                                          const PasswordSettings& settings,
                                          std::chrono::steady_clock::time_point now) {
  const std::string method = settings.get_option(kVerificationMethodOption);
  if (method != kUsePermanentPassword) {
    std::string temporary = settings.temporary_password();
    if (validate_one_password(login.proof, temporary)) {
      {
        auto registry = sessions.lock();
        auto found = registry.sessions.find(login.key);
        if (found != registry.sessions.end()) {
          found->second.password = std::move(temporary);
          found->second.two_factor_passed = false;
          if (!found->second.last_activity)
            found->second.last_activity = std::make_shared<ActivityHolder>(now);
        } else {
          registry.sessions.emplace(login.key, RecentSession{std::make_shared<ActivityHolder>(now),
                                                             std::move(temporary), false});
        }
      }
      if (settings.temporary_password_accepted) settings.temporary_password_accepted();
      return kPrimaryAuthTemporary;
    }
    config::wipe(temporary);
  }
  if (method == kUseTemporaryPassword && !logon_screen_fallback) return std::nullopt;
  if (!validate_permanent(login.proof, settings)) return std::nullopt;
  if (logon_screen_fallback && method == kUseTemporaryPassword)
    LOG_INFO(kTarget, "{}", kFallbackAcceptedLog);
  return kPrimaryAuthPermanent;
}

bool is_recent_session(RecentSessions& sessions, const PasswordLogin& login, bool two_factor,
                       std::chrono::steady_clock::time_point now) {
  purge_recent_sessions(sessions.lock().sessions, now);
  std::string password;
  bool two_factor_passed = false;
  {
    auto registry = sessions.lock();
    auto found = registry.sessions.find(login.key);
    if (found == registry.sessions.end()) return false;
    password = found->second.password;
    two_factor_passed = found->second.two_factor_passed;
  }
  bool recent = false;
  if (!login.proof.proof.empty()) {
    recent = two_factor ? two_factor_passed : validate_one_password(login.proof, password);
  }
  config::wipe(password);
  if (recent) LOG_INFO(kTarget, "{}", kRecentSessionLog);
  return recent;
}

void mark_recent_session_two_factor(RecentSessions& sessions, const SessionKey& key,
                                    std::chrono::steady_clock::time_point now) {
  auto registry = sessions.lock();
  auto found = registry.sessions.find(key);
  if (found != registry.sessions.end()) {
    found->second.two_factor_passed = true;
    if (!found->second.last_activity)
      found->second.last_activity = std::make_shared<ActivityHolder>(now);
    return;
  }
  registry.sessions.emplace(key, RecentSession{std::make_shared<ActivityHolder>(now), {}, true});
}

std::shared_ptr<ActivityHolder> recent_session_activity(RecentSessions& sessions,
                                                        const SessionKey& key) {
  auto registry = sessions.lock();
  auto found = registry.sessions.find(key);
  return found == registry.sessions.end() ? nullptr : found->second.last_activity;
}

// ---- over the connection record

namespace {

std::optional<PasswordLogin> login_of(const Connection& conn) {
  if (!conn.login_request) return std::nullopt;
  const vqz::LoginRequest& request = *conn.login_request;
  return PasswordLogin{PasswordProof{conn.hash.salt, conn.hash.challenge, request.password.span()},
                       session_key(request)};
}

}  // namespace

SessionKey session_key(const Connection& conn) {
  return conn.login_request ? session_key(*conn.login_request) : SessionKey{};
}

bool validate_password(Connection& conn, bool logon_screen_fallback,
                       const PasswordSettings& settings) {
  auto login = login_of(conn);
  if (!login) return false;
  auto granted = validate_password(conn.deps.registries->recent_sessions, *login,
                                   logon_screen_fallback, settings, conn.time().now());
  if (!granted) return false;
  conn.primary_auth = *granted;
  return true;
}

bool is_recent_session(Connection& conn, bool two_factor) {
  auto login = login_of(conn);
  if (!login || !is_recent_session(conn.deps.registries->recent_sessions, *login, two_factor,
                                   conn.time().now()))
    return false;
  if (two_factor)
    conn.two_factor = kTwoFactorPassed;
  else
    conn.primary_auth = kPrimaryAuthTemporary;
  return true;
}

// ---- the logon-screen fallback

SessionLockPlatform system_session_lock_platform(ipc::DesktopSessionSource& desktop,
                                                 base::platform::linux::LoginSessions& sessions) {
  SessionLockPlatform platform;
  platform.is_nologin_shell_user = [] { return platform::linux::is_nologin_shell_user(); };
  platform.seat0_session = [&desktop] { return desktop.seat0_values({0}); };
  platform.sessions = &sessions;
  return platform;
}

SessionLockPlatform system_session_lock_platform(ipc::DesktopSessionSource& desktop) {
  static base::platform::linux::LoginSessions sessions(
      base::platform::linux::system_command_runner());
  return system_session_lock_platform(desktop, sessions);
}

bool is_session_locked(const SessionLockPlatform& platform) {
  if (platform.is_nologin_shell_user()) return false;
  const std::vector<std::string> values = platform.seat0_session();
  if (values.empty()) {
    LOG_DEBUG(kTarget, "Failed to check is locked, values vector is empty.");
    return false;
  }
  const std::string& session = values.front();
  if (session.empty()) {
    LOG_DEBUG(kTarget, "Failed to check is locked, session is empty.");
    return false;
  }
  if (!platform.sessions) return false;
  auto out = platform.sessions->run_loginctl({"show-session", session, "--property=LockedHint"});
  if (!out) return false;
  const std::string text =
      config::lossy_utf8(reinterpret_cast<const std::uint8_t*>(out->out.data()), out->out.size());
  return text.find("LockedHint=yes") != std::string::npos;
}

bool logon_screen_fallback(std::string_view allow_logon_screen_password, bool nologin_shell_user,
                           const std::function<bool()>& session_locked) {
  if (allow_logon_screen_password != "Y") return false;
  return nologin_shell_user || (session_locked && session_locked());
}

}  // namespace libquorvane::server::connection
