#include "libs/base/platform/crash_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scoped_locale.h"

namespace fs = std::filesystem;

// Frames with the names a driver or a codec library gives its functions (exported, so that the
// handler's stack walk can name them).
extern "C" __attribute__((noinline, visibility("default"))) void nvidia_test_crash_frame() {
  // An address no mapping holds (not null, which the undefined-behaviour checks catch first).
  volatile int* nowhere = reinterpret_cast<volatile int*>(std::uintptr_t{16});
  *nowhere = 1;
}
extern "C" __attribute__((noinline, visibility("default"))) void plain_test_crash_frame() {
  ::raise(SIGSEGV);
}

namespace base::platform {
namespace {

TEST(CrashFindings, TriggersByFrameName) {
  struct Case {
    std::vector<std::string> frames;
    bool software, hwcodec;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {{"main", "start"}, false, false, ""},
      {{"nouveau_pushbuf_kick"}, true, false, "Always use software rendering will be set."},
      {{"x", "gdk_window_end_draw_frame"},
       true,
       false,
       "Always use software rendering will be set."},
      {{"glGetString"}, true, false, "Always use software rendering will be set."},
      // Both trigger: the codec's notice is the one shown.
      {{"libNVIDIA_encode"}, true, true, "Perhaps hwcodec causing the crash, disable it first"},
      {{"MFXVideoCORE_Init"}, false, true, "Perhaps hwcodec causing the crash, disable it first"},
      {{"AMF_create"}, false, true, "Perhaps hwcodec causing the crash, disable it first"},
      {{"cuProfilerStop"}, false, true, "Perhaps hwcodec causing the crash, disable it first"},
      // The case-sensitive names match only as written.
      {{"GLGETSTRING", "cuprofilerstop"}, false, false, ""},
  };
  for (const auto& c : cases) {
    const CrashFindings f = crash_findings(c.frames);
    EXPECT_EQ(f.software_render, c.software) << c.frames[0];
    EXPECT_EQ(f.disable_hwcodec, c.hwcodec) << c.frames[0];
    EXPECT_EQ(f.notice, c.notice) << c.frames[0];
  }
}

// The crashing process may be a window's, in the user's locale, where a Turkish tolower keeps
// the "I" of "NVIDIA".
TEST(CrashFindings, NamesInCapitalsInATurkishLocale) {
  test_support::ScopedLocale turkish("tr_TR");
  if (!turkish.unavailable_reason().empty()) GTEST_SKIP() << turkish.unavailable_reason();
  const CrashFindings f = crash_findings({"libNVIDIA_encode"});
  EXPECT_TRUE(f.software_render);
  EXPECT_TRUE(f.disable_hwcodec);
}

TEST(ShowSystemMessage, TheFirstToolThatStartsInTableOrder) {
  std::vector<std::string> tried;
  auto only = [&](const std::string& works) {
    return [&tried, works](const std::string& tool, const std::vector<std::string>& args) {
      tried.push_back(tool + ":" + args.back());
      return tool == works;
    };
  };
  EXPECT_TRUE(show_system_message("hello", only("kdialog")));
  EXPECT_EQ(tried,
            (std::vector<std::string>{"notify-send:hello", "zenity:hello", "kdialog:hello"}));
  tried.clear();
  auto none = show_system_message("x", only(""));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "failed to post system message");
  EXPECT_EQ(tried.size(), 4u);
  // With no tool on PATH the real spawn fails the same way.
  const char* path = std::getenv("PATH");
  const std::string saved = path ? path : "";
  ::setenv("PATH", "/nonexistent", 1);
  auto real = show_system_message("x");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(real);
  EXPECT_EQ(real.error().message(), "failed to post system message");
}

// A child process installs the handler with deps that write what they are given to `record`,
// then crashes in `crash`.
void crash_child(const fs::path& record, void (*crash)()) {
  CrashHandlerDeps deps;
  auto append = [record](const std::string& line) {
    std::ofstream(record, std::ios::app) << line << "\n--\n";
  };
  deps.set_option = [append](std::string_view k, std::string_view v) {
    append("option " + std::string(k) + "=" + std::string(v));
  };
  deps.log = [append](bool error, std::string_view line) {
    append(std::string(error ? "error " : "info ") + std::string(line));
  };
  deps.show_message = [append](std::string_view text) -> base::Result<void> {
    append("message " + std::string(text));
    return {};
  };
  deps.exit_cleanup = [append] { append("cleanup"); };
  install_crash_handler(std::move(deps));
  crash();
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ShowSystemMessage, TheToolHoldsNoneOfTheCrashingProcesssDescriptors) {
  // A message box stays until the user closes it: holding the dying program's listeners and
  // connections (which lack close-on-exec), it would keep them open and a restart from binding.
  const fs::path dir = fs::temp_directory_path() / ("message-tool-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path list = dir / "fds";
  std::ofstream(dir / "notify-send") << "#!/bin/sh\nls /proc/$$/fd > '" << list.string() << "'\n";
  fs::permissions(dir / "notify-send", fs::perms::owner_all);
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  const char* path = std::getenv("PATH");
  const std::string saved = path ? path : "";
  ::setenv("PATH", (dir.string() + ":" + saved).c_str(), 1);
  auto shown = show_system_message("x");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(shown);
  // The tool is this test's only child and is not waited for by the call.
  int status = 0;
  while (::waitpid(-1, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(fd);
  std::istringstream held(read(list));
  std::vector<std::string> fds;
  for (std::string line; std::getline(held, line);) fds.push_back(line);
  fs::remove_all(dir);
  ASSERT_FALSE(fds.empty());
  EXPECT_EQ(std::count(fds.begin(), fds.end(), std::to_string(fd)), 0)
      << "the tool holds descriptor " << fd;
}

// The handler runs with the fault's signal blocked, on top of whatever the crashing thread had
// blocked itself (the resolver's threads block every signal). A tool started from there with
// that mask could not be ended by its session's SIGTERM, so it starts with nothing blocked.
TEST(ShowSystemMessage, TheToolStartsWithNoSignalBlocked) {
  const fs::path dir = fs::temp_directory_path() / ("message-mask-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path status = dir / "status";
  // Not a shell script: the shell clears its signal mask when it starts.
  std::ofstream(dir / "notify-send")
      << "#!/usr/bin/awk -f\nBEGIN { while ((getline l < \"/proc/self/status\") > 0) "
      << "if (l ~ /^SigBlk:/) print l > \"" << status.string() << "\" }\n";
  fs::permissions(dir / "notify-send", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  const std::string saved = path ? path : "";
  ::setenv("PATH", (dir.string() + ":" + saved).c_str(), 1);
  bool shown = false;
  std::thread([&] {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGSEGV);
    sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    shown = show_system_message("x").has_value();
  }).join();
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(shown);
  int wait_status = 0;
  while (::waitpid(-1, &wait_status, 0) < 0 && errno == EINTR) {
  }
  const std::string got = read(status);
  fs::remove_all(dir);
  EXPECT_EQ(got, "SigBlk:\t0000000000000000\n");
}

class CrashHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child is a fork of this process: the record's folder is the one made here.
    GTEST_FLAG_SET(death_test_style, "fast");
    dir_ = fs::temp_directory_path() / ("crash-handler-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// A fault in a driver's frame switches both features off, logs both notices and the stack with
// the frame's name, shows the codec's notice, runs the clean-up, and the process still dies of
// the fault.
TEST_F(CrashHandlerTest, ADriverFrameSwitchesBothFeaturesOffAndTheFaultStaysAFault) {
  const fs::path record = dir_ / "driver.txt";
  EXPECT_EXIT(crash_child(record, nvidia_test_crash_frame), ::testing::KilledBySignal(SIGSEGV), "");
  const std::string got = read(record);
  const std::vector<std::string> in_order = {
      "option allow-always-software-render=Y\n",
      "info Always use software rendering will be set.\n",
      "option enable-hwcodec=N\n",
      "info Perhaps hwcodec causing the crash, disable it first\n",
      "error Got signal 11 and exit. stack:\n",
      "message Got signal 11 and exit.Perhaps hwcodec causing the crash, disable it first\n",
      "cleanup\n"};
  size_t at = 0;
  for (const std::string& part : in_order) {
    const size_t found = got.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\nin:\n" << got;
    at = found + part.size();
  }
  EXPECT_NE(got.find("nvidia_test_crash_frame"), std::string::npos) << got;
}

// A fault whose stack names nothing known changes no option and shows nothing; the stack is
// logged and the clean-up runs.
TEST_F(CrashHandlerTest, AnUnknownStackOnlyLogsAndCleansUp) {
  const fs::path record = dir_ / "plain.txt";
  EXPECT_EXIT(crash_child(record, plain_test_crash_frame), ::testing::KilledBySignal(SIGSEGV), "");
  const std::string got = read(record);
  EXPECT_EQ(got.find("option "), std::string::npos) << got;
  EXPECT_EQ(got.find("message "), std::string::npos) << got;
  EXPECT_NE(got.find("error Got signal 11 and exit. stack:\n"), std::string::npos) << got;
  EXPECT_NE(got.find("plain_test_crash_frame"), std::string::npos) << got;
  EXPECT_NE(got.find("cleanup"), std::string::npos) << got;
}

// A stack overflow runs the handler on its own stack.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) int overflow(int depth) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  return overflow(depth + 1) + pad[0];
}
#pragma GCC diagnostic pop

TEST_F(CrashHandlerTest, AStackOverflowIsHandledOnTheAlternateStack) {
  const fs::path record = dir_ / "overflow.txt";
  EXPECT_EXIT(crash_child(record, [] { (void)overflow(0); }), ::testing::KilledBySignal(SIGSEGV),
              "");
  EXPECT_NE(read(record).find("cleanup"), std::string::npos);
}

}  // namespace
}  // namespace base::platform
