// ctest-label: integration
// The GTK tray layer on a real X server: the display it opens, and the end of a tray whose
// display goes away while it starts (as the session's X server does when the session ends).
// Each tray runs in a forked child, since GTK opens its display once per process.

#include "src/tray/gtk_tray_layer.h"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <thread>

#include "libs/base/atomic_file.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "tests/support/xvfb.h"

namespace libquorvane::tray {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Runs `body` in a forked child on `display`; the child ends with the body's result. A fault
// ends it by its signal, as it ends the program (the sanitizer's report would end it with 1).
test_support::ChildProcess in_child(const test_support::Xvfb& display,
                                    const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGSEGV, SIG_DFL);
    for (const auto& [name, value] : display.env()) ::setenv(name.c_str(), value.c_str(), 1);
    ::_exit(body());
  }
  return test_support::ChildProcess(pid);
}

// The wait status of `child` once it ended by itself within `limit`.
std::optional<int> wait_end(test_support::ChildProcess& child, std::chrono::seconds limit) {
  if (!test_support::wait_until([&] { return !child.running(); }, limit, 20ms)) return std::nullopt;
  return child.stop();
}

// The shared objects of the OpenGL driver mapped into this process.
std::string gl_libraries() {
  auto maps = base::read_file("/proc/self/maps");
  std::string found;
  if (!maps) return "unreadable maps";
  for (std::size_t at = maps->find("/libGL"); at != std::string::npos;
       at = maps->find("/libGL", at + 1))
    found += maps->substr(at, maps->find('\n', at) - at) + " ";
  return found;
}

// What the child reports: 0 when the display opened without the GL driver and the setting was
// given back, else which check failed.
enum OpenCheck { kOpenedClean = 0, kGlLoaded = 10, kSettingChanged = 11 };

// The tray opens its display without loading the GL driver: GDK's GLX probe is where the
// driver faults when the X server goes away in the middle of it. GDK's switch for it is the
// tray's own: the programs the tray starts (the main window, whose web view composites with
// GL) see the value the tray was started with.
TEST(GtkTrayLayerTest, OpensTheDisplayWithoutTheGlDriverAndLeavesTheSettingToItsChildren) {
  auto x = test_support::Xvfb::start();
  ASSERT_TRUE(x) << x.error().message();
  for (const char* inherited : {static_cast<const char*>(nullptr), "gles"}) {
    SCOPED_TRACE(inherited ? inherited : "no GDK_GL");
    auto child = in_child(**x, [inherited] {
      if (inherited)
        ::setenv("GDK_GL", inherited, 1);
      else
        ::unsetenv("GDK_GL");
      GtkTrayLayer layer;
      layer.open_loop();
      layer.append_entry(layer.create_entry("Open"));
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      if (!gl_libraries().empty()) {
        std::fprintf(stderr, "GL driver loaded: %s\n", gl_libraries().c_str());
        return int{kGlLoaded};
      }
      const char* now = std::getenv("GDK_GL");
      const bool kept = inherited ? now && std::string(now) == inherited : now == nullptr;
      return int{kept ? kOpenedClean : kSettingChanged};
    });
    const auto status = wait_end(child, 60s);
    ASSERT_TRUE(status) << "the tray's display did not open";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), kOpenedClean);
  }
}

// A display that goes away at any moment of the tray's start (before GTK opens it, while it
// does, or once the loop runs) ends the tray through the X library's loss of connection: exit
// status 1, never a fault.
TEST(GtkTrayLayerTest, TheDisplayGoingAwayWhileTheTrayStartsEndsItWithStatusOne) {
  for (auto delay : {0ms, 10ms, 30ms, 60ms, 100ms, 150ms, 200ms, 300ms, 450ms, 700ms}) {
    SCOPED_TRACE(testing::Message() << "X server stopped after " << delay.count() << " ms");
    auto x = test_support::Xvfb::start();
    ASSERT_TRUE(x) << x.error().message();
    auto child = in_child(**x, [] {
      GtkTrayLayer layer;
      layer.open_loop();
      layer.append_entry(layer.create_entry("Open"));
      for (;;) g_main_context_iteration(nullptr, TRUE);
      return 0;
    });
    std::this_thread::sleep_for(delay);
    x->reset();
    const auto status = wait_end(child, 30s);
    ASSERT_TRUE(status) << "the tray outlived its display";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
  }
}

// A TMPDIR that names no folder fails the icon (which the tray logs and goes on without)
// instead of ending the process.
TEST(GtkTrayLayerTest, AMissingTemporaryFolderFailsTheIconOnly) {
  test_support::TempDir dir;
  test_support::ScopedEnv env({{"TMPDIR", (dir.path() / "gone").string()}});
  GtkTrayLayer layer;
  ASSERT_TRUE(layer.set_icon({2, 2, std::vector<std::uint8_t>(16, 0x80)}));
  const auto made = layer.create_tray_icon();
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().message(), HasSubstr("cannot make the icon folder"));
}

}  // namespace
}  // namespace libquorvane::tray
