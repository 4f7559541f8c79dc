// ctest-label: container
// The container fixture itself: what a command inside sees, the processes it starts, and that
// nothing of the container (processes, cgroups) outlives the fixture, nor a test process that
// dies without stopping it.
#include "tests/support/systemd_container.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/wait_until.h"

namespace test_support {
namespace {

using namespace std::chrono_literals;

#define SKIP_WITHOUT_CONTAINER()                               \
  if (auto reason = SystemdContainer::unavailable_reason()) {  \
    GTEST_SKIP() << "test container unavailable: " << *reason; \
  }

bool gone(pid_t pid, std::chrono::milliseconds limit) {
  return test_support::wait_until([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, limit,
                                  50ms);
}

// Top-level cgroups whose names start with `prefix`, in every hierarchy.
std::size_t cgroups_named(const std::string& prefix) {
  std::size_t n = 0;
  for (const char* hierarchy :
       {"/sys/fs/cgroup", "/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd"}) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(hierarchy, ec))
      n += entry.path().filename().string().starts_with(prefix);
  }
  return n;
}

TEST(SystemdContainer, CommandsSeeAContainerOfTheirOwnAndEverythingEndsWithTheFixture) {
  SKIP_WITHOUT_CONTAINER();
  pid_t leader = -1;
  {
    auto box = SystemdContainer::boot();
    ASSERT_TRUE(box) << box.error().message();
    leader = box->leader();
    SystemdContainer::RunOptions options;
    options.env = {{"MARK", "a b"}};
    auto env = box->run({"env"}, options);
    ASSERT_TRUE(env && env->success());
    EXPECT_EQ(env->out,
              "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\nLANG=C.UTF-8\n"
              "MARK=a b\n");
    // Loopback only, and the container's own process ids.
    auto links = box->run({"ls", "/sys/class/net"});
    ASSERT_TRUE(links);
    EXPECT_EQ(links->out, "lo\n");
    auto init = box->run({"cat", "/proc/1/comm"});
    ASSERT_TRUE(init);
    EXPECT_EQ(init->out, "systemd\n");

    ASSERT_TRUE(box->add_user("ann", "ann-pass"));
    auto pid = box->start_process("ann", "xfce4-panel", {"sleep", "infinity"}, {{"DISPLAY", ":3"}});
    ASSERT_TRUE(pid) << pid.error().message();
    auto cmdline = box->run({"cat", "/proc/" + std::to_string(*pid) + "/cmdline"});
    ASSERT_TRUE(cmdline);
    EXPECT_EQ(cmdline->out, std::string("xfce4-panel\0infinity\0", 21));
    auto owner = box->run({"stat", "-c", "%U", "/proc/" + std::to_string(*pid)});
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->out, "ann\n");
    // A session's process of a chosen name holds what PAM and logind gave it.
    ContainerSessionOptions desktop;
    desktop.user = "ann";
    desktop.argv0 = "xfce4-session";
    desktop.env = {{"DISPLAY", ":3"}};
    auto session = box->start_session(desktop);
    ASSERT_TRUE(session) << session.error().message();
    auto environ = box->run({"cat", "/proc/" + std::to_string(session->pid) + "/environ"});
    ASSERT_TRUE(environ);
    for (const std::string& pair : std::vector<std::string>{
             "DISPLAY=:3", "XDG_SESSION_TYPE=x11", "XDG_SEAT=seat0",
             "XDG_RUNTIME_DIR=/run/user/1000", "XDG_SESSION_ID=" + session->id, "USER=ann"}) {
      EXPECT_NE(("\0" + environ->out).find("\0" + pair + "\0"), std::string::npos) << pair;
    }
    auto name = box->run({"cat", "/proc/" + std::to_string(session->pid) + "/comm"});
    ASSERT_TRUE(name);
    EXPECT_EQ(name->out, "sleep\n");
    cmdline = box->run({"cat", "/proc/" + std::to_string(session->pid) + "/cmdline"});
    ASSERT_TRUE(cmdline);
    EXPECT_EQ(cmdline->out, std::string("xfce4-session\0infinity\0", 23));

    // A failing command is reported, not hidden.
    auto missing = box->add_user("ann", "again");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("useradd ann failed"), std::string::npos);
  }
  EXPECT_TRUE(gone(leader, 5s));
  // Nor is its cgroup left (named after the machine, which names this process).
  EXPECT_EQ(cgroups_named("pelvantor-test-" + std::to_string(::getpid()) + "-"), 0u);
}

TEST(SystemdContainer, ContainersAtOnceKeepTheirUnitsInCgroupsOfTheirOwn) {
  SKIP_WITHOUT_CONTAINER();
  auto one = SystemdContainer::boot();
  auto two = SystemdContainer::boot();
  ASSERT_TRUE(one && two) << (one ? two.error().message() : one.error().message());
  auto cgroup_of = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  EXPECT_NE(cgroup_of(one->leader()), cgroup_of(two->leader()));
  // The same unit in both, one stopped: the other's runs on.
  ASSERT_TRUE(one->add_user("ann", "a") && two->add_user("ann", "a"));
  auto first = one->start_process("ann", "a", {"sleep", "infinity"});
  auto second = two->start_process("ann", "a", {"sleep", "infinity"});
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(one->run({"systemctl", "stop", "pelvantor-test-1.service"}));
  auto active = two->run({"systemctl", "is-active", "pelvantor-test-1.service"});
  ASSERT_TRUE(active);
  EXPECT_EQ(active->out, "active\n");
}

TEST(SystemdContainer, AContainerDoesNotOutliveATestThatDiesWithoutStoppingIt) {
  SKIP_WITHOUT_CONTAINER();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t test = ::fork();
  if (test == 0) {
    auto box = SystemdContainer::boot();
    const pid_t leader = box ? box->leader() : -1;
    (void)!::write(fds[1], &leader, sizeof leader);
    ::_exit(0);  // no destructor runs: as if the test had been killed
  }
  ::close(fds[1]);
  pid_t leader = -1;
  ASSERT_EQ(::read(fds[0], &leader, sizeof leader), static_cast<ssize_t>(sizeof leader));
  ::close(fds[0]);
  ::waitpid(test, nullptr, 0);
  ASSERT_GT(leader, 0);
  EXPECT_TRUE(gone(leader, 20s));
  const std::string its = "pelvantor-test-" + std::to_string(test) + "-";
  test_support::wait_until([&] { return cgroups_named(its) == 0; }, 20s, 100ms);
  EXPECT_EQ(cgroups_named(its), 0u);
  // Nor is the container's log.
  const auto log = std::filesystem::temp_directory_path() / (its + "0.log");
  EXPECT_TRUE(test_support::wait_until([&] { return !std::filesystem::exists(log); }, 20s, 100ms))
      << log;
}

}  // namespace
}  // namespace test_support
