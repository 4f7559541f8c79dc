#pragma once

// The input service's surroundings on a real X server, for its tests and benchmarks: the real
// clock and threads (the wall clock fixed at 1 ms), XTest for the keyboard hook, and no clipboard
// or layout cache. What becomes of the cursor overlay and how the pointer is read back after a
// relative move is the deriving class's choice.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>
#include <utility>

#include "src/server/input_service/input_service.h"

namespace libquorvane::server::input_service::fixture {

class RealAround : public InputRuntime, public InputDesktop {
 public:
  std::chrono::steady_clock::time_point monotonic_now() override {
    return std::chrono::steady_clock::now();
  }
  std::int64_t wall_ms() override { return 1; }
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  void spawn_thread(std::function<void()> body) override { std::thread(std::move(body)).detach(); }
  bool simulate_x_key(std::uint32_t code, bool down) override {
    return hook_.simulate_x_key(code, down);
  }
  bool set_clipboard_content(std::string_view) override { return false; }
  void wait_for_layout_refresh() override {}

 private:
  HookKeySimulator hook_;
};

}  // namespace libquorvane::server::input_service::fixture
