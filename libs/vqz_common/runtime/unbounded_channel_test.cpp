#include "libs/vqz_common/runtime/unbounded_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace vqz_common::runtime {
namespace {

using Item = std::pair<int, int>;  // (producer, sequence)

TEST(UnboundedChannelTest, ManyThreadsKeepEachProducersOrderAndTheLastSenderCloses) {
  asio::thread_pool pool(2);
  auto channel = make_unbounded_channel<Item>(pool.get_executor());
  constexpr int kProducers = 6;
  constexpr int kItems = 5000;
  auto received = asio::co_spawn(
      pool,
      [receiver = std::move(channel.receiver)]() mutable -> asio::awaitable<std::map<int, int>> {
        std::map<int, int> next;
        while (auto item = co_await receiver.receive()) {
          // Per producer the sequence arrives in order, without gaps.
          if (next[item->first] != item->second) co_return std::map<int, int>{{-1, item->second}};
          ++next[item->first];
        }
        co_return next;
      },
      asio::use_future);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([sender = channel.sender, p] {
      for (int i = 0; i < kItems; ++i) ASSERT_TRUE(sender.send({p, i}));
    });
  }
  channel.sender.reset();
  for (auto& thread : producers) thread.join();
  auto next = received.get();
  ASSERT_EQ(next.size(), static_cast<std::size_t>(kProducers));
  for (auto& [producer, count] : next) EXPECT_EQ(count, kItems) << producer;
}

// The queue's ring: a head in the middle when it grows, a burst past the kept size, and every
// taken value freed at once (its slot does not hold it).
TEST(UnboundedChannelTest, OrderHoldsAcrossWrapsGrowthAndBurstsAndTakenValuesAreFreed) {
  asio::io_context io;
  auto channel = make_unbounded_channel<std::unique_ptr<int>>(io.get_executor());
  int next_in = 0;
  int next_out = 0;
  auto take = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto v = channel.receiver.try_receive();
      ASSERT_TRUE(v && *v) << "value " << next_out;
      ASSERT_EQ(**v, next_out);
      ++next_out;
    }
  };
  auto put = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(channel.sender.send(std::make_unique<int>(next_in++)));
  };
  // Rounds that wrap the head, then grow the ring while it is wrapped.
  for (int round = 0; round < 50; ++round) {
    put(11);
    take(7);
  }
  put(3000);
  EXPECT_EQ(channel.receiver.size(), static_cast<std::size_t>(next_in - next_out));
  take(next_in - next_out);
  EXPECT_FALSE(channel.receiver.try_receive());
  // After the burst was drained the channel serves on.
  put(5);
  take(5);

  auto shared = make_unbounded_channel<std::shared_ptr<int>>(io.get_executor());
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  shared.sender.send(std::move(value));
  shared.sender.send(std::make_shared<int>(2));
  shared.receiver.try_receive().reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(shared.receiver.size(), 1u);
}

TEST(UnboundedChannelTest, AGoneReceiverFailsSendsAndDropsWhatWasQueued) {
  asio::io_context io;
  auto channel = make_unbounded_channel<std::shared_ptr<int>>(io.get_executor());
  auto value = std::make_shared<int>(1);
  ASSERT_TRUE(channel.sender.send(value));
  EXPECT_FALSE(channel.sender.is_closed());
  channel.receiver.reset();
  EXPECT_TRUE(channel.sender.is_closed());
  EXPECT_FALSE(channel.sender.send(value));
  EXPECT_EQ(value.use_count(), 1);  // the queued copy went with the receiver
}

TEST(UnboundedChannelTest, ClosedOnlyOnceDrainedAndPollingKeepsTheValue) {
  asio::io_context io;
  auto channel = make_unbounded_channel<int>(io.get_executor());
  channel.sender.send(7);
  channel.sender.reset();
  EXPECT_FALSE(channel.receiver.closed());  // a value is still queued
  EXPECT_EQ(channel.receiver.size(), 1u);
  EXPECT_EQ(channel.receiver.try_receive(), 7);
  EXPECT_TRUE(channel.receiver.closed());
  EXPECT_EQ(channel.receiver.receive_blocking(), std::nullopt);
}

