// Any bytes as a gdm configuration file (read through the file reader from an in-memory file)
// and as pgrep's answer about Xwayland. The file gives the same answer as its text, and a
// display found is one word beginning with ":".
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/base/platform/linux/command_runner.h"
#include "libs/base/platform/linux/display_server.h"
#include "src/platform/linux/desktop_checks.h"

namespace {

class FixedAnswer final : public base::platform::linux::CommandRunner {
 public:
  std::string out;
  base::Result<base::platform::linux::CommandOutput> run(const std::string&,
                                                         const std::vector<std::string>&) override {
    return base::platform::linux::CommandOutput{out, "", 0};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace libquorvane::platform::linux;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool wayland = gdm_config_enables_wayland(text);

  static const int fd = ::memfd_create("gdm-custom.conf", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
    std::abort();
  const std::vector<std::filesystem::path> files{"/nonexistent/gdm3/custom.conf",
                                                 "/proc/self/fd/" + std::to_string(fd)};
  if (is_login_wayland(files) != wayland) std::abort();

  static FixedAnswer runner;
  runner.out.assign(text);
  base::platform::linux::LoginSessions shell(
      runner, [](std::string_view) { return std::optional<std::string>(); },
      [](const std::string&) { return true; });
  auto display = get_xwayland_display(shell);
  if (!display) std::abort();
  if (*display) {
    const std::string& name = **display;
    if (name.empty() || name[0] != ':') std::abort();
    if (name.find_first_of(" \t\n\r\f\v") != std::string::npos) std::abort();
  }
  return 0;
}
