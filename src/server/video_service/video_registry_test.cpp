#include "src/server/video_service/video_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "src/server/service/fake_message_sender.h"

namespace libquorvane::server::video_service {
namespace {

using namespace std::chrono_literals;
using service::testing::RecordingSender;

TEST(VideoRegistry, ServiceNames) {
  struct Case {
    VideoSource source;
    std::size_t index;
    const char* name;
  };
  for (const Case& c :
       {Case{VideoSource::kMonitor, 12, "monitor12"}, Case{VideoSource::kCamera, 0, "camera0"},
        Case{VideoSource::kMonitor, 0, "monitor0"}, Case{VideoSource::kCamera, 1, "camera1"}}) {
    EXPECT_EQ(video_service_name(c.source, c.index), c.name);
  }
}

TEST(VideoRegistry, OneChannelPerIndexShared) {
  VideoRegistry registry;
  auto first = registry.ensure_channel(3);
  auto second = registry.ensure_channel(3);
  EXPECT_EQ(first, second);
  EXPECT_NE(registry.ensure_channel(4), first);
  // A note for an index without a channel is dropped, not queued for a later one.
  registry.report_frame_fetched(9, 1, std::nullopt);
  registry.ensure_channel(9);
  EXPECT_FALSE(registry.channel(9)->receiver.try_receive());
}

TEST(VideoRegistry, NotesByConnectionReachEveryDisplayItWatched) {
  VideoRegistry registry;
  for (std::size_t i : {0, 1, 2}) registry.ensure_channel(i);
  registry.set_display_connections(0, {5, 6});
  registry.set_display_connections(1, {6});
  registry.set_display_connections(2, {5});
  registry.report_frame_fetched_by_conn(5, std::nullopt);
  auto note0 = registry.channel(0)->receiver.try_receive();
  auto note2 = registry.channel(2)->receiver.try_receive();
  ASSERT_TRUE(note0 && note2);
  EXPECT_EQ(note0->conn_id, 5);
  EXPECT_EQ(note2->conn_id, 5);
  EXPECT_FALSE(note0->sent_at);
  EXPECT_FALSE(registry.channel(0)->receiver.try_receive());
  EXPECT_FALSE(registry.channel(1)->receiver.try_receive());
  registry.remove_display_connections(0);
  registry.report_frame_fetched_by_conn(5, std::nullopt);
  EXPECT_FALSE(registry.channel(0)->receiver.try_receive());
  EXPECT_TRUE(registry.channel(2)->receiver.try_receive());
}

// A peer that acknowledges frames over and over while the display stands still (nothing is sent,
// so nothing drains the channel) fills it only up to its bound; once drained it takes notes
// again.
TEST(VideoRegistry, AcknowledgementFloodIsBounded) {
  VideoRegistry registry;
  auto channel = registry.ensure_channel(0);
  registry.set_display_connections(0, {5});
  const std::size_t flood = VideoRegistry::kMaxQueuedNotes + 1000;
  for (std::size_t i = 0; i < flood; ++i) {
    registry.report_frame_fetched_by_conn(5, std::chrono::steady_clock::now());
    registry.report_frame_fetched(0, 6, std::nullopt);
  }
  EXPECT_EQ(channel->sender.size(), VideoRegistry::kMaxQueuedNotes);
  while (channel->receiver.try_receive()) {
  }
  registry.report_frame_fetched(0, 7, std::nullopt);
  auto note = channel->receiver.try_receive();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->conn_id, 7);
}

TEST(FrameFetchController, EmptyReceiversChangeNothing) {
  VideoRegistry registry;
  const SteadyTime t0 = SteadyTime(1s);
  FrameFetchController fetch(registry, 2, t0);
  fetch.record_frame_sent(t0 + 1s, {7, 8});
  fetch.record_frame_sent(t0 + 2s, {});
  EXPECT_EQ(fetch.sent_to(), (ConnectionIdSet{7, 8}));
  EXPECT_EQ(fetch.last_sent(), t0 + 1s);
  EXPECT_EQ(registry.display_connections(2), (ConnectionIdSet{7, 8}));
  fetch.record_frame_sent(t0 + 3s, {9});
  EXPECT_EQ(registry.display_connections(2), (ConnectionIdSet{9}));
}

TEST(FrameFetchController, WaitReturnsAtOnceWhenTheFrameWentToNobody) {
  VideoRegistry registry;
  registry.ensure_channel(0);
  registry.report_frame_fetched(0, 4, std::nullopt);
  FrameFetchController fetch(registry, 0, SteadyTime{});
  boost::asio::io_context io(1);
  ConnectionIdSet fetched;
  const auto start = std::chrono::steady_clock::now();
  fetch.wait_frame_fetched(fetched, 60'000, io);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(fetched.empty());
  // The note stays queued for the next wait.
  fetch.record_frame_sent(SteadyTime{}, {4});
  fetch.wait_frame_fetched(fetched, 60'000, io);
  EXPECT_EQ(fetched, (ConnectionIdSet{4}));
}

TEST(FrameFetchController, QueuedNotesAllTakenInOneWait) {
  VideoRegistry registry;
  registry.ensure_channel(1);
  FrameFetchController fetch(registry, 1, SteadyTime{});
  fetch.record_frame_sent(SteadyTime{}, {1, 2, 3});
  for (int id : {1, 2, 3}) registry.report_frame_fetched(1, id, std::chrono::steady_clock::now());
  boost::asio::io_context io(1);
  ConnectionIdSet fetched;
  fetch.wait_frame_fetched(fetched, 60'000, io);
  EXPECT_EQ(fetched, (ConnectionIdSet{1, 2, 3}));
}

TEST(FrameFetchController, SilentPeersLeaveFetchedUnchangedAfterTheTimeOut) {
  VideoRegistry registry;
  registry.ensure_channel(0);
  FrameFetchController fetch(registry, 0, SteadyTime{});
  fetch.record_frame_sent(SteadyTime{}, {1});
  boost::asio::io_context io(1);
  ConnectionIdSet fetched{42};
  const auto start = std::chrono::steady_clock::now();
  fetch.wait_frame_fetched(fetched, 50, io);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(fetched, (ConnectionIdSet{42}));
  // The same context serves the next wait, and a note that comes during it ends it.
  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    registry.report_frame_fetched(0, 1, std::nullopt);
  });
  fetch.wait_frame_fetched(fetched, 60'000, io);
  late.join();
  EXPECT_EQ(fetched, (ConnectionIdSet{1, 42}));
}

// Notes from several threads while the waiter's deadlines run out over and over: every note
// is taken by some wait, none is lost as a deadline and its arrival meet.
TEST(FrameFetchController, NoNoteLostWhenDeadlinesMeetArrivals) {
  VideoRegistry registry;
  registry.ensure_channel(0);
  FrameFetchController fetch(registry, 0, SteadyTime{});
  fetch.record_frame_sent(SteadyTime{}, {0});
  constexpr int kThreads = 4;
  constexpr int kNotes = 2000;
  std::atomic<int> done{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kNotes; ++i) {
        registry.report_frame_fetched(0, t * kNotes + i, std::nullopt);
        if (i % 64 == 0) std::this_thread::sleep_for(100us);
      }
      ++done;
    });
  }
  boost::asio::io_context io(1);
  ConnectionIdSet fetched;
  while (done.load() < kThreads) fetch.wait_frame_fetched(fetched, 1, io);
  for (auto& s : senders) s.join();
  fetch.wait_frame_fetched(fetched, 1, io);
  EXPECT_EQ(fetched.size(), std::size_t{kThreads * kNotes});
}