TEST(UnboundedChannelTest, LookingAgainLosesNoValue) {
  asio::io_context io;
  auto channel = make_unbounded_channel<int>(io.get_executor());
  for (int i = 0; i < 3; ++i) channel.sender.send(i);
  EXPECT_FALSE(channel.receiver.closed());
  EXPECT_FALSE(channel.receiver.closed());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(channel.receiver.try_receive(), i);
  EXPECT_EQ(channel.receiver.try_receive(), std::nullopt);
}

TEST(UnboundedChannelTest, AMovedReceiverKeepsTheValueALookSetAside) {
  asio::io_context io;
  auto channel = make_unbounded_channel<int>(io.get_executor());
  channel.sender.send(1);
  channel.sender.send(2);
  channel.sender.reset();
  EXPECT_FALSE(channel.receiver.closed());  // sets 1 aside
  ChannelReceiver<int> built(std::move(channel.receiver));
  EXPECT_FALSE(built.closed());
  ChannelReceiver<int> assigned;
  assigned = std::move(built);
  EXPECT_EQ(assigned.size(), 2u);
  EXPECT_EQ(assigned.try_receive(), 1);
  EXPECT_EQ(assigned.try_receive(), 2);
  EXPECT_TRUE(assigned.closed());
}

TEST(UnboundedChannelTest, OneDoorbellWakesAWaiterForAnyOfItsChannels) {
  asio::io_context io;
  auto first = make_unbounded_channel<int>(io.get_executor());
  auto second = make_unbounded_channel<int>(io.get_executor());
  auto bell = std::make_shared<Doorbell>(io.get_executor());
  first.receiver.set_doorbell(bell);
  second.receiver.set_doorbell(bell);
  std::vector<int> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (seen.size() < 3) {
          bool any = false;
          for (auto* receiver : {&first.receiver, &second.receiver}) {
            if (auto value = receiver->try_receive()) {
              seen.push_back(*value);
              any = true;
            }
          }
          if (!any) co_await bell->wait();
        }
      },
      asio::detached);
  std::thread producer([&] {
    second.sender.send(2);
    first.sender.send(1);
    second.sender.send(3);
  });
  producer.join();
  io.run_for(std::chrono::seconds(5));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

// A task left waiting on a bell when its io_context goes: the wait goes with the context, as
// Asio's own pending operations do, and a ring from another thread afterwards (a reader
// thread that outlives the loop) resumes nothing. Many rounds, the ring racing the end.
// A bell rings on install only when there is something to see: a queued value, a value kept by an
// earlier look, or the close. Installing the bell already in place changes nothing.
TEST(UnboundedChannelTest, InstallingABellRingsItOnlyForWhatIsAlreadyThere) {
  asio::io_context io;
  auto channel = make_unbounded_channel<int>(io.get_executor());
  auto bell = std::make_shared<Doorbell>(io.get_executor());
  channel.receiver.set_doorbell(bell);
  EXPECT_FALSE(bell->pending()) << "an empty open channel rang its new bell";
  channel.receiver.set_doorbell(bell);
  EXPECT_FALSE(bell->pending());

  channel.sender.send(1);
  EXPECT_TRUE(bell->pending());
  auto other = std::make_shared<Doorbell>(io.get_executor());
  channel.receiver.set_doorbell(other);
  EXPECT_TRUE(other->pending()) << "a queued value did not wake the new listener";

  EXPECT_FALSE(channel.receiver.closed());  // keeps the value aside
  auto third = std::make_shared<Doorbell>(io.get_executor());
  channel.receiver.set_doorbell(third);
  EXPECT_TRUE(third->pending()) << "the value kept aside did not wake the new listener";
  EXPECT_EQ(channel.receiver.try_receive(), 1);

  channel.sender.reset();
  auto fourth = std::make_shared<Doorbell>(io.get_executor());
  channel.receiver.set_doorbell(fourth);
  EXPECT_TRUE(fourth->pending()) << "the close did not wake the new listener";
}

