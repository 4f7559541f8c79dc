/*
 * Drives the failure counter against an in-memory configuration instead of the real one, checking
 * when it rotates, restarts or stays idle. Each test builds the configuration first and hands its
 * hooks to the counter, then compares the rotations seen by the fake with the count the counter
 * reports.
 */
#include "src/server/login_failure_check/temporary_password_failures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "libs/vqz_common/log/log_test_support.h"

namespace libquorvane::server::login_failure_check {
namespace {

using vqz_common::log::LogCapture;

// A configuration in memory: the method, the current password and how often it was rotated.
struct FakeConfig {
  std::string method;
  // Unsynchronised, yet usable from the parallel test because the counter calls the hooks that
  // touch it with its mutex held.
  std::string password = "first1";
  std::atomic<int> rotations{0};

  // The hooks capture this, so the configuration has to outlive the counter built on them.
  TemporaryPasswordHooks hooks() {
    return {[this] { return method; }, [this] { return password; },
            [this] {
              password = "fresh" + std::to_string(++rotations);
              return password;
            }};
  }
};

TEST(TemporaryPasswordFailures, TenthConsecutiveFailureRotates) {
  FakeConfig config;
  TemporaryPasswordFailures counter(config.hooks());
  LogCapture::get().clear();
  for (int i = 0; i < 9; ++i) counter.update(false, "10.0.0.9");
  EXPECT_EQ(config.rotations, 0);
  counter.update(false, "10.0.0.9");
  EXPECT_EQ(config.rotations, 1);
  EXPECT_EQ(counter.failures(), 0);
  const std::string log = LogCapture::get().text();
  EXPECT_EQ(LogCapture::count(log,
                              "Temporary password rotated after too many consecutive wrong "
                              "attempts: failures=10, ip=10.0.0.9"),
            1u);
  // Neither the replaced password nor its successor may reach the log.
  EXPECT_EQ(LogCapture::count(log, "first1"), 0u);
  EXPECT_EQ(LogCapture::count(log, "fresh1"), 0u);
}

TEST(TemporaryPasswordFailures, ResetsOnSuccessAndOnAChangedPassword) {
  FakeConfig config;
  TemporaryPasswordFailures counter(config.hooks());
  for (int i = 0; i < 9; ++i) counter.update(false, "a");
  counter.update(true, "a");
  for (int i = 0; i < 9; ++i) counter.update(false, "a");
  EXPECT_EQ(config.rotations, 0);
  config.password = "changed";  // by the user, say
  // Nine failures are already counted; without the restart this one would be the tenth and rotate.
  counter.update(false, "a");
  EXPECT_EQ(counter.failures(), 1);
  EXPECT_EQ(config.rotations, 0);
}

TEST(TemporaryPasswordFailures, IdleWithPermanentPasswordOnlyOrNoTemporaryPassword) {
  FakeConfig config;
  config.method = "use-permanent-password";
  TemporaryPasswordFailures counter(config.hooks());
  for (int i = 0; i < 30; ++i) counter.update(false, "a");
  EXPECT_EQ(counter.failures(), 0);
  // The method no longer stops the update, so the empty password alone has to.
  config.method = "use-both-passwords";
  config.password = "";
  for (int i = 0; i < 30; ++i) counter.update(false, "a");
  EXPECT_EQ(counter.failures(), 0);
  EXPECT_EQ(config.rotations, 0);
}

TEST(TemporaryPasswordFailures, ParallelFailuresRotateOncePerTen) {
  FakeConfig config;
  TemporaryPasswordFailures counter(config.hooks());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) counter.update(false, "b");
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads of 250 failures make 2000, which is 200 full runs of ten with nothing left over.
  EXPECT_EQ(config.rotations, 200);
  EXPECT_EQ(counter.failures(), 0);
}

}  // namespace
}  // namespace libquorvane::server::login_failure_check
