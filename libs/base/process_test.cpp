// ctest-label: integration
#include "libs/base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace base {
namespace {

TEST(Process, ArgumentsReachTheProgramVerbatim) {
  // Shell metacharacters are plain text: no shell ever sees them.
  auto r = run_process({"printf", "%s|", "a b", "$(id)", "; rm -rf x", "'q'"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "a b|$(id)|; rm -rf x|'q'|");
}

TEST(Process, ExitCodeStdinEnvAndStderr) {
  ProcessOptions opts;
  opts.stdin_data = std::string(200000, 'z');
  opts.env["PELVANTOR_TEST_VAR"] = "v1";
  auto r = run_process({"sh", "-c", "wc -c; echo \"$PELVANTOR_TEST_VAR\" >&2; exit 3"}, opts);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "200000\n");
  EXPECT_EQ(r->err, "v1\n");
}

// A child that ends without reading its input leaves a broken pipe: the write that meets it
// fails, and the caller goes on (a raised SIGPIPE would end the calling process). Run in a child
// process, which the signal would end.
TEST(Process, InputTheChildNeverReadsEndsAtItsEnd) {
  auto feed_true = [] {
    ProcessOptions opts;
    opts.stdin_data = std::string(4 << 20, 'z');  // more than a pipe holds
    auto r = run_process({"true"}, opts);
    std::_Exit(r && r->exit_code == 0 ? 0 : 1);
  };
  EXPECT_EXIT(feed_true(), ::testing::ExitedWithCode(0), "");
}

// With every descriptor in use, /dev/null for the child's unread or unwritten streams cannot be
// opened: the start is an error, not a child left on the caller's own standard streams. Run in a
// child process, so the limit stays there.
TEST(Process, WithoutAFreeDescriptorNoChildStartsOnTheCallersStreams) {
  auto start_at_the_limit = [] {
    const int free_fd = ::dup(0);
    rlimit limit{static_cast<rlim_t>(free_fd), static_cast<rlim_t>(free_fd)};
    ::close(free_fd);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    int verdict = 0;
    if (auto pid = spawn_process({"true"})) {
      verdict |= 1;
      while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    ProcessOptions quiet;
    quiet.capture_stdout = quiet.capture_stderr = false;
    if (run_process({"true"}, quiet)) verdict |= 2;
    std::_Exit(verdict);
  };
  EXPECT_EXIT(start_at_the_limit(), ::testing::ExitedWithCode(0), "");
}

// A pipe that cannot be made ends the run with an error, and the /dev/null opened before it for
// the child's input is closed again: its slot is free once more. Run in a child process, so the
// limit stays there.
TEST(Process, APipeThatCannotBeMadeLeavesNoDescriptorOpen) {
  auto fail_at_the_pipe = [] {
    // One slot below the limit is free: /dev/null for the input takes it, the pipe finds none.
    const int free_fd = ::dup(0);
    rlimit limit{static_cast<rlim_t>(free_fd) + 1, static_cast<rlim_t>(free_fd) + 1};
    ::close(free_fd);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    int verdict = 0;
    if (run_process({"true"})) verdict |= 1;
    if (::dup(0) != free_fd) verdict |= 2;
    std::_Exit(verdict);
  };
  EXPECT_EXIT(fail_at_the_pipe(), ::testing::ExitedWithCode(0), "");
}

// The time limit holds whether the child keeps its outputs open, closes them and runs on, or has
// none we read (the wait for its end then went on without a limit).
TEST(Process, TimeoutKillsTheChild) {
  struct Case {
    const char* script;
    bool capture;
  };
  for (const Case& c :
       {Case{"sleep 20", true}, Case{"exec >&- 2>&-; sleep 20", true}, Case{"sleep 20", false}}) {
    SCOPED_TRACE(std::string(c.script) + (c.capture ? ", captured" : ", not captured"));
    ProcessOptions opts;
    opts.timeout = std::chrono::milliseconds(200);
    opts.capture_stdout = opts.capture_stderr = c.capture;
    auto r = run_process({"sh", "-c", c.script}, opts);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_FALSE(r->success());
    EXPECT_EQ(r->signal, SIGKILL);
  }
}

TEST(Process, OutputLimitKeepsTheStartAndReadsTheChildToItsEnd) {
  ProcessOptions opts;
  opts.output_limit = 1000;
  // 8 MiB on each stream: more than a pipe holds, so a reader that stopped reading would hang.
  auto r = run_process(
      {"sh", "-c", "head -c 8388608 /dev/zero; head -c 8388608 /dev/zero >&2; echo done >&2"},
      opts);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, std::string(1000, '\0'));
  EXPECT_EQ(r->err, std::string(1000, '\0'));
}

// The exit code of `argv` started by `how` and waited for.
using StartAndWait = std::function<int(const std::vector<std::string>&, const ProcessOptions&)>;

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Process, TheChildGetsNoneOfTheCallersDescriptorsUnlessItAsksToPassThemOn) {
  // As the asynchronous runtime opens its sockets: without close-on-exec.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  const std::vector<std::string> holds = {"sh", "-c", "test -e /proc/$$/fd/" + std::to_string(fd)};
  struct Case {
    const char* how;
    StartAndWait start;
  };
  const Case cases[] = {
      {"run_process",
       [](const auto& argv, const auto& options) {
         auto r = run_process(argv, options);
         return r ? r->exit_code : -1;
       }},
      {"spawn_process",
       [](const auto& argv, const auto& options) {
         auto pid = spawn_process(argv, options);
         return pid ? wait_for(*pid) : -1;
       }},
      {"spawn_process with the standard streams",
       [](const auto& argv, const auto& options) {
         auto pid = spawn_process(argv, options, true);
         return pid ? wait_for(*pid) : -1;
       }},
      {"spawn_piped_process",
       [](const auto& argv, const auto& options) {
         auto child = spawn_piped_process(argv, options);
         if (!child) return -1;
         ::close(child->out_fd);
         ::close(child->err_fd);
         return wait_for(child->pid);
       }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.start(holds, {}), 1) << c.how << ": the child holds descriptor " << fd;
    ProcessOptions passed;
    passed.close_other_descriptors = false;
    EXPECT_EQ(c.start(holds, passed), 0) << c.how << ": the descriptor was not passed on";
  }
  ::close(fd);
}

