/*
 * Counts wrong temporary-password logins in a row, from whatever address, and replaces the
 * password when the run reaches the limit. Configuration is reached through the hooks alone, and
 * the mutex guards the count and the password it belongs to. Because two hooks run under that
 * mutex, neither may call back into the same object.
 */
#include "src/server/login_failure_check/temporary_password_failures.h"

#include <utility>

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/password_security_settings.h"
#include "libs/vqz_common/log/log.h"

namespace libquorvane::server::login_failure_check {

namespace {
constexpr const char* kTarget = "libquorvane::server::login_failure_check";
}  // namespace

TemporaryPasswordHooks config_temporary_password_hooks() {
  namespace cfg = vqz_common::config;
  return TemporaryPasswordHooks{
      [] { return cfg::get_option("verification-method"); },
      [] { return cfg::temporary_password(); },
      [] {
        cfg::update_temporary_password();
        return cfg::temporary_password();
      },
  };
}

TemporaryPasswordFailures::TemporaryPasswordFailures(TemporaryPasswordHooks hooks)
    : hooks_(std::move(hooks)) {}

void TemporaryPasswordFailures::update(bool success, std::string_view ip) {
  if (hooks_.verification_method() == "use-permanent-password") return;
  std::lock_guard lock(mutex_);
  const std::string current = hooks_.temporary_password();
  if (current.empty()) return;
  // The first update also lands here, since last_seen_ starts empty and current does not.
  if (current != last_seen_) {
    last_seen_ = current;
    failures_ = 0;
  }
  if (success) {
    failures_ = 0;
    return;
  }
  ++failures_;
  if (failures_ < kTemporaryPasswordRotationFailures) return;
  // Rotating under the lock keeps parallel failures from replacing the password twice for one run.
  const std::string fresh = hooks_.rotate();
  LOG_WARN(kTarget,
           "Temporary password rotated after too many consecutive wrong attempts: failures={}, "
           "ip={}",
           failures_, ip);
  last_seen_ = fresh;
  failures_ = 0;
}

int TemporaryPasswordFailures::failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

}  // namespace libquorvane::server::login_failure_check
