#include "libs/base/platform/proc_snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

extern char** environ;

namespace base::platform {
namespace {

namespace fs = std::filesystem;

std::optional<ProcessRecord> find(const std::vector<ProcessRecord>& snapshot, pid_t pid) {
  for (const auto& record : snapshot)
    if (record.pid == pid) return record;
  return std::nullopt;
}

// A shell that waits on its standard input, so it lives exactly as long as the test wants: its
// command line is "/bin/sh -c 'read line' " followed by `extra`.
class WaitingChild {
 public:
  explicit WaitingChild(const std::vector<std::string>& extra) {
    argv_ = {"/bin/sh", "-c", "read line"};
    argv_.insert(argv_.end(), extra.begin(), extra.end());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    std::vector<char*> raw;
    for (auto& arg : argv_) raw.push_back(arg.data());
    raw.push_back(nullptr);
    // glibc returns from posix_spawn only once the exec has happened.
    if (::posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    input_ = fds[1];
  }
  ~WaitingChild() { finish(); }

  // Lets the shell's read end, and reaps it: its /proc entry is gone afterwards.
  void finish() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }
  const std::vector<std::string>& argv() const { return argv_; }

 private:
  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  int input_ = -1;
};

TEST(ProcSnapshotTest, FindsThisProcessWithItsRealExecutableAndCommandLine) {
  auto exe = own_executable();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(exe->filename(), "base_platform_proc_snapshot_test");
  auto canonical = own_executable_canonical();
  ASSERT_TRUE(canonical) << canonical.error().message();
  EXPECT_TRUE(fs::equivalent(*exe, *canonical));

  const auto args = own_command_line();
  ASSERT_FALSE(args.empty());
  EXPECT_TRUE(fs::equivalent(args[0], *exe)) << args[0];

  auto self = find(process_snapshot(), ::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->uid, ::getuid());
  EXPECT_EQ(self->exe, *exe);
  EXPECT_EQ(self->args, args);
  EXPECT_FALSE(self->name.empty());
  auto direct = read_process(::getpid());
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->args, args);
  EXPECT_EQ(direct->name, self->name);
}

TEST(ProcSnapshotTest, ChildAppearsWithItsBytesAndLeavesTheNextSnapshot) {
  // Bytes that are not UTF-8, an empty argument and two arguments near the kernel's limit for one
  // argument, so the command line is far longer than one read.
  const std::vector<std::string> extra = {"pv-probe",
                                          "\xff\xfe",
                                          "caf\xc3",
                                          "",
                                          "\xc0\x80",
                                          std::string(100000, 'x'),
                                          std::string(100000, '\x80')};
  WaitingChild child(extra);
  ASSERT_GT(child.pid(), 0);
  auto seen = find(process_snapshot(), child.pid());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->args, child.argv());
  EXPECT_EQ(seen->uid, ::getuid());
  ASSERT_TRUE(seen->exe);
  EXPECT_TRUE(fs::equivalent(*seen->exe, "/bin/sh"));

  const pid_t pid = child.pid();
  child.finish();
  EXPECT_FALSE(find(process_snapshot(), pid));
  EXPECT_FALSE(read_process(pid));
}

// A fake /proc: what a real one shows when processes end while it is walked.
class FakeProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("pv-fake-proc-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& relative, const std::string& text) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }

  fs::path root_;
};

TEST_F(FakeProcTest, EntriesThatVanishedMidReadAreSkipped) {
  const std::string status = "Name:\tprobe one\nUmask:\t0022\nUid:\t1000\t0\t0\t0\nGid:\t5\n";
  write("100/cmdline", std::string("probe\0--a\0\xff\0", 12));
  write("100/status", status);
  fs::create_symlink("/usr/bin/probe", root_ / "100/exe");
  // Gone after its command line was read: no status any more.
  write("101/cmdline", std::string("gone\0", 5));
  // Gone before anything was read, its folder still listed.
  fs::create_directories(root_ / "102");
  // A status that was cut off to nothing.
  write("103/cmdline", std::string("cut\0", 4));
  write("103/status", "");
  // A zombie: status only, no command line, no executable link.
  write("104/status", "Name:\tzombie\nUid:\t7\t7\t7\t7\n");
  // A status without a Uid line keeps the process, with no uid.
  write("105/status", "Name:\todd\n");
  // Names that are no process.
  for (const char* other : {"self", "0", "-5", "12x", "99999999999999999999", "net"})
    write(std::string(other) + "/status", status);

  auto snapshot = process_snapshot_in(root_);
  std::sort(snapshot.begin(), snapshot.end(),
            [](const auto& a, const auto& b) { return a.pid < b.pid; });
  ASSERT_EQ(snapshot.size(), 3u);
  EXPECT_EQ(snapshot[0].pid, 100);
  EXPECT_EQ(snapshot[0].uid, 1000u);
  EXPECT_EQ(snapshot[0].name, "probe one");
  EXPECT_EQ(snapshot[0].exe, fs::path("/usr/bin/probe"));
  EXPECT_EQ(snapshot[0].args, (std::vector<std::string>{"probe", "--a", "\xff"}));
  EXPECT_EQ(snapshot[1].pid, 104);
  EXPECT_EQ(snapshot[1].uid, 7u);
  EXPECT_FALSE(snapshot[1].exe);
  EXPECT_TRUE(snapshot[1].args.empty());
  EXPECT_EQ(snapshot[2].pid, 105);
  EXPECT_FALSE(snapshot[2].uid);

  for (pid_t gone : {101, 102, 103, 106, 0, -1}) EXPECT_FALSE(read_process_in(root_, gone));
  EXPECT_TRUE(process_snapshot_in(root_ / "missing").empty());
}

// Processes start and end by the hundred while snapshots are taken: each snapshot still holds
// this process, and a record is never half made.
TEST(ProcSnapshotTest, SnapshotsSurviveProcessesEndingUnderThem) {
  std::atomic<bool> done{false};
  std::thread churn([&] {
    for (int i = 0; i < 300; ++i) {
      pid_t pid = -1;
      char arg0[] = "/bin/true";
      char* argv[] = {arg0, nullptr};
      if (::posix_spawn(&pid, arg0, nullptr, nullptr, argv, environ) == 0)
        ::waitpid(pid, nullptr, 0);
    }
    done = true;
  });
  int rounds = 0;
  while (!done || rounds < 5) {
    const auto snapshot = process_snapshot();
    EXPECT_TRUE(find(snapshot, ::getpid()));
    for (const auto& record : snapshot) {
      EXPECT_GT(record.pid, 0);
      EXPECT_FALSE(record.name.empty()) << record.pid;
    }
    ++rounds;
  }
  churn.join();
}

TEST(ProcSnapshotTest, CommandLineFieldsKeepEveryByte) {
  struct Case {
    std::string text;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"", {}},
      {std::string("\0", 1), {""}},
      {std::string("a\0", 2), {"a"}},
      {std::string("a\0\0", 3), {"a", ""}},
      {std::string("a\0b", 3), {"a", "b"}},  // a rewritten command line without its last NUL
      {std::string("\xff\0\xc3\x28\0", 5), {"\xff", "\xc3\x28"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(split_command_line(c.text), c.args) << ::testing::PrintToString(c.text);
}

}  // namespace
}  // namespace base::platform
