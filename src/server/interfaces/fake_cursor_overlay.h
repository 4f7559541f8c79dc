#pragma once

#include <string>

#include "libs/base/call_log_test_support.h"
#include "src/server/interfaces/cursor_overlay.h"

namespace libquorvane::server::interfaces {

class FakeCursorOverlay final : public CursorOverlay, public base::testing::CallLog {
 public:
  bool is_x11() override { return x11; }
  bool xwayland_available() override {
    record("xwayland?");
    return xwayland;
  }
  void start(const std::string& name) override { record("start " + name); }
  void end(const std::string& name) override { record("end " + name); }

  bool x11 = true;
  bool xwayland = false;
};

}  // namespace libquorvane::server::interfaces
