#pragma once

// The main window's handlers for enrolling the second factor, and two small handlers that sit
// with them. Plain functions: the window's handler table calls them by name and hands in what
// they need of the window process through SetupHost.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/base/clock.h"
#include "src/auth_2fa/totp.h"

namespace libquorvane::auth_2fa {

// What the handlers use of the main-window process.
class SetupHost {
 public:
  virtual ~SetupHost() = default;
  // This device's ID as the service reports it over IPC (the local one without an answer).
  virtual std::string device_id() = 0;
  // Writes one option through the service (an empty value removes it); errors are dropped.
  virtual void set_option_via_service(const std::string& key, const std::string& value) = 0;
  // The window's cached option value, "" when the cache has no such key.
  virtual std::string cached_option(const std::string& key) = 0;
  // Replaces the window's option cache by a fresh read of all options.
  virtual void refresh_cached_options() = 0;
};

// The set-up generate2fa made and verify2fa checks; the window keeps one for the life of its
// process.
struct PendingSetup {
  std::mutex mutex;
  std::optional<std::pair<TOTPInfo, TotpGenerator>> setup;
  // A code accepted once is not accepted again within its window.
  TotpReplayGuard replay_guard;
};

// A new pending set-up (20 random bytes, 6 digits, named after this device): its otpauth URI,
// or "" when none could be made (the previous pending set-up then stays).
std::string generate2fa(SetupHost& host, PendingSetup& pending,
                        const base::Clock& clock = base::system_clock());

// The pending set-up checked against `code`; on a match its record is stored in option "2fa"
// with the secret sealed, and the option cache refreshed. The pending set-up stays.
bool verify2fa(SetupHost& host, PendingSetup& pending, std::string_view code,
               const base::Clock& clock = base::system_clock());

// Whether the cached option "2fa" loads into a usable generator.
bool has_valid_2fa(SetupHost& host);

// {"os":"linux","type":"client","name":<host>} with the host name's ASCII capitals lowered;
// "localhost" when the name is missing, longer than 255 bytes or not UTF-8.
std::string login_device_info_for(std::optional<std::string> host_name);
// The same for this machine's host name.
std::string get_login_device_info();

// The ID without a trailing "\r" (backslash, letter r) or "/r".
std::string handle_relay_id(std::string_view id);

}  // namespace libquorvane::auth_2fa
