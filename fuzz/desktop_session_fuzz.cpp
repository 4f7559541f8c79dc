// What `w <user>`, `ls -l /tmp/.X11-unix/` and loginctl's Display answer print, as any bytes,
// through the desktop session refresh of an X11 session: the input's parts, cut at \x01, are the
// `w` output, the socket listing, the user name and the Display answer. The display found always
// starts with ":" and the X authority is never empty.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/platform/linux/display_server.h"
#include "src/platform/linux/desktop_session.h"

namespace {

using namespace base::platform::linux;
using namespace libquorvane::platform::linux;

class BytesRunner final : public CommandRunner {
 public:
  std::string w, ls, user, display;
  base::Result<CommandOutput> run(const std::string& program,
                                  const std::vector<std::string>& args) override {
    CommandOutput out;
    out.status = 0;
    if (program == "which") return std::unexpected(base::Error("no which"));
    if (program == "w") {
      out.out = w;
    } else if (program == "ls") {
      out.out = ls;
    } else if (args.empty()) {
      out.out = "SESSION UID USER SEAT TTY\n1 1000 " + user + " seat0 tty1\n";
    } else if (args.size() == 4 && args[2] == "State") {
      out.out = "State=active\n";
    } else if (args.size() == 4 && args[2] == "Type") {
      out.out = "Type=x11\n";
    } else if (args.size() == 4 && args[2] == "Display") {
      out.out = display;
    }
    return out;
  }
};

std::string_view take_part(std::string_view& text) {
  const std::size_t cut = text.find('\x01');
  const std::string_view part = text.substr(0, cut);
  text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  BytesRunner runner;
  runner.w = take_part(text);
  runner.ls = take_part(text);
  runner.user = take_part(text);
  runner.display = take_part(text);

  if (auto shown = display_from_w_output(runner.w); shown && !shown->starts_with(':')) std::abort();
  if (auto socket = display_from_x11_socket_listing(runner.ls, runner.user);
      socket && (!socket->starts_with(':') || socket->find('X') != std::string::npos))
    std::abort();

  LoginSessions sessions(
      runner, [](std::string_view) -> std::optional<std::string> { return std::nullopt; },
      [](const std::string&) { return true; });
  DesktopMachine machine;
  machine.runner = &runner;
  machine.proc = "/nonexistent-proc-of-the-fuzzer";
  machine.root = "/nonexistent-root-of-the-fuzzer";
  machine.home_of = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  machine.host_name = []() -> std::optional<std::string> { return std::string("FuzzHost"); };
  machine.sleep = [](std::chrono::milliseconds) {};
  machine.app_name = [] { return std::string("pelvantor"); };
  DesktopSession session;
  find_active_desktop_session(session, sessions, machine);
  if (!session.sid.empty() && session.protocol == "x11") {
    if (!session.display.starts_with(':') || session.xauth.empty()) std::abort();
  }
  return 0;
}
