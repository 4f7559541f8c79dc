#include "src/clipboard/clipboard_test_support.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace libquorvane::clipboard::testing {

std::string run_shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

bool xclip_installed() { return !run_shell("command -v xclip").empty(); }

base::Result<std::unique_ptr<XvfbClipboard>> XvfbClipboard::start() {
  auto xvfb = test_support::Xvfb::start();
  if (!xvfb) return std::unexpected(xvfb.error());
  return std::unique_ptr<XvfbClipboard>(new XvfbClipboard(std::move(*xvfb)));
}

XvfbClipboard::XvfbClipboard(std::unique_ptr<test_support::Xvfb> xvfb)
    : env_(std::make_unique<test_support::ScopedEnv>(xvfb->env(),
                                                     std::vector<std::string>{"WAYLAND_DISPLAY"})),
      xvfb_(std::move(xvfb)) {}

}  // namespace libquorvane::clipboard::testing
