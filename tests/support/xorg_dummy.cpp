/*
 * Runs an Xorg server on the dummy driver with a generated configuration and changes its outputs
 * through xrandr. XorgDummy::start writes the configuration into the object's temporary folder,
 * and start_x_server picks the display number, writes the cookie and waits for the server to
 * answer. The number and process then move into the object, whose env() points clients, xrandr
 * included, at this server.
 */
#include "tests/support/xorg_dummy.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>

#include "libs/base/process.h"
#include "tests/support/xvfb.h"

namespace test_support {
namespace {

namespace fs = std::filesystem;

// The depth fills both {0} places, since the server uses the Display subsection whose Depth
// matches the depth it runs at. The virtual width of 3840 leaves room for both modes side by side:
// 1920 + 1280 = 3200.
std::string config_text(int depth) {
  return fmt::format(R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoAddGPU" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection

Section "Monitor"
  Identifier "Monitor0"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
  Modeline "1280x720" 74.25 1280 1390 1430 1650 720 725 730 750 +hsync +vsync
EndSection

Section "Device"
  Identifier "Card0"
  Driver "dummy"
  VideoRam 256000
EndSection

Section "Screen"
  Identifier "Screen0"
  Device "Card0"
  Monitor "Monitor0"
  DefaultDepth {0}
  SubSection "Display"
    Depth {0}
    Virtual 3840 1080
    Modes "1920x1080" "1280x720"
  EndSubSection
EndSection

Section "ServerLayout"
  Identifier "Layout0"
  Screen "Screen0"
EndSection
)",
                     depth);
}

}  // namespace

// A missing program or driver gives kNotFound, which lets a caller tell "not installed" from a
// server that failed to start.
base::Result<std::unique_ptr<XorgDummy>> XorgDummy::start(const XorgDummyOptions& options) {
  if (!base::find_executable("Xorg"))
    return base::make_error("Xorg is not installed", base::ErrorKind::kNotFound);
  if (!fs::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so"))
    return base::make_error("The Xorg dummy driver is not installed", base::ErrorKind::kNotFound);
  std::unique_ptr<XorgDummy> xorg(new XorgDummy());
  const fs::path dir = xorg->dir_.path();
  xorg->xauthority_ = dir / "Xauthority";
  xorg->log_ = dir / "Xorg.log";
  const fs::path config = dir / "xorg.conf";
  const fs::path config_dir = dir / "xorg.conf.d";
  fs::create_directories(config_dir);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the server reads it.
  std::ofstream(config) << config_text(options.depth);
  // The lambda may run once per display number tried; only the display changes, while the
  // configuration, log and cookie paths stay the same.
  auto started = start_x_server(xorg->xauthority_, [&](const std::string& display) {
    // The configuration of the machine stays out: only our file and an empty folder are read.
    return std::vector<std::string>{"Xorg",       display,
                                    "-config",    config.string(),
                                    "-configdir", config_dir.string(),
                                    "-logfile",   xorg->log_.string(),
                                    "-auth",      xorg->xauthority_.string(),
                                    "-nolisten",  "tcp",
                                    "-noreset",   "-novtswitch",
                                    "-sharevts",  "-keeptty"};
  });
  if (!started) {
    // The log usually holds the real reason, so its end goes into the error: of 5000 characters
    // the last 2000 are kept. A log that was never written just adds nothing.
    std::ifstream log(xorg->log_);
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    if (text.size() > 2000) text = text.substr(text.size() - 2000);
    return base::make_error("Xorg did not start: " + started.error().message() + "\n" + text,
                            started.error().kind());
  }
  xorg->number_ = started->number;
  xorg->process_ = std::move(started->process);
  return xorg;
}

// The server is stopped in the body, before the members are destroyed, so it ends while dir_ still
// exists.
XorgDummy::~XorgDummy() { process_.stop(); }

std::string XorgDummy::display() const { return fmt::format(":{}", number_); }

std::map<std::string, std::string> XorgDummy::env() const {
  return {{"DISPLAY", display()}, {"XAUTHORITY", xauthority_.string()}};
}

base::Result<void> XorgDummy::xrandr(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"xrandr"};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessOptions options;
  options.env = env();
  options.timeout = std::chrono::seconds(5);
  auto out = base::run_process(argv, options);
  // The first check covers a run that gave no result, the second an xrandr that ran and reported
  // failure.
  if (!out) return std::unexpected(out.error());
  if (!out->success()) return base::make_error("xrandr failed: " + out->err);
  return {};
}

base::Result<void> XorgDummy::add_second_monitor() const {
  // An output accepts only modes on its own list, so the mode is added to DUMMY1 before it is
  // selected.
  if (auto added = xrandr({"--addmode", "DUMMY1", "1280x720"}); !added) return added;
  return xrandr({"--output", "DUMMY1", "--mode", "1280x720", "--right-of", "DUMMY0", "--primary"});
}

}  // namespace test_support
