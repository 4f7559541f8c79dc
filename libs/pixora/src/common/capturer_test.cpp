#include "libs/pixora/src/common/capturer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <random>
#include <thread>

#include "libs/pixora/src/common/display_list.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/log/log_test_support.h"

namespace pixora::common {
namespace {

using namespace std::chrono_literals;

// Thousands of images with changes at random places and sizes: the fused compare-and-copy agrees
// with a plain comparison every time, and its copy is always the last image handed out.
TEST(FrameHistoryTest, AgreesWithAPlainComparisonOverManyChanges) {
  std::mt19937 rng(11);
  FrameHistory history;
  std::vector<std::uint8_t> last;
  std::vector<std::uint8_t> image(3 * 4096 + 17, 0);
  EXPECT_TRUE(history.observe(image));  // the first image counts even when black
  last = image;
  for (int i = 0; i < 5000; ++i) {
    switch (rng() % 4) {
      case 0:
        break;  // unchanged
      case 1:
        image[rng() % image.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        break;
      case 2:
        image.back() ^= 1;  // the very last byte of a partial block
        break;
      default:
        image.resize(image.size() + rng() % 3 - 1);
        break;
    }
    const bool changed = image != last;
    ASSERT_EQ(history.observe(image), changed) << i;
    last = image;
  }
  EXPECT_EQ(history.size(), image.size());
  EXPECT_FALSE(history.observe(image));
  EXPECT_TRUE(history.observe({}));   // an empty image differs from a full one
  EXPECT_FALSE(history.observe({}));  // and then equals itself
}

class FakeCapturable : public WaylandCapturable {
 public:
  FakeCapturable(std::int32_t x, std::uint32_t width, std::uint32_t logical)
      : x_(x), width_(width), logical_(logical) {}
  std::int32_t x() const override { return x_; }
  std::int32_t y() const override { return -5; }
  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return 1080; }
  std::uint32_t logical_width() const override { return logical_; }
  base::Result<std::unique_ptr<Capturer>> open() const override {
    return base::make_error("wl-stage:pipewire:no-image:nothing");
  }

 private:
  std::int32_t x_;
  std::uint32_t width_, logical_;
};

TEST(CapturerTest, WaylandQueriesAndTheErrorHook) {
  Display display = std::make_shared<const FakeCapturable>(1920, 2880, 1920);
  EXPECT_EQ(display_name(display), "");
  EXPECT_EQ(display_origin(display), (std::pair<std::int32_t, std::int32_t>{1920, -5}));
  EXPECT_EQ(display_width(display), 2880u);
  EXPECT_DOUBLE_EQ(display_scale(display), 1.5);
  EXPECT_DOUBLE_EQ(display_scale(Display(std::make_shared<const FakeCapturable>(0, 2880, 0))), 1.0);

  auto plain = capturer_new(display);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "wl-stage:pipewire:no-image:nothing");

  const CaptureErrorHook hook = [](std::string_view text) {
    return base::Error("hooked: " + std::string(text), base::ErrorKind::kIo);
  };
  auto hooked = capturer_new(display, hook);
  ASSERT_FALSE(hooked);
  EXPECT_EQ(hooked.error().message(), "hooked: wl-stage:pipewire:no-image:nothing");
}

class FakeSession : public PortalSessionRecord {
 public:
  explicit FakeSession(int serial) : serial(serial) {}
  int serial;
};

// A portal source whose sessions deliver `streams` capturables, or fail when `streams` < 0.
class FakePortal : public PortalSessionSource {
 public:
  base::Result<std::shared_ptr<PortalSessionRecord>> request_session() override {
    std::unique_lock lock(mutex);
    ++requests;
    if (hold_consent) {
      in_consent = true;
      changed.notify_all();
      changed.wait(lock, [&] { return !hold_consent; });
    }
    if (refuse_request) return base::make_error("wl-stage:portal:cancelled:declined");
    return std::make_shared<FakeSession>(requests);
  }
  base::Result<std::vector<std::shared_ptr<const WaylandCapturable>>> capturables(
      PortalSessionRecord& session) override {
    std::lock_guard lock(mutex);
    const int serial = static_cast<FakeSession&>(session).serial;
    if (serial <= stale_until) return base::make_error("wl-stage:pipewire:connect:stream gone");
    std::vector<std::shared_ptr<const WaylandCapturable>> out;
    for (int i = 0; i < streams; ++i)
      out.push_back(std::make_shared<FakeCapturable>(i * 100, 100, 100));
    return out;
  }
  void clear_display_cache() override { ++cache_clears; }

