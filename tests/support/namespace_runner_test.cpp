// ctest-label: integration
#include "tests/support/namespace_runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/temp_home.h"

namespace test_support {
namespace {

namespace fs = std::filesystem;

TEST(NamespaceRunnerTest, PidNamespaceSeesOnlyItsOwnProcesses) {
  SKIP_WITHOUT_NAMESPACES(kMountNamespace | kPidNamespace);
  // The test's own pid goes in as $1. It exists in the machine's /proc, so finding it inside would
  // mean the old /proc is still visible.
  auto run = run_in_namespaces(
      NamespaceSetup(kMountNamespace | kPidNamespace),
      {"sh", "-c", "echo $$; if [ -e /proc/$1 ]; then echo outside; else echo alone; fi", "sh",
       std::to_string(::getpid())});
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_TRUE(run->success()) << run->err;
  // The namespace's first process is the setup shell that waits for the command.
  EXPECT_EQ(run->out, "2\nalone\n");
}

TEST(NamespaceRunnerTest, WritesUnderOptStayInsideTheMountNamespace) {
  SKIP_WITHOUT_NAMESPACES(kMountNamespace | kPidNamespace);
  TempDir source;
  std::ofstream(source.path() / "seen") << "bound";
  const fs::path marker = "/opt/pelvantor-namespace-test-marker";
  // Were the marker already there, the last check could not tell a leak from a leftover.
  ASSERT_FALSE(fs::exists(marker));
  // Only the pid kind is named; tmpfs() and bind() add the mount kind themselves.
  auto setup = NamespaceSetup(kPidNamespace).tmpfs("/opt").bind(source.path(), "/mnt");
  auto run = run_in_namespaces(
      setup, {"sh", "-c", "touch \"$1\" && ls /opt && cat /mnt/seen", "sh", marker.string()});
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_TRUE(run->success()) << run->err;
  // The tmpfs starts empty, so ls lists just the marker. The bound file has no final newline,
  // hence none after "bound".
  EXPECT_EQ(run->out, "pelvantor-namespace-test-marker\nbound");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(NamespaceRunnerTest, NetworkNamespaceHasOnlyAWorkingLoopback) {
  SKIP_WITHOUT_NAMESPACES(kNetworkNamespace);
  auto run = run_in_namespaces(
      NamespaceSetup(kNetworkNamespace),
      {"sh", "-c", "ip -o link show | cut -d: -f2; ip -o addr show lo | grep -c 127.0.0.1"});
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_TRUE(run->success()) << run->err;
  // The one-line link listing starts "1: lo:", so its second colon field keeps a leading space.
  // The 1 is grep's count of matching address lines.
  EXPECT_EQ(run->out, " lo\n1\n");
}

TEST(NamespaceRunnerTest, SpawnedNamespaceStopsCleanly) {
  SKIP_WITHOUT_NAMESPACES(kMountNamespace | kPidNamespace | kNetworkNamespace);
  // The sleep far outlasts the two seconds stop() gets, so an exit status in time means SIGTERM
  // travelled through the setup shell's trap to the command.
  auto child =
      spawn_in_namespaces(NamespaceSetup(kPidNamespace | kNetworkNamespace), {"sleep", "30"});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_TRUE(child->running());
  auto status = child->stop(std::chrono::seconds(2));
  EXPECT_TRUE(status.has_value()) << "unshare had to be killed";
  EXPECT_FALSE(child->running());
}

TEST(NamespaceRunnerTest, FailingDirectiveStopsBeforeTheCommand) {
  SKIP_WITHOUT_NAMESPACES(kMountNamespace);
  auto run =
      run_in_namespaces(NamespaceSetup(kMountNamespace).tmpfs("/no/such/folder"), {"echo", "ran"});
  // Starting unshare worked, so there is a result; the failure lies in its exit status. The
  // script's set -e ends the shell at the failed mount, so echo never prints.
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->success());
  EXPECT_EQ(run->out, "");
}

}  // namespace
}  // namespace test_support
