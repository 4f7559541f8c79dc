#include "libs/vqz_common/config/password_security_settings.h"

#include <sodium.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "libs/base/sodium_ready.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_permanent_password.h"

namespace vqz_common::config {
namespace {

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kAlphabet = "23456789abcdefghijkmnpqrstuvwxyz";

struct Temporary {
  std::shared_mutex mutex;
  std::optional<std::string> value;
};

Temporary& temporary() {
  static Temporary t;
  return t;
}

}  // namespace

ApproveMode approve_mode() {
  std::string mode = config::get_option("approve-mode");
  if (mode == "password") return ApproveMode::Password;
  if (mode == "click") return ApproveMode::Click;
  return ApproveMode::Both;
}

bool permanent_enabled() {
  return config::get_option("verification-method") != "use-temporary-password";
}

bool temporary_enabled() {
  return config::get_option("verification-method") != "use-permanent-password";
}

std::string generate_temporary_password() {
  std::string len_text = config::get_option("temporary-password-length");
  size_t len = len_text == "10" ? 10 : len_text == "8" ? 8 : 6;
  std::string_view alphabet =
      config::get_option("allow-numeric-one-time-password") == "Y" ? kDigits : kAlphabet;
  (void)base::sodium_ready();
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    uint64_t r = 0;
    randombytes_buf(&r, sizeof r);
    out.push_back(alphabet[r % alphabet.size()]);
  }
  return out;
}

std::string temporary_password() {
  Temporary& t = temporary();
  {
    std::shared_lock lock(t.mutex);
    if (t.value) return *t.value;
  }
  std::string fresh = generate_temporary_password();
  std::unique_lock lock(t.mutex);
  if (!t.value) t.value = std::move(fresh);
  return *t.value;
}

void update_temporary_password() {
  std::string fresh = generate_temporary_password();
  Temporary& t = temporary();
  std::unique_lock lock(t.mutex);
  t.value = std::move(fresh);
}

bool has_valid_password() {
  if (temporary_enabled() && !temporary_password().empty()) return true;
  return permanent_enabled() && config::has_permanent_password();
}

bool hide_cm() {
  return approve_mode() == ApproveMode::Password &&
         config::get_option("verification-method") == "use-permanent-password" &&
         config::get_option("allow-hide-cm") == "Y";
}

bool is_trusted_device_expired_at(int64_t time_ms, int64_t now_ms) {
  if (now_ms < 0) now_ms = 0;
  // Saturating: a time stamp near the top of the range never wraps into the past.
  if (time_ms > INT64_MAX - kTrustedDeviceMaxAgeMs) return false;
  return time_ms + kTrustedDeviceMaxAgeMs < now_ms;
}

bool is_trusted_device_expired(int64_t time_ms) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return is_trusted_device_expired_at(time_ms, now);
}

}  // namespace vqz_common::config
