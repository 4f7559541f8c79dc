#include "libs/vqz_common/runtime/handoff_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vqz_common::runtime {
namespace {

// A value with a heap part, so that a value lost, freed twice or never freed shows under the
// sanitizers; `after` is how many writer values its producer knew were queued before it.
struct Item {
  int producer = 0;
  int sequence = 0;
  std::int64_t after = 0;
  std::string payload;
};

Item item(int producer, int sequence, std::int64_t after = 0) {
  return Item{producer, sequence, after,
              "a payload longer than the short-string room " + std::to_string(sequence)};
}

// Several queues at once, each with its writer, two senders on threads of their own and a
// consumer that now and then stalls (the writer's ring fills and its values go through the
// lane). Per producer the values arrive in order without gaps or repeats; a sender's value
// comes after every writer value its sender saw queued; each consumer ends once every
// producer is gone.
TEST(HandoffQueueTest, ManyQueuesAndThreadsKeepOrderLoseNothingAndClose) {
  constexpr int kQueues = 4;
  constexpr int kWriterItems = 20000;
  constexpr int kSenderItems = 5000;
  constexpr int kSenders = 2;
  std::vector<std::thread> threads;
  std::vector<std::string> faults(kQueues);
  std::vector<int> totals(kQueues, 0);
  for (int q = 0; q < kQueues; ++q) {
    auto queue = make_handoff_queue<Item>();
    auto written = std::make_shared<std::atomic<std::int64_t>>(0);
    threads.emplace_back([&, q, receiver = std::move(queue.receiver)]() mutable {
      std::vector<int> next(kSenders + 1, 0);
      std::int64_t writer_seen = 0;
      int count = 0;
      auto take = [&](Item&& value) {
        ++count;
        if (!faults[q].empty()) return;
        if (value.sequence != next[value.producer]) {
          faults[q] = "producer " + std::to_string(value.producer) + " gave " +
                      std::to_string(value.sequence) + " for " +
                      std::to_string(next[value.producer]);
        } else if (value.after > writer_seen) {
          faults[q] = "a sender's value came before writer value " + std::to_string(value.after);
        } else if (value.payload.find(std::to_string(value.sequence)) == std::string::npos) {
          faults[q] = "a payload was damaged";
        }
        ++next[value.producer];
        if (value.producer == 0) ++writer_seen;
      };
      int turns = 0;
      while (receiver.take_all_blocking(take)) {
        if (++turns % 97 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      totals[q] = count;
    });
    threads.emplace_back([writer = std::move(queue.writer), written]() mutable {
      for (int i = 0; i < kWriterItems; ++i) {
        ASSERT_TRUE(writer.emplace(item(0, i)));
        written->store(i + 1, std::memory_order_release);
        if (i % 4096 == 0) std::this_thread::yield();
      }
    });
    for (int s = 1; s <= kSenders; ++s) {
      threads.emplace_back([sender = queue.sender, s, written] {
        for (int i = 0; i < kSenderItems; ++i) {
          ASSERT_TRUE(sender.send(item(s, i, written->load(std::memory_order_acquire))));
        }
      });
    }
    queue.sender.reset();
  }
  for (auto& t : threads) t.join();
  for (int q = 0; q < kQueues; ++q) {
    EXPECT_EQ(faults[q], "") << "queue " << q;
    EXPECT_EQ(totals[q], kWriterItems + kSenders * kSenderItems) << "queue " << q;
  }
}

// One value at a time, each waited for by the other side: a wake-up lost between the
// consumer's last look and its sleep would stop this test.
TEST(HandoffQueueTest, ASleepingConsumerIsWokenForEveryValue) {
  constexpr int kRounds = 20000;
  auto queue = make_handoff_queue<Item>();
  queue.sender.reset();
  std::atomic<int> taken{0};
  std::thread consumer([&, receiver = std::move(queue.receiver)]() mutable {
    while (receiver.take_all_blocking([&](Item&&) { taken.fetch_add(1); })) {
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(queue.writer.emplace(item(0, i)));
    // Often the consumer is asleep by the next value, sometimes still looking.
    while (taken.load() != i + 1) {
      if (i % 2 == 0) std::this_thread::yield();
    }
  }
  queue.writer.reset();
  consumer.join();
  EXPECT_EQ(taken.load(), kRounds);
}

// Without a consumer the writer's ring fills and the rest waits in the lane, with the senders'
// values between: all come out in the order they were queued, and taken values are freed.
TEST(HandoffQueueTest, AFullRingKeepsTheOrderOfWriterAndSenders) {
  auto queue = make_handoff_queue<std::shared_ptr<int>>();
  auto counter = std::make_shared<int>(0);
  constexpr int kValues = 1000;
  std::vector<int> expected;
  for (int i = 0; i < kValues; ++i) {
    auto value = std::make_shared<int>(i);
    if (i % 7 == 3) {
      ASSERT_TRUE(queue.sender.send(value));
    } else {
      ASSERT_TRUE(queue.writer.emplace(value));
    }
    expected.push_back(i);
    // Taken in the middle: the ring has room again while the lane still holds values.
    if (i == 600) {
      std::vector<int> first;
      queue.receiver.try_take_all([&](std::shared_ptr<int>&& v) { first.push_back(*v); });
      EXPECT_EQ(first, std::vector<int>(expected.begin(), expected.end()));
      expected.clear();
    }
  }
  std::vector<int> rest;
  queue.receiver.try_take_all([&](std::shared_ptr<int>&& v) { rest.push_back(*v); });
  EXPECT_EQ(rest, expected);
  EXPECT_EQ(queue.receiver.size(), 0u);
}

// A value counts as queued until the consumer's take has returned for it: also the lane's
// values, which the consumer moves out together and takes one by one.
TEST(HandoffQueueTest, AValueCountsUntilItsTakeHasReturned) {
  auto queue = make_handoff_queue<int>();
  constexpr int kValues = 700;
  for (int i = 0; i < kValues; ++i) {
    if (i % 5 == 2) {
      ASSERT_TRUE(queue.sender.send(i));
    } else {
      ASSERT_TRUE(queue.writer.emplace(i));
    }
  }
  EXPECT_EQ(queue.writer.size(), std::size_t{kValues});
  int taken = 0;
  queue.receiver.try_take_all([&](int&& value) {
    EXPECT_EQ(value, taken);
    EXPECT_EQ(queue.writer.size(), std::size_t(kValues - taken)) << "at value " << value;
    ++taken;
  });
  EXPECT_EQ(taken, kValues);
  EXPECT_EQ(queue.writer.size(), 0u);
  EXPECT_EQ(queue.sender.size(), 0u);
}

// A writer that finds the backlog at its bound is rung once the consumer takes a value; a
// consumer that takes while nobody asked rings nothing, and a queue without a bell only
// answers.
TEST(HandoffQueueTest, AWriterAtItsBoundIsRungWhenTheConsumerTakes) {
  boost::asio::io_context io;
  auto bell = std::make_shared<Doorbell>(io.get_executor());
  auto queue = make_handoff_queue<int>(bell);
  std::vector<bool> rung;
  auto take = [&](int&&) { rung.push_back(bell->pending()); };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.writer.emplace(i));
  EXPECT_FALSE(queue.writer.backlog_at(4));
  queue.receiver.try_take_all(take);
  EXPECT_EQ(rung, std::vector<bool>(3, false));
  EXPECT_FALSE(bell->pending());

  rung.clear();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.writer.emplace(i));
  ASSERT_TRUE(queue.sender.send(3));
  EXPECT_TRUE(queue.writer.backlog_at(4));
  EXPECT_FALSE(bell->pending());
  // Rung as soon as the first value is taken.
  queue.receiver.try_take_all(take);
  EXPECT_EQ(rung, (std::vector<bool>{false, true, true, true}));
  EXPECT_FALSE(queue.writer.backlog_at(1));

  auto plain = make_handoff_queue<int>();
  ASSERT_TRUE(plain.writer.emplace(1));
  EXPECT_TRUE(plain.writer.backlog_at(1));
  EXPECT_FALSE(HandoffWriter<int>().backlog_at(0));
}

// A writer that waits on the bell whenever its bound of values is queued, beside a consumer
// thread that now and then stops on a value until the writer waits behind it: the queue never
// holds more than the bound, every value comes in order, and no ring is lost (a lost one would
// stop the writer for good).
TEST(HandoffQueueTest, AWriterHeldToItsBoundGoesOnAsTheConsumerTakes) {
  constexpr int kValues = 20000;
  constexpr std::size_t kBound = 64;
  boost::asio::io_context io;
  auto bell = std::make_shared<Doorbell>(io.get_executor());
  auto queue = make_handoff_queue<Item>(bell);
  queue.sender.reset();
  std::atomic<int> taken{0};
  std::atomic<bool> waiting{false};
  std::atomic<bool> in_order{true};
  std::atomic<bool> written{false};
  std::thread consumer([&, receiver = std::move(queue.receiver)]() mutable {
    while (receiver.take_all_blocking([&](Item&& value) {
      if (value.sequence != taken.load()) in_order = false;
      if (taken.fetch_add(1) % 97 == 0) {
        while (!waiting.load() && !written.load()) std::this_thread::yield();
      }
    })) {
    }
  });
  std::size_t most = 0;
  int holds = 0;
  // A wait on the bell is no work of the context's: the guard keeps it running till the end.
  auto work = boost::asio::make_work_guard(io);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < kValues; ++i) {
          while (queue.writer.backlog_at(kBound)) {
            ++holds;
            waiting = true;
            co_await bell->wait();
            waiting = false;
          }
          EXPECT_TRUE(queue.writer.emplace(item(0, i)));
          most = std::max(most, queue.writer.size());
        }
        written = true;
        queue.writer.reset();
        work.reset();
      },
      boost::asio::detached);
  io.run();
  consumer.join();
  EXPECT_EQ(taken.load(), kValues);
  EXPECT_TRUE(in_order.load());
  EXPECT_EQ(most, kBound);
  EXPECT_GE(holds, kValues / 97 - 1);
}

