// The per-user server installs the capture library's Wayland error hook at start-up only when
// the display server is Wayland. Runs in the namespaces of server_e2e_fixture.h.
#include <signal.h>

#include <chrono>
#include <string>

#include "tests/e2e/server_e2e_fixture.h"

namespace {

using namespace server_e2e;
using namespace std::chrono_literals;

constexpr const char* kInstalled = "Wayland capture error hook installed";

class CaptureHookTest : public ServerProcessTest {
 protected:
  void run_server(const std::string& display_server) {
    auto env = server_env();
    env["QUORVANE_FORCED_DISPLAY_SERVER"] = display_server;
    Program& server = start_program(kProgram, {"--server"}, env);
    ASSERT_TRUE(wait_ipc_endpoint(server)) << diagnostics();
    if (display_server == "wayland") {
      EXPECT_TRUE(wait_log(kInstalled)) << diagnostics();
    }
    // Only the start-up matters here; the server is ended however it takes the signal.
    server.signal(SIGINT);
    EXPECT_TRUE(server.wait_exit(10s).has_value()) << diagnostics();
  }
};

TEST_F(CaptureHookTest, OnlyWaylandInstallsTheHook) {
  write_options({{"stop-service", "Y"}});
  run_server("x11");
  EXPECT_EQ(logs().find(kInstalled), std::string::npos) << diagnostics();
  run_server("wayland");
  EXPECT_NE(logs().find(kInstalled), std::string::npos) << diagnostics();
}

}  // namespace
