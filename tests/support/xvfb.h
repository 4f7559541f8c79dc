#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

namespace test_support {

struct XvfbScreen {
  int width = 1280;
  int height = 800;
  int depth = 24;
};

struct XvfbOptions {
  int width = 1280;
  int height = 800;
  int depth = 24;
  // Screens after the first (screen 1, 2, ...), each with its own size and depth.
  std::vector<XvfbScreen> extra_screens{};
  // Extensions switched off ("-extension NAME"), e.g. "MIT-SHM".
  std::vector<std::string> disabled_extensions{};
  // Runs the server as this user and group (through setpriv; needs root), e.g. 65534 to show
  // what a server of another user may not touch.
  std::optional<uid_t> run_as_uid{};
};

// An X server started by start_x_server: its display number and its process.
struct StartedXServer {
  int number = -1;
  ChildProcess process;
};

// Starts an X server on a free display number behind a cookie of its own, written to
// `xauthority`; `argv_for(":N")` gives the server's command line for a display. Returns once the
// server has accepted an X connection with the cookie; a number that turns out taken moves on
// to the next.
base::Result<StartedXServer> start_x_server(
    const std::filesystem::path& xauthority,
    const std::function<std::vector<std::string>(const std::string& display)>& argv_for);

// Waits (up to `limit`) until a window manager runs on the display that `display_env` (DISPLAY,
// XAUTHORITY) names: until it has claimed the screen and named its check window on the root.
// Windows mapped before that are taken over by it later, and moved then.
base::Result<void> wait_for_window_manager(const std::map<std::string, std::string>& display_env,
                                           std::chrono::milliseconds limit);

// A private virtual X display on a free display number, guarded by a cookie of its own so that
// only clients given env() can connect. Stopped on destruction.
class Xvfb {
 public:
  // Returns once the server has accepted an X connection with the cookie.
  static base::Result<std::unique_ptr<Xvfb>> start(const XvfbOptions& options = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  int number() const { return number_; }
  // ":N"
  std::string display() const;
  const std::filesystem::path& xauthority() const { return xauthority_; }
  // DISPLAY and XAUTHORITY for a client process.
  std::map<std::string, std::string> env() const;
  pid_t pid() const { return process_.pid(); }
  // Ends the server (SIGTERM, then SIGKILL); true when it ended by itself on SIGTERM.
  bool stop();

 private:
  Xvfb() = default;

  TempDir dir_;
  std::filesystem::path xauthority_;
  int number_ = -1;
  ChildProcess process_;
};

}  // namespace test_support