// A loop that installs its bell on every turn, as a listener does that lends its channel to
// others meanwhile, sleeps while nothing comes: its context runs out of work rather than turning
// it over for ever, and a value wakes it once.
TEST(UnboundedChannelTest, ALoopThatReinstallsItsBellEachTurnParksWhileIdle) {
  asio::io_context io;
  auto channel = make_unbounded_channel<int>(io.get_executor());
  auto bell = std::make_shared<Doorbell>(io.get_executor());
  int turns = 0;
  std::vector<int> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          ++turns;
          channel.receiver.set_doorbell(bell);
          if (auto value = channel.receiver.try_receive()) {
            seen.push_back(*value);
            if (*value < 0) co_return;
            continue;
          }
          co_await bell->wait();
        }
      },
      asio::detached);
  auto ready_handlers = [&] {
    int ran = 0;
    while (ran < 1000 && io.poll_one() != 0) ++ran;
    return ran;
  };
  EXPECT_LT(ready_handlers(), 1000) << "the idle loop never parked";
  const int idle_turns = turns;
  EXPECT_EQ(ready_handlers(), 0);
  EXPECT_EQ(turns, idle_turns);

  channel.sender.send(5);
  EXPECT_LT(ready_handlers(), 1000);
  EXPECT_EQ(seen, std::vector<int>{5});
  EXPECT_LE(turns, idle_turns + 3);
  channel.sender.send(-1);
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(seen, (std::vector<int>{5, -1}));
}

TEST(UnboundedChannelTest, AWaitLeftWhenItsContextEndsGoesWithItAndALaterRingResumesNothing) {
  for (int round = 0; round < 500; ++round) {
    auto resumed = std::make_shared<std::atomic<bool>>(false);
    auto frame_gone = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Doorbell> bell;
    {
      asio::io_context io;
      bell = std::make_shared<Doorbell>(io.get_executor());
      struct Sentinel {
        std::shared_ptr<std::atomic<bool>> gone;
        ~Sentinel() { *gone = true; }
      };
      // On a strand of the loop, as a bounded operation runs, every other round.
      auto executor = round % 2 == 0 ? asio::any_io_executor(io.get_executor())
                                     : asio::any_io_executor(asio::make_strand(io));
      asio::co_spawn(
          executor,
          [bell, resumed,
           sentinel = std::make_shared<Sentinel>(Sentinel{frame_gone})]() -> asio::awaitable<void> {
            co_await bell->wait();
            *resumed = true;
          },
          asio::detached);
      io.poll();  // the task now waits; nothing counts as work, so a run would return here too
      ASSERT_FALSE(*resumed);
    }
    EXPECT_TRUE(*frame_gone) << round;
    std::thread ringer([&] { bell->ring(); });
    ringer.join();
    EXPECT_FALSE(*resumed) << round;
    EXPECT_TRUE(bell->pending());
  }
}

// A bell made for a strand of a context, whose last share a reader thread drops after the
// context is gone (as a connection's reader does at the end of a process): nothing of the
// context is touched then.
TEST(UnboundedChannelTest, ABellMadeForAStrandMayOutliveItsContext) {
  std::shared_ptr<Doorbell> bell;
  {
    asio::io_context io;
    bell = std::make_shared<Doorbell>(asio::make_strand(io));
    asio::co_spawn(
        asio::make_strand(io), [bell]() -> asio::awaitable<void> { co_await bell->wait(); },
        asio::detached);
    io.poll();
  }
  std::thread reader([held = std::move(bell)]() mutable {
    held->ring();
    held.reset();
  });
  reader.join();
  EXPECT_EQ(bell, nullptr);
}