TEST(VideoRegistry, ScreenshotRequests) {
  VideoRegistry registry([](VideoSource source, std::size_t index) {
    return source == VideoSource::kMonitor ? index < 2 : index < 1;
  });
  auto first = std::make_shared<RecordingSender>();
  auto second = std::make_shared<RecordingSender>();
  EXPECT_TRUE(registry.request_screenshot(VideoSource::kMonitor, 1, 10, "a", first));
  EXPECT_TRUE(registry.request_screenshot(VideoSource::kMonitor, 1, 11, "b", second));
  // The replaced request's sender is released unanswered.
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(first->size(), 0u);

  // Only existing displays and cameras take requests.
  EXPECT_FALSE(registry.request_screenshot(VideoSource::kMonitor, 2, 10, "c", first));
  EXPECT_FALSE(registry.request_screenshot(VideoSource::kMonitor, -1, 10, "c", first));
  EXPECT_FALSE(registry.request_screenshot(VideoSource::kCamera, 1, 10, "c", first));
  EXPECT_TRUE(registry.request_screenshot(VideoSource::kCamera, 0, 10, "d", first));

  auto taken = registry.take_pending_screenshot(VideoSource::kMonitor, 1);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->sid, "b");
  EXPECT_EQ(taken->reply, second);
  EXPECT_FALSE(registry.take_pending_screenshot(VideoSource::kMonitor, 1));
  EXPECT_FALSE(registry.take_pending_screenshot(VideoSource::kMonitor, 0));

  // A connection's requests go when it ends; others' stay.
  EXPECT_TRUE(registry.request_screenshot(VideoSource::kMonitor, 0, 11, "e", second));
  registry.drop_screenshot_requests(10);
  EXPECT_FALSE(registry.take_pending_screenshot(VideoSource::kCamera, 0));
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_TRUE(registry.take_pending_screenshot(VideoSource::kMonitor, 0));
}

TEST(VideoRegistry, NoScreenshotWithoutASourceCheck) {
  VideoRegistry registry;
  EXPECT_FALSE(registry.request_screenshot(VideoSource::kMonitor, 0, 1, "a",
                                           std::make_shared<RecordingSender>()));
}

}  // namespace
}  // namespace libquorvane::server::video_service