  std::mutex mutex;
  std::condition_variable changed;
  int requests = 0;
  int stale_until = 0;  // sessions up to this serial deliver nothing
  int streams = 2;
  int cache_clears = 0;
  bool refuse_request = false;
  bool hold_consent = false;
  bool in_consent = false;
};

TEST(WaylandDisplayListTest, OneConsentThenTheSameSession) {
  RdpSessionInfo info;
  FakePortal portal;
  auto first = wayland_display_list(info, portal);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 2u);
  auto second = wayland_display_list(info, portal);
  ASSERT_TRUE(second);
  EXPECT_EQ(portal.requests, 1);
  EXPECT_EQ(display_origin((*second)[1]).first, 100);
  EXPECT_FALSE(info.session_renewed);

  portal.streams = 0;  // a session without streams is an empty list, not an error
  auto empty = wayland_display_list(info, portal);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(WaylandDisplayListTest, AnInheritedStaleSessionIsRenewedOnce) {
  struct Case {
    const char* what;
    int stale_until;
    bool refuse_renewal;
    bool ok;
    int requests;
  };
  const Case cases[] = {
      {"renewed", 1, false, true, 2},
      {"renewal delivers nothing either", 2, false, false, 2},
      {"renewal refused", 1, true, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RdpSessionInfo info;
    FakePortal portal;
    ASSERT_TRUE(wayland_display_list(info, portal));
    info.stream_positions_known = true;
    vqz_common::log::LogCapture::get().take();
    portal.stale_until = c.stale_until;
    portal.refuse_request = c.refuse_renewal;
    auto listed = wayland_display_list(info, portal);
    EXPECT_EQ(listed.has_value(), c.ok);
    EXPECT_EQ(portal.requests, c.requests);
    const auto lines = vqz_common::log::LogCapture::get().take_with_levels();
    EXPECT_EQ(vqz_common::log::LogCapture::count(
                  lines,
                  "warning The portal session of an earlier connection delivers no stream anymore, "
                  "requesting a new one: wl-stage:pipewire:connect:stream gone"),
              1u);
    EXPECT_TRUE(info.session_renewed);
    EXPECT_FALSE(info.stream_positions_known);
    std::lock_guard lock(info.mutex);
    EXPECT_EQ(info.session != nullptr, c.ok);
  }

  // A fresh session that delivers nothing is not renewed: its error is the answer.
  RdpSessionInfo info;
  FakePortal portal;
  portal.stale_until = 1;
  auto listed = wayland_display_list(info, portal);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "wl-stage:pipewire:connect:stream gone");
  EXPECT_EQ(portal.requests, 1);
  EXPECT_FALSE(info.session_renewed);
}

// While the user is asked, the record answers at once: a release empties it, and the listing's
// session then stands in it when the consent comes.
TEST(WaylandDisplayListTest, TheRecordIsFreeDuringTheConsentDialog) {
  RdpSessionInfo info;
  FakePortal portal;
  portal.hold_consent = true;
  auto listing = std::async(std::launch::async, [&] { return wayland_display_list(info, portal); });
  {
    std::unique_lock lock(portal.mutex);
    ASSERT_TRUE(portal.changed.wait_for(lock, 10s, [&] { return portal.in_consent; }));
  }
  auto released = std::async(std::launch::async, [&] { portal_state_drop(info); });
  EXPECT_EQ(released.wait_for(5s), std::future_status::ready);
  {
    std::lock_guard lock(portal.mutex);
    portal.hold_consent = false;
  }
  portal.changed.notify_all();
  auto listed = listing.get();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  std::lock_guard lock(info.mutex);
  EXPECT_NE(info.session, nullptr);
}

// Listings on eight threads at once, with releases among them: every listing gets the streams,
// and a session is asked for only when none is held (once, plus once after each release).
TEST(WaylandDisplayListTest, ListingsOnManyThreadsShareOneSession) {
  RdpSessionInfo info;
  FakePortal portal;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto listed = wayland_display_list(info, portal);
        if (!listed || listed->size() != 2) ++failures;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(portal.requests, 1);

  std::atomic<int> releases{0};
  threads.clear();
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i)
        if (!wayland_display_list(info, portal)) ++failures;
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      portal_state_drop(info);
      ++releases;
      std::this_thread::sleep_for(100us);
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(portal.requests, 1 + releases.load());
  EXPECT_FALSE(info.session_renewed);
}

}  // namespace
}  // namespace pixora::common
