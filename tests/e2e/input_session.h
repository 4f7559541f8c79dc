#pragma once

// A controlling session that sends input: the headless client (tools/headless-client) as a real
// process reaching the per-user server ("--server" on Xvfb beside a stand-in connection manager)
// by ID through the test ID server's relay, and an X client of ours on the server's display
// whose focused window records what the server's input injection made of it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/headless_session.h"
#include "tests/support/x_input_watcher.h"

namespace input_e2e {

using namespace headless_e2e;
using nlohmann::json;

// The monotonic clock in nanoseconds: the headless client stamps its lines with it.
inline std::int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}
inline std::int64_t ns_of(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The server, its connection manager, the X client on its display and a logged-in client.
class InputSessionTest : public HeadlessSessionTest {
 protected:
  // The server registered, the watcher focused on its display.
  void start_server() {
    start_password_server();
    if (HasFatalFailure()) return;
    for (const auto& [name, value] : display_->env()) ::setenv(name.c_str(), value.c_str(), 1);
    watcher_ = std::make_unique<test_support::XInputWatcher>(display_->display());
    ASSERT_TRUE(watcher_->ok());
  }

  // A client with a HOME of its own (and no display) that logged in: its first frame came.
  // Clients of other names are other peers, each with its own HOME, output and log.
  std::unique_ptr<HeadlessProcess> logged_in_client(const std::string& name = "client") {
    auto env = client_env();
    if (name != "client") {
      const fs::path home = home_->root() / (name + "-home");
      fs::create_directories(home / ".config");
      env["HOME"] = home.string();
      env["XDG_CONFIG_HOME"] = (home / ".config").string();
    }
    auto args = client_args(kPassword, {"--seconds=600"});
    auto c = std::make_unique<HeadlessProcess>(args, env, home_->root() / (name + "-out.jsonl"),
                                               home_->root() / (name + "-log.txt"));
    EXPECT_TRUE(c->started());
    auto frame = c->wait_line([](const json& j) { return is_event(j, "frame"); }, 60s);
    EXPECT_TRUE(frame) << client_diagnostics(*c, name);
    if (!frame) return nullptr;
    return c;
  }

  std::string client_diagnostics(HeadlessProcess& c, const std::string& name = "client") const {
    return name + ":\n" + c.text() + "\n" + name + " log:\n" +
           read_text(home_->root() / (name + "-log.txt")) + "\n" + diagnostics();
  }

  std::unique_ptr<test_support::XInputWatcher> watcher_;
};

}  // namespace input_e2e
