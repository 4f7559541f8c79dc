#include "src/port_forward_mux/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace libquorvane::port_forward_mux {
namespace {

namespace asio = boost::asio;

// Four threads send numbered items while the receiver alternates between taking the queue and
// waiting with a direct taker that takes some items on the senders' threads and leaves others
// (which the receiver then takes first). Every item is taken exactly once and each sender's items
// in the order it sent them; the taker never runs twice at once, nor while the receiver works.
TEST(QueueDirectTaker, EveryItemOnceAndInOrderWhoeverTakesIt) {
  constexpr int kSenders = 4;
  constexpr int kItems = 5'000;
  asio::thread_pool pool(4);
  // Senders copy (they count themselves), so the pair's own sender goes with this block.
  std::optional<QueueSender<std::pair<int, int>>> sender;
  std::optional<QueueReceiver<std::pair<int, int>>> receiver_slot;
  {
    auto [first_sender, first_receiver] = make_queue<std::pair<int, int>>(pool.get_executor());
    sender.emplace(first_sender);
    receiver_slot.emplace(std::move(first_receiver));
  }
  auto& receiver = *receiver_slot;
  std::mutex mutex;
  std::map<int, std::vector<int>> taken;  // sender -> its items in the order taken
  std::atomic<int> inside{0};
  std::atomic<int> direct_calls{0};
  std::atomic<bool> overlapped{false};
  auto record = [&](const std::pair<int, int>& item) {
    std::lock_guard lock(mutex);
    taken[item.first].push_back(item.second);
  };
  using Receiver = QueueReceiver<std::pair<int, int>>;
  auto taker = std::make_shared<const std::function<bool(std::pair<int, int>&)>>(
      [&](std::pair<int, int>& item) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++direct_calls;
        const bool take = item.second % 3 != 0;
        if (take) record(item);
        inside.fetch_sub(1);
        return take;
      });
  auto done = asio::co_spawn(
      pool,
      // The receiver lives here, not in the lambda: a coroutine lambda's captures go with the
      // lambda object, before the coroutine ends.
      [&]() -> asio::awaitable<void> {
        for (;;) {
          std::optional<std::pair<int, int>> item;
          const auto poll = receiver.try_pop(item);
          if (poll == Receiver::Poll::kClosed) co_return;
          if (poll == Receiver::Poll::kItem) {
            if (inside.load() != 0) overlapped = true;
            record(*item);
            continue;
          }
          co_await receiver.wait_taking_directly(taker);
        }
      },
      asio::use_future);
  {
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([s, copy = *sender] mutable {
        for (int i = 0; i < kItems; ++i) {
          ASSERT_TRUE(copy.send({s, i}));
          if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      });
    }
    for (auto& t : senders) t.join();
  }
  sender.reset();  // the last sender goes: the queue closes
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  done.get();
  EXPECT_FALSE(overlapped);
  EXPECT_GT(direct_calls.load(), 0);
  for (int s = 0; s < kSenders; ++s) {
    ASSERT_EQ(taken[s].size(), static_cast<std::size_t>(kItems)) << "sender " << s;
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(taken[s][i], i) << "sender " << s;
  }
  pool.join();
}

// A direct taker leaves its item while the receiver goes away: the item has nowhere to go, so
// the send reports it lost rather than delivered.
TEST(QueueDirectTaker, AnItemLeftAfterTheReceiverWentAwayFailsItsSend) {
  asio::io_context io;
  auto made = make_queue<int>(io.get_executor());
  QueueSender<int> sender(std::move(made.first));
  std::optional<QueueReceiver<int>> receiver(std::move(made.second));
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto taker = std::make_shared<const std::function<bool(int&)>>([&](int&) {
    entered.set_value();
    released.wait();
    return false;
  });
  asio::co_spawn(io, receiver->wait_taking_directly(taker), asio::detached);
  io.poll();  // the receiver now waits with its taker; `io` does not run again
  auto sent = std::async(std::launch::async, [&] { return sender.send(1); });
  entered.get_future().wait();
  std::thread dropper([&] { receiver.reset(); });
  while (sender.receiver_alive()) std::this_thread::yield();
  release.set_value();
  EXPECT_FALSE(sent.get());
  dropper.join();
}

}  // namespace
}  // namespace libquorvane::port_forward_mux