TEST(HandoffQueueTest, AGoneConsumerFailsWritesAndSendsAndFreesWhatWasQueued) {
  auto queue = make_handoff_queue<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(1);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(queue.writer.emplace(value));
  ASSERT_TRUE(queue.sender.send(value));
  EXPECT_EQ(value.use_count(), 302);
  queue.receiver.reset();
  EXPECT_EQ(value.use_count(), 1);
  EXPECT_FALSE(queue.writer.emplace(value));
  EXPECT_FALSE(queue.sender.send(value));
  EXPECT_TRUE(queue.sender.is_closed());
  EXPECT_EQ(value.use_count(), 1);
}

TEST(HandoffQueueTest, ClosedOnlyOnceEveryProducerIsGoneAndTheQueueDrained) {
  auto queue = make_handoff_queue<int>();
  ASSERT_TRUE(queue.writer.emplace(1));
  ASSERT_TRUE(queue.sender.send(2));
  queue.writer.reset();
  EXPECT_EQ(queue.receiver.try_receive(), 1);
  queue.sender.reset();
  // The last value is still to come after the close.
  EXPECT_EQ(queue.receiver.receive_blocking(), 2);
  EXPECT_EQ(queue.receiver.receive_blocking(), std::nullopt);
  std::vector<int> none;
  EXPECT_FALSE(queue.receiver.take_all_blocking([&](int&& v) { none.push_back(v); }));
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace vqz_common::runtime
