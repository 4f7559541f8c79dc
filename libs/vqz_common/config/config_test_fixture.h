#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>

#include "libs/base/atomic_file.h"
#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/machine_id.h"
#include "libs/vqz_common/config/store_test_support.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "tests/support/temp_home.h"

namespace vqz_common::config::testing {

// Every process-wide record starts unloaded, every settings map empty, under a fresh HOME.
class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override { reset_all(); }

  static void reset_all() { reset_store_for_test(); }

  std::string read(std::string_view suffix) const {
    auto text = base::read_file(config_path(suffix));
    return text ? *text : std::string();
  }
  void write(std::string_view suffix, std::string_view text) const {
    ASSERT_TRUE(base::write_file_atomic(config_path(suffix), text));
  }
  // Forgets what this process holds so the next access reads the files again.
  void restart() const { reset_store_for_test(StoreReset::kRestart); }

  test_support::TempHome home_;
};

// A ConfigFixture for the tests of what the user-default file ("_default") supplies: the
// user-default store is forgotten before and after each case, and what was logged before the
// case is taken.
class UserDefaultsFixture : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    reset_store_for_test(StoreReset::kUserDefaultStore);
    vqz_common::log::LogCapture::get().take();
  }
  void TearDown() override {
    reset_store_for_test(StoreReset::kUserDefaultStore);
    ConfigFixture::TearDown();
  }
  void write_defaults(std::string_view text) const { write("_default", text); }
};

// Runs `body` in a child process (own namespaces etc.); its exit status 0 is success.
inline int run_in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 1;
    try {
      rc = body();
    } catch (...) {
    }
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vqz_common::config::testing
