/*
 * Takes one variable through each case (overwritten, newly made, removed) and checks it inside the
 * scope and after it.
 */
#include "tests/support/scoped_env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace test_support {
namespace {

TEST(ScopedEnvTest, SetsAndUnsetsThenRestoresEverything) {
  ::setenv("PELVANTOR_SCOPED_A", "old", 1);
  ::unsetenv("PELVANTOR_SCOPED_B");
  ::setenv("PELVANTOR_SCOPED_C", "keep", 1);
  {
    ScopedEnv env({{"PELVANTOR_SCOPED_A", "new"}, {"PELVANTOR_SCOPED_B", "b"}},
                  {"PELVANTOR_SCOPED_C"});
    EXPECT_STREQ(std::getenv("PELVANTOR_SCOPED_A"), "new");
    EXPECT_STREQ(std::getenv("PELVANTOR_SCOPED_B"), "b");
    EXPECT_EQ(std::getenv("PELVANTOR_SCOPED_C"), nullptr);
  }
  // The inner block has ended, so the destructor has run: A and C hold their old values and B is
  // absent again.
  EXPECT_STREQ(std::getenv("PELVANTOR_SCOPED_A"), "old");
  EXPECT_EQ(std::getenv("PELVANTOR_SCOPED_B"), nullptr);
  EXPECT_STREQ(std::getenv("PELVANTOR_SCOPED_C"), "keep");
}

}  // namespace
}  // namespace test_support
