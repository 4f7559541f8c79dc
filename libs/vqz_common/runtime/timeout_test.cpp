#include "libs/vqz_common/runtime/timeout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "libs/vqz_common/runtime/block_on.h"

namespace vqz_common::runtime {
namespace {

using std::chrono::milliseconds;

asio::awaitable<base::Result<int>> wait_then(milliseconds d, int value) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::make_error(ec.message(), base::ErrorKind::kCancelled);
  co_return value;
}

TEST(TimeoutFutureTest, ResultOwnErrorOrDeadline) {
  auto quick = []() -> asio::awaitable<int> { co_return 7; };
  auto r = block_on(timeout_future(1000, quick()));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);

  auto own = block_on(timeout_future(1000, []() -> asio::awaitable<base::Result<int>> {
    co_return base::make_error("own failure", base::ErrorKind::kIo);
  }()));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), "own failure");

  auto t = block_on(timeout_future(20, wait_then(std::chrono::seconds(5), 1)));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "deadline has elapsed");
  EXPECT_EQ(t.error().kind(), base::ErrorKind::kTimeout);

  auto v =
      block_on(timeout_future(20, []() -> asio::awaitable<void> { co_await sleep_secs(5); }()));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "deadline has elapsed");
  EXPECT_TRUE(block_on(timeout_future(1000, sleep_secs(0.001f))));

  // A deadline the clock cannot hold is pushed 30 years out instead of wrapping.
  const auto far = deadline_after(std::numeric_limits<std::uint64_t>::max());
  const auto expected = std::chrono::steady_clock::now() + std::chrono::seconds(946'080'000);
  EXPECT_LT(std::chrono::abs(far - expected), std::chrono::seconds(5));
}

// An operation that has finished its work when the cancellation reaches it (a frame decoded, a
// send gone out) keeps its result: the deadline never hides a completed step.
TEST(TimeoutFutureTest, AValueCompletedAfterTheCutStands) {
  auto finishes_anyway = []() -> asio::awaitable<base::Result<int>> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(5));
    (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return 42;
  };
  auto r = block_on(timeout_future(5, finishes_anyway()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 42);

  // A plain value may be what the cancellation made of the step (an outcome that records
  // "Operation canceled"): after the cut it is the time-out.
  auto plain_anyway = []() -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(5));
    (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return 42;
  };
  auto p = block_on(timeout_future(5, plain_anyway()));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "deadline has elapsed");
}

TEST(TimeoutFutureTest, ExceptionBeforeTheDeadlineIsRethrown) {
  auto throws = []() -> asio::awaitable<int> {
    throw std::runtime_error("broken step");
    co_return 0;
  };
  asio::io_context ctx;
  auto future = asio::co_spawn(ctx, timeout_future(1000, throws()), asio::use_future);
  ctx.run();
  EXPECT_THROW(future.get(), std::runtime_error);

  // Thrown because it was cancelled (use_awaitable): that is the time-out.
  auto cancelled_by_throw = []() -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(5));
    co_await t.async_wait(asio::use_awaitable);
    co_return 0;
  };
  auto r = block_on(timeout_future(5, cancelled_by_throw()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "deadline has elapsed");
}

// The caller's own cancellation (an outer race) reaches the operation, which ends; nothing hangs.
TEST(TimeoutFutureTest, OuterCancellationEndsTheOperation) {
  using namespace asio::experimental::awaitable_operators;
  auto outer = []() -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, milliseconds(10));
    auto raced = co_await (timeout_future(60'000, wait_then(std::chrono::seconds(60), 1)) ||
                           t.async_wait(asio::use_awaitable));
    co_return static_cast<int>(raced.index());
  };
  const auto start = std::chrono::steady_clock::now();
  auto r = block_on(outer());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Races whose halves complete on different threads of a multi-threaded runtime, from coroutines
// without a strand: every race ends with the value or the time-out, and nothing is torn down
// while another thread still uses it.
TEST(TimeoutFutureTest, ThousandsOfRacesOnAFourThreadRuntime) {
  asio::thread_pool pool(4);
  constexpr int kTasks = 8;
  constexpr int kRounds = 400;
  std::atomic<int> values{0};
  std::atomic<int> timeouts{0};
  std::atomic<int> other{0};
  std::vector<std::future<void>> done;
  for (int task = 0; task < kTasks; ++task) {
    done.push_back(asio::co_spawn(
        pool.get_executor(),
        [&, task]() -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            auto r = co_await timeout_future(1, wait_then(milliseconds((i + task) % 3), i));
            if (r && *r == i) {
              ++values;
            } else if (!r && r.error().message() == kDeadlineElapsed) {
              ++timeouts;
            } else {
              ++other;
            }
          }
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  pool.join();
  EXPECT_EQ(values + timeouts, kTasks * kRounds);
  EXPECT_EQ(other, 0);
  EXPECT_GT(values, 0);
}

}  // namespace
}  // namespace vqz_common::runtime
