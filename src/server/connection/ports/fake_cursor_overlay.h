#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "src/server/connection/ports/cursor_overlay.h"

namespace libquorvane::server::connection::ports {

class FakeCursorOverlay final : public CursorOverlay {
 public:
  bool is_x11() override { return x11; }
  bool xwayland_available() override {
    record("xwayland?");
    return xwayland;
  }
  void start(const std::string& name) override { record("start " + name); }
  void end(const std::string& name) override { record("end " + name); }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  bool x11 = true;
  bool xwayland = false;

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace libquorvane::server::connection::ports
