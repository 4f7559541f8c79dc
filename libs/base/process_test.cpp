// ctest-label: integration
#include "libs/base/process.h"

#include <gtest/gtest.h>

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

TEST(Process, TimeoutKillsTheChild) {
  ProcessOptions opts;
  opts.timeout = std::chrono::milliseconds(200);
  auto r = run_process({"sleep", "30"}, opts);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success());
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

TEST(Process, MissingProgramIsAnError) {
  auto r = run_process({"pelvantor-no-such-program"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kNotFound);
  EXPECT_FALSE(run_process({}));
}

}  // namespace
}  // namespace base
