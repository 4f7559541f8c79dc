/*
 * Checks user lookups against the machine's real database: root must exist with the home /root and
 * a shell, and the effective uid needs an entry. Nothing is faked, so the results depend on the
 * system the test runs on.
 */
#include "libs/base/platform/user_database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base::platform {
namespace {

TEST(UserDatabaseTest, RootIsFoundByUidAndByName) {
  auto root = user_by_uid(0);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "root");
  EXPECT_EQ(root->uid, 0u);
  EXPECT_EQ(root->home, "/root");
  EXPECT_FALSE(root->shell.empty());
  auto by_name = user_by_name("root");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->uid, 0u);
  EXPECT_EQ(by_name->home, root->home);
  EXPECT_EQ(by_name->shell, root->shell);
}

TEST(UserDatabaseTest, UnknownUsersAreNothing) {
  // This holds only while no account has this uid, nor the name on the next line.
  EXPECT_FALSE(user_by_uid(3999999999u));
  EXPECT_FALSE(user_by_name("pv-no-such-user"));
  EXPECT_FALSE(user_by_name(""));
  // Cut at its NUL, this name would be "root".
  EXPECT_FALSE(user_by_name(std::string("root\0x", 6)));
}

TEST(UserDatabaseTest, EffectiveUserNameIsTheEntryOfTheEffectiveUid) {
  auto entry = user_by_uid(::geteuid());
  ASSERT_TRUE(entry);
  EXPECT_EQ(effective_user_name(), entry->name);
}

// The reentrant calls let threads ask at once without one answer overwriting another's.
TEST(UserDatabaseTest, ThreadsLookingUpAtOnceEachGetTheirOwnAnswer) {
  // Threads only count their mismatches here; the total is compared after all of them are joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        if (t % 2 == 0) {
          auto root = user_by_uid(0);
          if (!root || root->name != "root") ++wrong;
        } else {
          auto root = user_by_name("root");
          // The failing lookup in between mixes misses with hits, so a shared result would show up
          // as a wrong answer.
          if (!root || root->uid != 0 || user_by_uid(3999999999u)) ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace base::platform
