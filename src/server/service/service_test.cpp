#include "src/server/service/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "libs/vqz_common/log/log_test_support.h"
#include "src/server/service/fake_message_sender.h"
#include "src/server/service/fake_sleeper.h"

namespace libquorvane::server::service {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeSleeper;
using ::testing::IsEmpty;
using testing::RecordingSender;
using testing::subscriber_of;
using ::testing::UnorderedElementsAre;
using Sleeps = std::vector<std::chrono::nanoseconds>;
using vqz_common::log::LogCapture;

vqz::Message cursor_at(int x) {
  vqz::Message message;
  vqz::CursorPosition position;
  position.x = x;
  message.set_cursor_position(position);
  return message;
}

int x_of(const MessagePtr& message) { return message->cursor_position().x; }

std::vector<int> xs(const RecordingSender& sender) {
  std::vector<int> out;
  for (const auto& m : sender.messages()) out.push_back(x_of(m));
  return out;
}

// A service whose loops pause through a gated fake sleeper on a fake clock.
struct LoopFixture {
  base::FakeClock clock;
  FakeSleeper sleeper{&clock};
  PlainServiceHandle service =
      PlainServiceHandle::create("test", false, LoopTiming{&clock, &sleeper});
  std::atomic<int> calls{0};

  void stop() {
    sleeper.open();
    service.record().join();
  }
};

TEST(ServiceLoopTest, ContinuousBackOffDoublesToOneSecondAndResetsAfterALongRun) {
  LoopFixture f;
  LogCapture::get().clear();
  // Subscribed before the loop starts, so that its first pass already calls the body.
  f.service.record().subscribe(subscriber_of(1, std::make_shared<RecordingSender>()));
  // Calls 1-7 fail at once (the first with the restart marker, treated as any error); call 8
  // fails after 1.5 s of running; call 9 fails at once again.
  f.service.run_continuous<int>([&](PlainServiceHandle, int&) -> base::Result<void> {
    const int call = ++f.calls;
    if (call == 1) return std::unexpected(switch_marker());
    if (call == 8) f.clock.advance(1500ms);
    return base::make_error("broken");
  });
  const Sleeps sleeps = f.sleeper.step(18);
  EXPECT_THAT(sleeps, ElementsAre(60ms, 30ms, 120ms, 30ms, 240ms, 30ms, 480ms, 30ms, 960ms, 30ms,
                                  1000ms, 30ms, 1000ms, 30ms, 30ms, 30ms, 60ms, 30ms));
  f.stop();
  const std::string log = LogCapture::get().text();
  EXPECT_EQ(LogCapture::count(log, "Error of test service: SWITCH"), 1u);
  EXPECT_GE(LogCapture::count(log, "Error of test service: broken"), 8u);
  EXPECT_EQ(LogCapture::count(log, "Service test exit"), 1u);
  // Said at error level when it is new, and after a run that lasted (call 8); quick repeats
  // are debug lines.
  EXPECT_EQ(LogCapture::count(LogCapture::get().take_with_levels(),
                              "error Error of test service: broken"),
            2u);
}

TEST(ServiceLoopTest, BodyRunsOnlyWhileSomeoneIsSubscribed) {
  LoopFixture f;
  f.service.run_continuous<int>([&](PlainServiceHandle, int& state) -> base::Result<void> {
    ++state;  // the state is the loop's own and lives across calls
    f.calls = state;
    return {};
  });
  EXPECT_THAT(f.sleeper.step_until_parked(3), ElementsAre(30ms, 30ms, 30ms));
  EXPECT_EQ(f.calls, 0);
  // A newcomer of a service without snapshots is established at once: one call after each of
  // the next two pauses.
  f.service.record().subscribe(subscriber_of(1, std::make_shared<RecordingSender>()));
  f.sleeper.step_until_parked(2);
  EXPECT_EQ(f.calls, 2);
  f.service.record().unsubscribe(1);
  f.sleeper.step_until_parked(2);
  f.stop();
  EXPECT_EQ(f.calls, 2);
}

// An unwatched service that waits for its subscriber: no pause is taken while nobody is
// subscribed (with every pause returning at once, a looking loop would take thousands), a
// subscriber wakes it, and the stop ends it.
TEST(ServiceLoopTest, AWaitingServiceSleepsUntilASubscriberOrTheStop) {
  LoopFixture f;
  f.sleeper.open();
  f.service.run_when_subscribed<int>([&](PlainServiceHandle self, int&) -> base::Result<void> {
    ++f.calls;
    while (self.record().has_any_subscriber()) f.sleeper.sleep(30ms);
    return {};
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.sleeper.count(), 0u);
  EXPECT_EQ(f.calls, 0);

  f.service.record().subscribe(subscriber_of(1, std::make_shared<RecordingSender>()));
  for (int i = 0; i < 3000 && f.calls == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.calls, 1);
  f.service.record().unsubscribe(1);
  for (int i = 0; i < 3000 && f.service.record().has_any_subscriber(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(200ms);
  const std::size_t idle_from = f.sleeper.count();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.sleeper.count(), idle_from) << "the loop looked again while nobody subscribed";
  EXPECT_EQ(f.calls, 1);

  auto joined = std::async(std::launch::async, [&] { f.service.record().join(); });
  EXPECT_EQ(joined.wait_for(30s), std::future_status::ready);
}

TEST(ServiceLoopTest, IntervalSleepsTheRestOfThePeriodNoneAfterAnOverrunAndOneSecondAfterError) {
  LoopFixture f;
  std::mutex states_mutex;
  std::vector<int> states;
  auto states_seen = [&] {
    std::lock_guard guard(states_mutex);
    return states;
  };
  f.service.record().subscribe(subscriber_of(1, std::make_shared<RecordingSender>()));
  f.service.run_interval<int>(33ms, [&](PlainServiceHandle, int& state) -> base::Result<void> {
    {
      std::lock_guard guard(states_mutex);
      states.push_back(state++);
    }
    switch (++f.calls) {
      case 1:
        f.clock.advance(10ms);
        return {};
      case 2:
        f.clock.advance(50ms);  // longer than the interval
        return {};
      case 3:
        return base::make_error("once");
      default:
        return {};
    }
  });
  // Call 1: the remaining 23 ms. Call 2: no pause. Call 3: 1 s, then no remainder. Call 4: 33.
  EXPECT_THAT(f.sleeper.step_until_parked(3), ElementsAre(23ms, 1s, 33ms));
  EXPECT_THAT(states_seen(), ::testing::IsSupersetOf({0, 1, 2, 3}));
  // A pass without subscribers puts the state back to its initial value.
  f.service.record().unsubscribe(1);
  f.sleeper.step(2);
  const std::size_t before = states_seen().size();
  f.service.record().subscribe(subscriber_of(2, std::make_shared<RecordingSender>()));
  f.sleeper.step(1);
  for (int i = 0; i < 500 && states_seen().size() <= before; ++i) std::this_thread::sleep_for(10ms);
  f.stop();
  const auto seen = states_seen();
  ASSERT_GT(seen.size(), before);
  EXPECT_EQ(seen[before], 0);
}

TEST(ServiceLoopTest, JoinWaitsForTheRunningBodyAndLeavesTheServiceNotReady) {
  std::promise<void> entered;
  std::promise<void> release;
  auto service = PlainServiceHandle::create("slow", true);
  service.run_continuous<int>([&, released = release.get_future().share()](
                                  PlainServiceHandle, int& state) -> base::Result<void> {
    if (state++ == 0) {
      entered.set_value();
      released.wait();
    }
    return {};
  });
  service.record().subscribe(subscriber_of(5, std::make_shared<RecordingSender>()));
  entered.get_future().wait();
  EXPECT_TRUE(service.record().is_ready());
  auto joined = std::async(std::launch::async, [&] { service.record().join(); });
  EXPECT_EQ(joined.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(joined.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(service.record().is_ready());
  EXPECT_TRUE(service.record().is_subscribed(5));
}

TEST(ServiceLoopTest, FaultOfTheBodyIsReportedByJoinAndABodyMayJoinItsOwnService) {
  LogCapture::get().clear();
  {
    LoopFixture f;
    f.service.run_continuous<int>([&](PlainServiceHandle, int&) -> base::Result<void> {
      ++f.calls;
      throw std::runtime_error("boom");
    });
    f.service.record().subscribe(subscriber_of(1, std::make_shared<RecordingSender>()));
    f.sleeper.open();
    for (int i = 0; i < 500 && f.calls == 0; ++i) std::this_thread::sleep_for(10ms);
    f.stop();
  }
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(),
                              "Failed to join thread for service test, Any { .. }"),
            1u);

  // The loop's thread ends up holding the last handle; it must neither deadlock nor crash.
  std::promise<void> done;
  {
    auto service = PlainServiceHandle::create("self", false);
    service.run_interval<int>(1ms, [&](PlainServiceHandle self, int&) -> base::Result<void> {
      self.record().join();
      return {};
    });
    service.record().subscribe(subscriber_of(1, std::make_shared<RecordingSender>()));
    std::weak_ptr<Service> weak = service.service();
    service = {};
    for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(weak.expired());
  }
}

struct Subscribers {
  std::shared_ptr<RecordingSender> a = std::make_shared<RecordingSender>();
  std::shared_ptr<RecordingSender> b = std::make_shared<RecordingSender>();
  std::shared_ptr<RecordingSender> c = std::make_shared<RecordingSender>();
};

TEST(ServiceTest, NewcomersGetNothingBeforeTheirSnapshotAndAreMergedWhateverTheHookReturns) {
  auto service = PlainServiceHandle::create("video", true);
  Subscribers s;
  auto& record = service.record();
  int hook_calls = 0;
  auto hook = [&](SnapshotHandle<ServiceSubscriber>& snap) -> base::Result<void> {
    ++hook_calls;
    snap.send_to_pending(cursor_at(100));
    if (snap.has_subscribers()) return std::unexpected(switch_marker());
    return {};
  };

  EXPECT_TRUE(service.snapshot(hook).has_value());  // nobody waiting: no hook call
  EXPECT_EQ(hook_calls, 0);

  record.subscribe(subscriber_of(1, s.a));
  EXPECT_TRUE(record.is_subscribed(1));
  EXPECT_TRUE(record.is_ready());
  service.send_to_all(cursor_at(1));
  EXPECT_THAT(service.send_video_frame(cursor_at(2)), IsEmpty());
  EXPECT_THAT(xs(*s.a), IsEmpty());

  EXPECT_TRUE(service.snapshot(hook).has_value());  // only newcomers: success
  service.send_to_all(cursor_at(3));
  EXPECT_THAT(xs(*s.a), ElementsAre(100, 3));

  // A newcomer while one is served: the hook's marker comes back after the merge.
  record.subscribe(subscriber_of(2, s.b));
  auto result = service.snapshot(hook);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(is_switch(result.error()));
  EXPECT_THAT(service.send_video_frame(cursor_at(4)), UnorderedElementsAre(1, 2));
  EXPECT_THAT(xs(*s.a), ElementsAre(100, 3, 4));
  EXPECT_THAT(xs(*s.b), ElementsAre(100, 4));
  EXPECT_EQ(hook_calls, 2);
}

TEST(ServiceTest, NewcomerArrivingWhileTheHookRunsWaitsForTheNextSnapshot) {
  auto service = PlainServiceHandle::create("display", true);
  auto& record = service.record();
  Subscribers s;
  record.subscribe(subscriber_of(1, s.a));
  auto late_arrival = [&](SnapshotHandle<ServiceSubscriber>& snap) -> base::Result<void> {
    snap.send_to_pending(cursor_at(10));
    record.subscribe(subscriber_of(2, s.b));  // after the first part of the snapshot
    record.subscribe(subscriber_of(1, s.c));  // a pending id replaced: it too starts afresh
    snap.send_to_pending(cursor_at(11));
    return {};
  };
  ASSERT_TRUE(service.snapshot(late_arrival).has_value());
  service.send_to_all(cursor_at(12));
  EXPECT_THAT(xs(*s.a), ElementsAre(10));
  EXPECT_THAT(xs(*s.b), IsEmpty());
  EXPECT_THAT(xs(*s.c), IsEmpty());
  EXPECT_TRUE(record.is_ready());

  auto whole = [](SnapshotHandle<ServiceSubscriber>& snap) -> base::Result<void> {
    snap.send_to_pending(cursor_at(20));
    snap.send_to_pending(cursor_at(21));
    return {};
  };
  ASSERT_TRUE(service.snapshot(whole).has_value());
  service.send_to_all(cursor_at(22));
  EXPECT_THAT(xs(*s.b), ElementsAre(20, 21, 22));
  EXPECT_THAT(xs(*s.c), ElementsAre(20, 21, 22));
  EXPECT_THAT(service.send_video_frame(cursor_at(23)), UnorderedElementsAre(1, 2));
}

TEST(ServiceTest, SubscribeKeepsAnEstablishedIdReplacesAPendingOneAndUnsubscribeReachesBoth) {
  auto service = PlainServiceHandle::create("audio", true);
  auto& record = service.record();
  Subscribers s;
  auto merge = [&] { ASSERT_TRUE(service.snapshot({}).has_value()); };

  record.subscribe(subscriber_of(1, s.a));
  merge();
  record.subscribe(subscriber_of(1, s.b));  // established: the newer one is dropped
  record.subscribe(subscriber_of(2, s.b));
  record.subscribe(subscriber_of(2, s.c));  // pending: the newer one replaces it
  merge();
  service.send_to_all(cursor_at(7));
  EXPECT_THAT(xs(*s.a), ElementsAre(7));
  EXPECT_THAT(xs(*s.b), IsEmpty());
  EXPECT_THAT(xs(*s.c), ElementsAre(7));

  record.subscribe(subscriber_of(3, s.b));
  record.unsubscribe(3);  // still pending
  record.unsubscribe(1);  // established
  EXPECT_FALSE(record.is_subscribed(3));
  EXPECT_FALSE(record.is_subscribed(1));
  EXPECT_TRUE(record.is_subscribed(2));
  merge();
  service.send_except(cursor_at(8), 2);
  service.send_to_all(cursor_at(9));
  EXPECT_THAT(xs(*s.b), IsEmpty());
  EXPECT_THAT(xs(*s.c), ElementsAre(7, 9));
  record.unsubscribe(2);
  EXPECT_FALSE(record.is_ready());
}

TEST(ServiceTest, OptionsReturnWhatTheyReplace) {
  auto service = PlainServiceHandle::create("monitor0", true);
  auto& record = service.record();
  EXPECT_EQ(record.get_option("refresh"), std::nullopt);
  EXPECT_EQ(record.set_option("refresh", "1"), std::nullopt);
  EXPECT_EQ(record.set_option("refresh", "0"), "1");
  EXPECT_EQ(record.get_option("refresh"), "0");
  EXPECT_EQ(record.name(), "monitor0");
}

TEST(ServiceSubscriberTest, VideoFramesAndDisplaySwitchesTakeTheVideoQueue) {
  auto main = std::make_shared<RecordingSender>();
  auto video = std::make_shared<RecordingSender>();
  ServiceSubscriber both = subscriber_of(1, main, video);

  vqz::Message frame;
  frame.set_video_frame(vqz::VideoFrame{});
  vqz::Message display_switch;
  vqz::Misc misc;
  misc.set_switch_display(vqz::SwitchDisplay{});
  display_switch.set_misc(misc);
  vqz::Message other_misc;
  vqz::Misc chat;
  chat.set_chat_message(vqz::ChatMessage{});
  other_misc.set_misc(chat);

  for (const vqz::Message& m : {frame, display_switch, other_misc, cursor_at(1)}) {
    both.send(std::make_shared<const vqz::Message>(m));
  }
  EXPECT_EQ(video->size(), 2u);
  EXPECT_EQ(main->size(), 2u);
  EXPECT_TRUE(video->messages()[0]->has_video_frame());
  EXPECT_TRUE(video->messages()[1]->misc().has_switch_display());

  // A missing sender or a closed queue drops the message quietly.
  ServiceSubscriber main_only = subscriber_of(2, main);
  main_only.send(std::make_shared<const vqz::Message>(frame));
  main->close();
  main_only.send(std::make_shared<const vqz::Message>(cursor_at(2)));
  ServiceSubscriber{}.send(std::make_shared<const vqz::Message>(cursor_at(3)));
  EXPECT_EQ(main->size(), 2u);
}

TEST(ServiceTest, CachedEntriesGoThroughTheServicesOwnSend) {
  std::atomic<int> seen{0};
  auto service = CachedServiceHandle::create(
      "mouse_cursor", true, {}, [&](CachedSubscriber& entry, const MessagePtr& message) {
        entry.cache.emplace(entry.cache.size(), message);
        ++seen;
        entry.subscriber.send(message);
      });
  auto sender = std::make_shared<RecordingSender>();
  service.record().subscribe(subscriber_of(4, sender));
  ASSERT_TRUE(service.snapshot({}).has_value());
  service.send_to_all(cursor_at(1));
  service.send_to_all(cursor_at(2));
  std::size_t cached = 0;
  service.record().for_each_subscriber([&](CachedSubscriber& e) { cached = e.cache.size(); });
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(cached, 2u);
  EXPECT_EQ(sender->size(), 2u);
}

// Fan-out from several threads while others subscribe and unsubscribe: a permanent subscriber
// gets every message once, in each sender's order, and a passing one the same shared copies.
TEST(ServiceTest, FanOutFromSeveralThreadsWhileSubscribersComeAndGo) {
  constexpr int kSenders = 3;
  constexpr int kChurners = 3;
  constexpr int kMessages = 3000;
  auto service = PlainServiceHandle::create("stress", false);
  auto permanent = std::make_shared<RecordingSender>();
  service.record().subscribe(subscriber_of(0, permanent));
  std::atomic<bool> sending{true};
  std::vector<std::shared_ptr<RecordingSender>> passing;
  for (int t = 0; t < kChurners; ++t) passing.push_back(std::make_shared<RecordingSender>());

  std::vector<std::thread> senders;
  std::vector<std::thread> churners;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kMessages; ++i) service.send_to_all(cursor_at(t * kMessages + i));
    });
  }
  for (int t = 0; t < kChurners; ++t) {
    churners.emplace_back([&, t] {
      int round = 0;
      while (sending.load()) {
        const ConnectionId id = 1 + t * 4 + round++ % 4;
        service.record().subscribe(subscriber_of(id, passing[t]));
        (void)service.record().is_subscribed(id);
        service.record().unsubscribe(id);
      }
    });
  }
  for (auto& t : senders) t.join();
  sending = false;
  for (auto& t : churners) t.join();

  const auto all = permanent->messages();
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kSenders * kMessages));
  std::vector<int> last(kSenders, -1);
  std::vector<MessagePtr> by_x(all.size());
  for (const auto& m : all) {
    const int x = x_of(m);
    EXPECT_GT(x % kMessages, last[x / kMessages]);
    last[x / kMessages] = x % kMessages;
    by_x[static_cast<std::size_t>(x)] = m;
  }
  std::size_t passed = 0;
  for (const auto& sender : passing) {
    for (const auto& m : sender->messages()) {
      EXPECT_EQ(by_x.at(static_cast<std::size_t>(x_of(m))), m);
      ++passed;
    }
  }
  EXPECT_FALSE(service.record().is_subscribed(1));
  RecordProperty("messages_to_passing_subscribers", static_cast<int>(passed));
}

}  // namespace
}  // namespace libquorvane::server::service
