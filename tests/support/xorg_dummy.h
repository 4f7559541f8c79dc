#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

namespace test_support {

struct XorgDummyOptions {
  int depth = 24;
};

// Xorg with the dummy video driver on a free display number, behind a cookie of its own: a
// 3840x1080 virtual screen whose outputs know the 1920x1080 and 1280x720 modes, so that RandR
// changes (modes, a second monitor, an output turned off) are real. Stopped on destruction.
class XorgDummy {
 public:
  static base::Result<std::unique_ptr<XorgDummy>> start(const XorgDummyOptions& options = {});
  ~XorgDummy();
  XorgDummy(const XorgDummy&) = delete;
  XorgDummy& operator=(const XorgDummy&) = delete;

  std::string display() const;
  // DISPLAY and XAUTHORITY for a client process.
  std::map<std::string, std::string> env() const;
  // Runs xrandr with `args` against this server (5 s time-out); its error output on failure.
  base::Result<void> xrandr(const std::vector<std::string>& args) const;
  // The second monitor: DUMMY1 in 1280x720, right of DUMMY0 and primary.
  base::Result<void> add_second_monitor() const;
  const std::filesystem::path& log_file() const { return log_; }
  const std::filesystem::path& xauthority() const { return xauthority_; }

 private:
  XorgDummy() = default;

  TempDir dir_;
  std::filesystem::path xauthority_;
  std::filesystem::path log_;
  int number_ = -1;
  ChildProcess process_;
};

}  // namespace test_support
