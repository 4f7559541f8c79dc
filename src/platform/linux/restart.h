#pragma once

// Restarting this computer when an authorised peer asks (the caller has checked the session's
// scope and the "restart" permission): logind's Reboot on the system bus first, "systemctl
// reboot" only when logind did not take the request.

#include <atomic>
#include <chrono>

#include "libs/base/result.h"

namespace libquorvane::platform::linux {

// org.freedesktop.login1.Manager.Reboot(false): not interactive, so polkit decides at once.
base::Result<void> reboot_through_logind(std::chrono::milliseconds timeout);
// "systemctl reboot"; an error when it cannot be run or exits with another status than 0.
base::Result<void> reboot_through_systemctl();

// The two restart requests a peer's restart makes, in order: 0 asks logind, 1 falls back to
// systemctl unless logind accepted request 0 (then it does nothing and succeeds).
class PlatformRestart {
 public:
  static constexpr int kRequests = 2;
  explicit PlatformRestart(std::chrono::milliseconds bus_timeout = std::chrono::seconds(10))
      : bus_timeout_(bus_timeout) {}
  base::Result<void> restart(int request);

 private:
  std::chrono::milliseconds bus_timeout_;
  std::atomic<bool> logind_accepted_{false};
};

}  // namespace libquorvane::platform::linux
