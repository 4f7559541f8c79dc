// unit
// A step started ahead: its result handed over once, or, when nobody takes it, cancelled and
// what it still brings discarded.
#include "src/client/head_start.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>
#include <vector>

namespace libquorvane::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A step that waits on a timer of `wait` and then yields `value`; cancelled, it yields the
// value all the same when `value_when_cancelled`, else an error. `ended` counts its ends.
HeadStart<int>::Step timed_step(std::chrono::milliseconds wait, int value,
                                bool value_when_cancelled, int* ended) {
  return [=]() -> asio::awaitable<base::Result<int>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    ++*ended;
    if (ec && !value_when_cancelled) co_return base::make_error("cancelled");
    co_return value;
  };
}

TEST(HeadStart, TheResultIsHandedOverOnceAndNothingIsDiscarded) {
  struct Case {
    std::chrono::milliseconds wait;  // 0: done before take() is called
    bool fails;
  };
  for (const Case c : {Case{0ms, false}, Case{20ms, false}, Case{20ms, true}}) {
    SCOPED_TRACE(c.wait.count());
    asio::io_context io;
    base::FakeClock clock;
    std::vector<int> discarded;
    int ended = 0;
    base::Result<int> got = std::unexpected(base::Error("not taken"));
    auto run = [&]() -> asio::awaitable<void> {
      HeadStart<int> ahead;
      auto step = timed_step(c.wait, 7, false, &ended);
      if (c.fails) {
        step = []() -> asio::awaitable<base::Result<int>> { co_return base::make_error("no"); };
      }
      ahead.start(
          co_await asio::this_coro::executor, step, [&](int& v) { discarded.push_back(v); }, clock);
      EXPECT_TRUE(ahead.pending());
      if (c.wait == 0ms) {
        // Let the step finish first.
        asio::steady_timer pause(co_await asio::this_coro::executor, 10ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
      got = co_await ahead.take();
      EXPECT_FALSE(ahead.pending());
      ahead.abandon();  // nothing left to abandon
    };
    asio::co_spawn(io, run(), asio::detached);
    io.run();
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "no");
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, 7);
    }
    EXPECT_TRUE(discarded.empty());
  }
}

// How long a result has waited counts from the end of its step, on the clock it was given.
TEST(HeadStart, IdleTimeCountsFromTheEndOfTheStep) {
  asio::io_context io;
  base::FakeClock clock;
  int ended = 0;
  auto run = [&]() -> asio::awaitable<void> {
    HeadStart<int> ahead;
    EXPECT_EQ(ahead.idle_ms(), 0u);
    // The step takes 20 ms of real time; the clock moves on only after it has ended.
    clock.advance(5s);
    ahead.start(
        co_await asio::this_coro::executor, timed_step(20ms, 3, false, &ended), [](int&) {}, clock);
    EXPECT_FALSE(ahead.ready());
    EXPECT_EQ(ahead.idle_ms(), 0u);
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (int i = 0; i < 60000 && !ahead.ready(); ++i) {
      tick.expires_after(1ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(ahead.ready());
    EXPECT_EQ(ahead.idle_ms(), 0u);
    clock.advance(3001ms);
    EXPECT_EQ(ahead.idle_ms(), 3001u);
    auto got = co_await ahead.take();
    EXPECT_EQ(got.value_or(0), 3);
    EXPECT_EQ(ahead.idle_ms(), 0u);
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  EXPECT_EQ(ended, 1);
}

TEST(HeadStart, AnAbandonedStepIsCancelledAndWhatItBringsIsDiscarded) {
  struct Case {
    const char* name;
    bool finished_first;        // abandoned after the step ended, else while it waits
    bool value_when_cancelled;  // the cancelled step yields a value all the same
    bool dropped;               // the holder is destroyed (no abandon() call)
    std::vector<int> discarded;
  };
  const Case cases[] = {
      {"abandoned while waiting, ends with an error", false, false, false, {}},
      {"abandoned while waiting, brings a value", false, true, false, {7}},
      {"abandoned after it ended", true, false, false, {7}},
      {"dropped after it ended", true, false, true, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    base::FakeClock clock;
    std::vector<int> discarded;
    int ended = 0;
    auto run = [&]() -> asio::awaitable<void> {
      auto ahead = std::make_unique<HeadStart<int>>();
      // An hour unless cancelled, or at once.
      const auto wait = c.finished_first ? 0ms : std::chrono::milliseconds(3'600'000);
      ahead->start(
          co_await asio::this_coro::executor, timed_step(wait, 7, c.value_when_cancelled, &ended),
          [&](int& v) { discarded.push_back(v); }, clock);
      asio::steady_timer pause(co_await asio::this_coro::executor, 10ms);
      co_await pause.async_wait(asio::use_awaitable);
      if (c.dropped) {
        ahead.reset();
      } else {
        ahead->abandon();
        EXPECT_FALSE(ahead->pending());
      }
    };
    asio::co_spawn(io, run(), asio::detached);
    // An hour's step that was cancelled lets the runtime run out of work at once.
    const auto began = std::chrono::steady_clock::now();
    io.run();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(discarded, c.discarded);
  }
}

TEST(HeadStart, DroppedWhileWaitingTheStepEndsOnItsOwnAndItsValueIsDiscarded) {
  asio::io_context io;
  base::FakeClock clock;
  std::vector<int> discarded;
  int ended = 0;
  auto run = [&]() -> asio::awaitable<void> {
    HeadStart<int> ahead;
    ahead.start(
        co_await asio::this_coro::executor, timed_step(30ms, 9, false, &ended),
        [&](int& v) { discarded.push_back(v); }, clock);
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(discarded, std::vector<int>{9});
}

// A runtime torn down while the step waits: the step's frame goes with it, nothing is resumed
// and nothing is discarded twice.
TEST(HeadStart, ARuntimeStoppedUnderAPendingStepTearsDownCleanly) {
  std::vector<int> discarded;
  int ended = 0;
  base::FakeClock clock;
  {
    asio::io_context io;
    auto holder = std::make_shared<HeadStart<int>>();
    auto run = [&, holder]() -> asio::awaitable<void> {
      holder->start(
          co_await asio::this_coro::executor,
          timed_step(std::chrono::milliseconds(3'600'000), 1, true, &ended),
          [&](int& v) { discarded.push_back(v); }, clock);
      asio::steady_timer forever(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(3'600'000));
      co_await forever.async_wait(asio::use_awaitable);
    };
    asio::co_spawn(io, run(), asio::detached);
    io.run_for(20ms);
    io.stop();
  }
  EXPECT_EQ(ended, 0);
  EXPECT_TRUE(discarded.empty());
}

}  // namespace
}  // namespace libquorvane::client
