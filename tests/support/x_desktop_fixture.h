#pragma once

// A test on a desktop of its own, run without and with a compositor (its parameter): each case
// gets a fresh Xvfb whose DISPLAY and XAUTHORITY are set for the case (and the variables the
// test names unset), a Desktop window on it and, for `true`, xcompmgr over it. Header only, as
// x_desktop.h: its tests link xcb themselves.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/x_desktop.h"
#include "tests/support/xvfb.h"

namespace test_support {

class XDesktopTest : public ::testing::TestWithParam<bool> {
 protected:
  explicit XDesktopTest(std::vector<std::string> unset) : unset_(std::move(unset)) {}

  void SetUp() override {
    auto xvfb = Xvfb::start();
    ASSERT_TRUE(xvfb) << xvfb.error().message();
    xvfb_ = std::move(*xvfb);
    env_.emplace(xvfb_->env(), unset_);
    desktop_.emplace();
    if (composited()) {
      auto started = desktop_->start_compositor();
      ASSERT_TRUE(started) << started.error().message();
      compositor_ = std::move(*started);
    }
  }

  bool composited() const { return GetParam(); }
  Desktop& desktop() { return *desktop_; }

 private:
  std::vector<std::string> unset_;
  // Declared before the members of the derived tests, so that their X clients go first.
  std::unique_ptr<Xvfb> xvfb_;
  std::optional<ScopedEnv> env_;
  std::optional<Desktop> desktop_;
  ChildProcess compositor_;
};

}  // namespace test_support
