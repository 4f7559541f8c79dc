#include "src/platform/linux/restart.h"

#include <string>

#include "src/platform/linux/keep_awake.h"
#include "src/platform/linux/linux_platform.h"

namespace libquorvane::platform::linux {

base::Result<void> reboot_through_logind(std::chrono::milliseconds timeout) {
  auto bus = DbusConnection::open_system_bus(timeout);
  if (!bus) return std::unexpected(bus.error());
  auto reply = bus->call("org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "Reboot", {DbusArg(false)}, timeout);
  if (!reply) return base::make_error("logind refused to reboot: " + reply.error().message());
  return {};
}

base::Result<void> reboot_through_systemctl() {
  if (!run_systemctl({"reboot"})) return base::make_error("systemctl reboot failed");
  return {};
}

base::Result<void> PlatformRestart::restart(int request) {
  if (request == 0) {
    auto asked = reboot_through_logind(bus_timeout_);
    logind_accepted_ = asked.has_value();
    return asked;
  }
  if (request == 1) {
    if (logind_accepted_.exchange(false)) return {};
    return reboot_through_systemctl();
  }
  return base::make_error("unknown restart request " + std::to_string(request),
                          base::ErrorKind::kInvalidData);
}

}  // namespace libquorvane::platform::linux
