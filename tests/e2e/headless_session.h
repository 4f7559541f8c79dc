#pragma once

// The per-user server ("--server" as the desktop user, beside a stand-in connection manager of
// that user) registered with the test ID server and reached with a permanent password: the set-up
// that every session test with a real controlling side (or a scripted peer) starts from.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/atomic_file.h"
#include "tests/e2e/server_e2e_fixture.h"
#include "tests/support/fake_cm.h"

namespace headless_e2e {

using namespace server_e2e;

inline constexpr std::string_view kPassword = "e2e-Secret-1";
inline constexpr std::string_view kSalt = "saltsaltsalt";

class PasswordServerTest : public RegisteredUserServerTest {
 protected:
  static constexpr uid_t kDesktopUser = 65534;

  // The connection manager's stand-in (playing `cm_script`) ready, then the server registered
  // with `options` and the permanent password; `before_server` prepares the HOME further.
  void start_password_server(std::vector<std::string> cm_script = {},
                             std::map<std::string, std::string> options = {},
                             const std::function<void()>& before_server = {}) {
    test_support::FakeCmOptions cm_options;
    cm_options.app_name = std::string(libquorvane::common::kAppName);
    cm_options.record = home_->root() / "cm-record.txt";
    cm_options.uid = kDesktopUser;
    if (!cm_script.empty()) cm_options.script = std::move(cm_script);
    cm_.emplace(std::move(cm_options));
    ASSERT_TRUE(cm_->wait_ready()) << ::testing::PrintToString(cm_->records());
    options["verification-method"] = "use-permanent-password";
    start_registered(std::move(options), [this, &before_server] {
      if (before_server) before_server();
      EXPECT_TRUE(base::write_file_atomic(
          home_->config_dir() / "quorvaneinternal" / "QuorvaneInternal.toml",
          "password = '" + std::string(kPassword) + "'\nsalt = '" + std::string(kSalt) + "'\n"));
    });
    ASSERT_FALSE(id_.empty()) << diagnostics();
  }

  std::optional<test_support::FakeCm> cm_;
};

#ifdef PELVANTOR_HEADLESS_CLIENT_PATH
inline const fs::path kHeadless = PELVANTOR_HEADLESS_CLIENT_PATH;

// The same with the headless client (tools/headless-client) as the controlling side.
class HeadlessSessionTest : public PasswordServerTest {
 protected:
  std::vector<fs::path> programs() const override {
    auto list = PasswordServerTest::programs();
    list.push_back(kHeadless);
    return list;
  }
};
#endif

}  // namespace headless_e2e
