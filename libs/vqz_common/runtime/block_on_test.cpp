/*
 * Checks what block_on hands back to a plain thread that runs a coroutine to its end: a bare value
 * wrapped in a base::Result, a Result unchanged, an exception turned into an error. The remaining
 * cases are about entering it: a call made from inside a running one is refused, the thread is
 * free again once the outer call has returned, and several threads can be inside at the same time.
 */
#include "libs/vqz_common/runtime/block_on.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "libs/vqz_common/runtime/timeout.h"

namespace vqz_common::runtime {
namespace {

TEST(BlockOnTest, ValuesResultsAndVoid) {
  auto plain = block_on([]() -> asio::awaitable<int> {
    co_await sleep_secs(0.001f);
    co_return 3;
  }());
  static_assert(std::is_same_v<decltype(plain), base::Result<int>>);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, 3);

  // A Result comes back as it is, its error included.
  auto failed = block_on([]() -> asio::awaitable<base::Result<std::string>> {
    co_return base::make_error("no answer", base::ErrorKind::kNotFound);
  }());
  static_assert(std::is_same_v<decltype(failed), base::Result<std::string>>);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no answer");
  EXPECT_EQ(failed.error().kind(), base::ErrorKind::kNotFound);

  bool ran = false;
  auto done = block_on([](bool* flag) -> asio::awaitable<void> {
    *flag = true;
    co_return;
  }(&ran));
  EXPECT_TRUE(done);
  EXPECT_TRUE(ran);
}

TEST(BlockOnTest, AnExceptionBecomesAnErrorWithItsText) {
  auto r = block_on([]() -> asio::awaitable<base::Result<int>> {
    co_await sleep_secs(0.001f);
    throw std::runtime_error("the step broke");
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the step broke");
  auto v = block_on([]() -> asio::awaitable<void> {
    // An int carries no what() text, so a fixed message is expected. The co_return below is never
    // reached, but without it the lambda would be a plain function that throws before block_on is
    // entered.
    throw 5;
    co_return;
  }());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "unknown exception");
  // The thread can enter again afterwards.
  EXPECT_TRUE(block_on([]() -> asio::awaitable<void> { co_return; }()));
}

TEST(BlockOnTest, NestingIsRefusedWithAnErrorInsteadOfAStall) {
  auto outer = block_on([]() -> asio::awaitable<base::Result<std::string>> {
    auto inner = block_on([]() -> asio::awaitable<int> { co_return 1; }());
    // Both outcomes reach the outer caller as a string value, so the text, not the success of the
    // outer call, shows whether the inner call was refused.
    if (inner) co_return std::string("inner ran");
    co_return inner.error().message();
  }());
  ASSERT_TRUE(outer);
  EXPECT_EQ(*outer, kNestedBlockOn);
  // Leaving the outer call leaves the thread free again.
  auto again = block_on([]() -> asio::awaitable<int> { co_return 2; }());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 2);
}

TEST(BlockOnTest, ThreadsEnterSideBySide) {
  std::vector<std::thread> threads;
  std::vector<int> got(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &got] {
      auto r = block_on([](int v) -> asio::awaitable<int> {
        co_await sleep_secs(0.01f);
        co_return v;
      }(i));
      // Each thread writes its own element, so no lock is needed, and -1 matches none of the
      // expected 0 to 7.
      got[i] = r ? *r : -1;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], i);
}

}  // namespace
}  // namespace vqz_common::runtime
