#pragma once

// Test support of the clipboard's tests on real displays: the shell commands (xclip, wl-copy)
// that play the other programs copying and pasting, and a private X display for those on X11.

#include <memory>
#include <string>

#include "libs/base/result.h"
#include "tests/support/scoped_env.h"
#include "tests/support/xvfb.h"

namespace libquorvane::clipboard::testing {

// The standard output of a shell command, run with this process's environment (the display of
// an XvfbClipboard while one lives).
std::string run_shell(const std::string& command);

// True when xclip is on the search path; the tests that copy and paste through it skip without.
bool xclip_installed();

// An Xvfb that is this process's display while the object lives: DISPLAY and XAUTHORITY point at
// it and WAYLAND_DISPLAY is unset, so that the X11 path is the one taken. The old values come
// back on destruction, after the server has stopped.
class XvfbClipboard {
 public:
  static base::Result<std::unique_ptr<XvfbClipboard>> start();
  XvfbClipboard(const XvfbClipboard&) = delete;
  XvfbClipboard& operator=(const XvfbClipboard&) = delete;

  const test_support::Xvfb& xvfb() const { return *xvfb_; }
  // ":N"
  std::string display() const { return xvfb_->display(); }

 private:
  explicit XvfbClipboard(std::unique_ptr<test_support::Xvfb> xvfb);

  // Declared first, so that the server stops before the environment is put back.
  std::unique_ptr<test_support::ScopedEnv> env_;
  std::unique_ptr<test_support::Xvfb> xvfb_;
};

}  // namespace libquorvane::clipboard::testing
