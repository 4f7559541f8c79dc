#pragma once

// A test whose every case has a fresh private X display of its own, which the X clients of this
// process reach through DISPLAY and XAUTHORITY, set for the case and put back after it.

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "tests/support/scoped_env.h"
#include "tests/support/xvfb.h"

namespace test_support {

class XvfbTest : public ::testing::Test {
 protected:
  // A case whose display does not start fails here; a SetUp of its own calls this first and
  // returns on HasFatalFailure().
  void SetUp() override {
    auto started = Xvfb::start();
    ASSERT_TRUE(started) << started.error().message();
    xvfb_ = std::move(*started);
    env_.emplace(xvfb_->env());
  }

  // Declared before the members of the derived tests, so that their X clients go first.
  std::unique_ptr<Xvfb> xvfb_;
  std::optional<ScopedEnv> env_;
};

}  // namespace test_support