TEST(Process, MissingProgramIsAnError) {
  auto r = run_process({"pelvantor-no-such-program"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kNotFound);
  EXPECT_FALSE(run_process({}));
}

// The child would get each text only up to its first NUL byte: a command line, variable or
// folder that was checked whole would run cut short. Such a start is refused and runs nothing.
TEST(Process, ATextWithANulByteStartsNothing) {
  using namespace std::string_literals;
  const auto marker = std::filesystem::temp_directory_path() /
                      ("pelvantor-nul-marker-" + std::to_string(::getpid()));
  std::filesystem::remove(marker);
  const std::string touch = "touch '" + marker.string() + "'";
  ProcessOptions env;
  env.env["PELVANTOR_TEST_VAR"] = "a\0b"s;
  ProcessOptions env_name;
  env_name.env["PELVANTOR\0TEST"s] = "v";
  ProcessOptions dir;
  dir.working_dir = "/\0nowhere"s;
  const struct {
    const char* name;
    std::vector<std::string> argv;
    ProcessOptions options;
  } cases[] = {
      {"argument", {"sh", "-c", touch + "\0; exit 1"s}, {}},
      {"program", {"sh\0x"s, "-c", touch}, {}},
      {"variable", {"sh", "-c", touch}, env},
      {"variable name", {"sh", "-c", touch}, env_name},
      {"folder", {"sh", "-c", touch}, dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_process(c.argv, c.options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidData);
    EXPECT_NE(r.error().message().find("NUL"), std::string::npos) << r.error().message();
    EXPECT_FALSE(spawn_piped_process(c.argv, c.options));
    EXPECT_FALSE(spawn_process(c.argv, c.options));
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

// The end from a thread beside others: the end hooks run, the last registered first, then what
// stdio still buffers is written (standard error, fully buffered here), and no exit handler runs
// (the one here would end the child with 3).
TEST(ProcessDeathTest, EndNowRunsTheHooksFlushesTheStreamsAndRunsNoExitHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static char buffer[256];
        std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
        std::fputs("kept in the buffer;", stderr);
        std::atexit([] { std::_Exit(3); });
        at_process_end([] { std::fputs("first hook;", stderr); });
        at_process_end([] { std::fputs("second hook;", stderr); });
        std::thread([] { end_process_now(7); }).join();
      },
      ::testing::ExitedWithCode(7), "kept in the buffer;second hook;first hook;");
}

}  // namespace
}  // namespace base
