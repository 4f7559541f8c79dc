#pragma once

// What a booted container (SystemdContainer) shows of the program at a desktop: an X11 login
// of a user with a real Xvfb, and the program's "--server" processes with their owner and
// display as /proc shows them.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/systemd_container.h"

namespace test_support {

// A logind session of `user` (added when missing) with a real Xvfb on the display `number`
// and a cookie in ~/.Xauthority, started in the session; its process (once the display is up)
// is a panel that names the display and the cookie in its environment. A failure is reported
// to the running test; the session is returned as far as it came.
ContainerSession start_x11_desktop(SystemdContainer& box, const std::string& user, char number);

struct ProgramServer {
  std::string pid;
  std::string uid;
  std::string display;  // "DISPLAY=..." of its environment, or empty
};
// The processes of the executable `program` in `role` (its first argument) now running, by pid.
std::vector<ProgramServer> program_servers(SystemdContainer& box, const std::string& program,
                                           const std::string& role = "--server");
// What the service manager of `box` keeps of `unit`, for a failure's message: its state and
// processes (a child it waits for shows), how its last process ended, and its journal, which
// holds what it wrote to its standard error (a sanitizer's report, say).
std::string unit_record(SystemdContainer& box, const std::string& unit);
// Waits (up to 90 s) until exactly one server of `program` runs and `wanted` accepts it; that
// server, else none, with the servers seen last reported to the running test beside what
// `context` tells then (e.g. a log).
std::optional<ProgramServer> wait_for_one_server(
    SystemdContainer& box, const std::string& program,
    const std::function<bool(const ProgramServer&)>& wanted,
    const std::function<std::string()>& context = {});

}  // namespace test_support
