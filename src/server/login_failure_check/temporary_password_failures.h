#pragma once

// The temporary password is replaced after 10 consecutive wrong passwords of any peer.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace libquorvane::server::login_failure_check {

inline constexpr int kTemporaryPasswordRotationFailures = 10;

// What the counter needs of the configuration.
struct TemporaryPasswordHooks {
  // The option "verification-method".
  std::function<std::string()> verification_method;
  // The current temporary password ("" when there is none).
  std::function<std::string()> temporary_password;
  // Generates and stores a new temporary password and returns it.
  std::function<std::string()> rotate;
};

// The hooks on the process's configuration.
TemporaryPasswordHooks config_temporary_password_hooks();

// The server's composition builds the process's one on config_temporary_password_hooks().
class TemporaryPasswordFailures {
 public:
  explicit TemporaryPasswordFailures(TemporaryPasswordHooks hooks);

  // The outcome of one password login from `ip`. Nothing happens while only the permanent
  // password is accepted or no temporary password exists. A success resets the counter; the
  // 10th failure in a row rotates the password (logged with the count and `ip`, never the
  // password). A temporary password changed by other means restarts the count.
  void update(bool success, std::string_view ip);

  int failures() const;

 private:
  TemporaryPasswordHooks hooks_;
  mutable std::mutex mutex_;
  std::string last_seen_;
  int failures_ = 0;
};

}  // namespace libquorvane::server::login_failure_check