// A loop waits on its bell again and again: the context lists the bell once.
TEST(UnboundedChannelTest, ABellWaitedOnManyTimesIsListedOnceByItsContext) {
  asio::io_context io;
  auto bell = std::make_shared<Doorbell>(io.get_executor());
  int woken = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 10000; ++i) {
          co_await bell->wait();
          ++woken;
        }
      },
      asio::detached);
  for (int i = 0; i < 10000; ++i) {
    io.poll();
    bell->ring();
  }
  io.poll();
  EXPECT_EQ(woken, 10000);
  EXPECT_EQ(asio::use_service<detail::DoorbellWaits>(io).listed(), 1u);
}

TEST(UnboundedChannelTest, BlockingReceiverOnAThreadSeesValuesThenTheClose) {
  asio::io_context io;
  auto channel = make_unbounded_channel<int>(io.get_executor());
  std::vector<int> seen;
  std::thread consumer([&, receiver = std::move(channel.receiver)]() mutable {
    while (auto value = receiver.receive_blocking()) seen.push_back(*value);
  });
  for (int i = 0; i < 1000; ++i) channel.sender.send(i);
  channel.sender.reset();
  consumer.join();
  ASSERT_EQ(seen.size(), 1000u);
  EXPECT_EQ(seen.back(), 999);
}

// The bounded blocking wait: a value or the close ends it early, a quiet open channel lets it
// run out, and a value an earlier look set aside comes first.
TEST(UnboundedChannelTest, BoundedBlockingReceiveEndsOnAValueTheCloseOrItsBound) {
  asio::io_context io;
  auto channel = make_unbounded_channel<int>(io.get_executor());
  auto& receiver = channel.receiver;
  EXPECT_EQ(receiver.receive_blocking_for(std::chrono::milliseconds(1)), std::nullopt);
  EXPECT_FALSE(receiver.closed());
  std::thread sender([&] { channel.sender.send(7); });
  EXPECT_EQ(receiver.receive_blocking_for(std::chrono::hours(1)), 7);
  sender.join();
  channel.sender.send(8);
  EXPECT_FALSE(receiver.closed());  // looks at the 8 and keeps it
  EXPECT_EQ(receiver.receive_blocking_for(std::chrono::milliseconds(0)), 8);
  std::thread closer([&] { channel.sender.reset(); });
  EXPECT_EQ(receiver.receive_blocking_for(std::chrono::hours(1)), std::nullopt);
  closer.join();
  EXPECT_TRUE(receiver.closed());
}

// Taking runs at once: several producers' values arrive whole and in each producer's order, a
// value kept by an earlier look comes first, and the blocking form ends once closed and drained.
TEST(UnboundedChannelTest, RunsTakenAtOnceKeepOrderAndSeeTheClose) {
  asio::io_context io;
  auto channel = make_unbounded_channel<Item>(io.get_executor());
  FifoSlots<Item> run;
  EXPECT_FALSE(channel.receiver.try_receive_all(run));
  channel.sender.send({9, 0});
  channel.sender.send({9, 1});
  EXPECT_FALSE(channel.receiver.closed());  // keeps {9, 0} aside
  run.emplace_back(Item{8, 0});             // appended to what `run` holds
  ASSERT_TRUE(channel.receiver.try_receive_all(run));
  std::vector<Item> got;
  while (!run.empty()) got.push_back(*run.pop_front());
  EXPECT_EQ(got, (std::vector<Item>{{8, 0}, {9, 0}, {9, 1}}));

  constexpr int kProducers = 4, kItems = 20000;
  std::map<int, int> next;
  std::size_t taken = 0;
  bool in_order = true;
  std::thread consumer([&, receiver = std::move(channel.receiver)]() mutable {
    FifoSlots<Item> batch;
    while (receiver.receive_all_blocking(batch)) {
      while (!batch.empty()) {
        const Item item = *batch.pop_front();
        in_order &= next[item.first]++ == item.second;
        ++taken;
      }
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, sender = channel.sender] {
      for (int i = 0; i < kItems; ++i) sender.send({p, i});
    });
  }
  for (auto& producer : producers) producer.join();
  channel.sender.reset();
  consumer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(taken, std::size_t{kProducers} * kItems);
}

}  // namespace
}  // namespace vqz_common::runtime
