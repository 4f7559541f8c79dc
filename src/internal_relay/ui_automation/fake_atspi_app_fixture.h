#pragma once

// A test suite's private bus with a scripted program of ours on it (also owning the registry's
// name), and the worker's accessibility side connected to it. The program's one window is
// `window_` with the frame rectangle `window_rect_` and the title `title_`; any other number
// names no window.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "src/internal_relay/ui_automation/atspi_actions.h"
#include "src/internal_relay/ui_automation/fake_atspi_app.h"
#include "tests/support/dbus_session.h"

namespace libquorvane::internal_relay::ui_automation::testing {

class FakeAtspiAppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = test_support::DbusSession::start(test_support::DbusSession::Activation::kNone);
    ASSERT_TRUE(started) << started.error().message();
    session_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override {
    auto app = FakeAtspiApp::start(session_->address(), true);
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    auto bus = AtspiBus::connect(session_->address());
    ASSERT_TRUE(bus) << bus.error().message();
    state_.ctx.bus = std::move(*bus);
    state_.ctx.proc_root = "/nonexistent";
    state_.ctx.windows.exists = [this](std::uint64_t w) { return w == window_; };
    state_.ctx.windows.rect = [this](std::uint64_t w) -> std::optional<ElementRect> {
      if (w != window_) return std::nullopt;
      return window_rect_;
    };
    state_.ctx.windows.title = [this](std::uint64_t) { return title_; };
    state_.ctx.windows.pid = [](std::uint64_t) { return std::optional<std::uint32_t>(getpid()); };
    state_.ctx.bus.begin_command();
  }

  AccessibleRef ref(const std::string& path) const { return {app_->bus_name(), path}; }
  AccessibleElement element(const std::string& path) const {
    AccessibleElement e;
    e.bus_name = app_->bus_name();
    e.path = path;
    return e;
  }
  std::size_t calls_of(const std::string& member) {
    std::size_t n = 0;
    for (const auto& c : app_->calls()) n += c.member == member ? 1 : 0;
    return n;
  }

  static inline test_support::DbusSession* session_ = nullptr;
  std::unique_ptr<FakeAtspiApp> app_;
  AtspiState state_;
  std::uint64_t window_ = 0x400007;
  ElementRect window_rect_{100, 50, 800, 600};
  std::string title_;
};

}  // namespace libquorvane::internal_relay::ui_automation::testing
