// ctest-label: unit
#include "src/server/uinput/layout/layout_cache.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "libs/vqz_common/log/log_test_support.h"

namespace libquorvane::server::uinput::layout {
namespace {

using vqz_common::log::LogCapture;

LayoutCharacterTable one_char_table(char32_t c) {
  LayoutCharacterTable t;
  t.maps[0][c] = LayoutKeyEntry{{}, keyvane::Key::raw_code(38)};
  return t;
}

// A cache over scripted detection; refresh bodies run on real threads that the test joins.
struct Fixture {
  Fixture() {
    LayoutCacheDeps deps;
    deps.detect = [this]() -> Detection {
      ++detections;
      if (gate) gate->wait();
      std::lock_guard lock(mutex);
      return next;
    };
    deps.build = [this](const LayoutSource& source) -> base::Result<LayoutCharacterTable> {
      ++builds;
      if (build_error) return base::make_error(*build_error);
      return one_char_table(std::get<XkbNames>(source).layout == "de" ? U'z' : U'y');
    };
    deps.clock = &clock;
    deps.start_refresh = [this](std::function<void()> body) -> base::Result<void> {
      if (refuse_start) return base::make_error("Resource temporarily unavailable");
      std::lock_guard lock(mutex);
      threads.emplace_back(std::move(body));
      return {};
    };
    cache = std::make_unique<LayoutCache>(std::move(deps));
    LogCapture::get().take();
  }
  ~Fixture() { join(); }
  void join() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mutex);
      done.swap(threads);
    }
    for (auto& t : done) t.join();
  }
  void set_next(Detection d) {
    std::lock_guard lock(mutex);
    next = std::move(d);
  }

  std::mutex mutex;
  Detection next = XkbNames{"", "us", "", ""};
  std::optional<std::string> build_error;
  std::latch* gate = nullptr;
  bool refuse_start = false;
  std::atomic<int> detections{0};
  std::atomic<int> builds{0};
  base::FakeClock clock;
  std::vector<std::thread> threads;
  std::unique_ptr<LayoutCache> cache;
};

std::size_t lines_with(std::string_view part) {
  return LogCapture::count(LogCapture::get().take(), part);
}

TEST(LayoutCache, PrimeThenFirstKeyAndTheOneSecondThrottle) {
  Fixture f;
  EXPECT_FALSE(f.cache->layout_table_available());
  f.cache->prime_layout_cache();
  f.cache->wait_for_layout_refresh();  // takes the parked receiver
  EXPECT_TRUE(f.cache->layout_table_available());
  EXPECT_EQ(f.detections, 1);
  f.clock.advance(std::chrono::milliseconds(999));
  f.cache->wait_for_layout_refresh();  // inside the second: nothing starts, nothing waits
  EXPECT_EQ(f.detections, 1);
  f.clock.advance(std::chrono::milliseconds(1));
  f.cache->wait_for_layout_refresh();
  f.join();
  EXPECT_EQ(f.detections, 2);
  EXPECT_EQ(f.builds, 1);                      // the same source again: no rebuild, no log line
  EXPECT_EQ(lines_with("Uinput layout"), 1u);  // only the "unavailable" warning of the start

  auto found = f.cache->lookup_layout_character({}, U'y');
  ASSERT_TRUE(found);
  EXPECT_EQ(found->key, keyvane::Key::raw_code(38));
  EXPECT_EQ(f.cache->lookup_layout_character({}, U'q').error().message(), kCannotGenerate);

  // A layout switch shows up at the next refresh.
  f.set_next(XkbNames{"", "de", "", ""});
  f.clock.advance(std::chrono::seconds(1));
  f.cache->wait_for_layout_refresh();
  EXPECT_TRUE(f.cache->lookup_layout_character({}, U'z'));
}

TEST(LayoutCache, FailuresKeepOrReplaceTheTable) {
  Fixture f;
  f.cache->wait_for_layout_refresh();
  ASSERT_TRUE(f.cache->layout_table_available());
  LogCapture::get().take();

  f.set_next(std::unexpected(DetectionError{"Cannot connect to Xwayland (XCB error 1)", false}));
  f.clock.advance(std::chrono::seconds(1));
  f.cache->wait_for_layout_refresh();
  EXPECT_TRUE(f.cache->layout_table_available());
  EXPECT_EQ(lines_with("Uinput layout refresh failed (previous mapping retained: true): Cannot "
                       "connect to Xwayland (XCB error 1)"),
            1u);

  f.set_next(std::unexpected(DetectionError{
      "GNOME per-window input sources cannot be determined from persisted MRU", true}));
  f.clock.advance(std::chrono::seconds(1));
  f.cache->wait_for_layout_refresh();
  EXPECT_EQ(f.cache->table_error(),
            "GNOME per-window input sources cannot be determined from persisted MRU");
  auto legacy = f.cache->lookup_layout_character({}, U'\u00E9');
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->key, keyvane::Key::character(U'\u00E9'));

  // The source comes back: the table is rebuilt although the source did not change.
  f.set_next(XkbNames{"", "us", "", ""});
  f.clock.advance(std::chrono::seconds(1));
  f.cache->wait_for_layout_refresh();
  EXPECT_TRUE(f.cache->layout_table_available());
  EXPECT_EQ(f.builds, 2);

  f.set_next(WaylandKeymap{std::nullopt, std::string("x\0", 2)});
  f.build_error = "Cannot determine the active XKB group";
  f.clock.advance(LayoutCache::kLogInterval);
  LogCapture::get().take();
  f.cache->wait_for_layout_refresh();
  EXPECT_EQ(f.cache->table_error(), "Cannot determine the active XKB group");
  EXPECT_EQ(lines_with("(previous mapping retained: false): Cannot determine the active XKB group"),
            1u);
}

TEST(LayoutCache, SlowRefreshDeadThreadAndRefusedStart) {
  Fixture f;
  std::latch gate(1);
  f.gate = &gate;
  const auto start = std::chrono::steady_clock::now();
  f.cache->wait_for_layout_refresh();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(lines_with("Uinput layout refresh exceeded the 25 ms input wait; query continues in "
                       "the background"),
            1u);
  // A request while it runs waits for it and starts nothing inside the second after it.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.count_down();
  });
  EXPECT_FALSE(f.cache->request_layout_refresh().has_value());
  release.join();
  f.join();
  EXPECT_EQ(lines_with("Uinput layout refresh finished without an input waiter"), 1u);
  f.gate = nullptr;

  f.refuse_start = true;
  f.clock.advance(std::chrono::seconds(1));
  f.cache->wait_for_layout_refresh();
  EXPECT_EQ(lines_with("Cannot start uinput layout refresh: Resource temporarily unavailable"), 1u);
  f.cache->wait_for_layout_refresh();  // the failed start counts as a finished refresh
  EXPECT_EQ(lines_with("Cannot start"), 0u);

  // A thread that ends without running the refresh: the waiter hears the sender go.
  LayoutCacheDeps deps;
  deps.detect = [] { return Detection(XkbNames{}); };
  deps.start_refresh = [](std::function<void()> body) -> base::Result<void> {
    std::thread([b = std::move(body)]() mutable { b = nullptr; }).detach();
    return {};
  };
  LayoutCache lost(std::move(deps));
  lost.wait_for_layout_refresh();
  EXPECT_EQ(lines_with("Uinput layout refresh worker stopped before completion"), 1u);
}

// The cache goes while its refresh still detects: the refresh finishes on what it holds.
TEST(LayoutCache, DestroyedWhileARefreshRuns) {
  Fixture f;
  std::latch gate(1);
  f.gate = &gate;
  f.cache->wait_for_layout_refresh();  // the input wait runs out; the detection goes on
  f.cache.reset();
  gate.count_down();
  f.join();
  EXPECT_EQ(f.detections, 1);
}

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The server's way: each refresh runs on the blocking lane, on a thread named "uinput-layout"
// while it runs, and one still detecting when the cache goes finishes there.
TEST(LayoutCache, RefreshesRunOnTheBlockingLane) {
  const std::string own = thread_name();
  vqz_common::runtime::BlockingPool pool(kLayoutRefreshThreads);
  const auto lane = pool.lane(kLayoutRefreshThreads);
  // The lane runs one job at a time: a job posted after a refresh runs once it has ended.
  auto name_after_refresh = [&lane] {
    std::promise<std::string> named;
    auto name = named.get_future();
    lane.post([&named] { named.set_value(thread_name()); });
    return name.get();
  };
  base::FakeClock clock;
  std::string refresh_thread;
  std::latch* gate = nullptr;
  std::atomic<int> detections{0};
  LayoutCacheDeps deps;
  deps.detect = [&]() -> Detection {
    ++detections;
    refresh_thread = thread_name();
    if (gate) gate->wait();
    return XkbNames{"", "us", "", ""};
  };
  deps.build = [](const LayoutSource&) -> base::Result<LayoutCharacterTable> {
    return one_char_table(U'y');
  };
  deps.clock = &clock;
  deps.start_refresh = refresh_on_lane(lane);
  auto cache = std::make_unique<LayoutCache>(deps);
  cache->prime_layout_cache();
  EXPECT_EQ(name_after_refresh(), own);
  EXPECT_EQ(refresh_thread, "uinput-layout");
  EXPECT_TRUE(cache->layout_table_available());

  std::latch held(1);
  gate = &held;
  clock.advance(std::chrono::seconds(1));
  cache->wait_for_layout_refresh();
  cache.reset();
  held.count_down();
  EXPECT_EQ(name_after_refresh(), own);
  EXPECT_EQ(detections, 2);

  deps.start_refresh = nullptr;
  EXPECT_THROW(LayoutCache{deps}, std::logic_error);
}

// Lookups on several threads while refreshes replace the table.
TEST(LayoutCache, LookupsDuringRefreshes) {
  Fixture f;
  f.cache->wait_for_layout_refresh();
  // The wait is bounded: the first table is in place once its refresh thread has ended.
  f.join();
  ASSERT_TRUE(f.cache->layout_table_available());
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto r = f.cache->lookup_layout_character({}, U'y');
        if (r) {
          ASSERT_EQ(r->key, keyvane::Key::raw_code(38));
        }
        f.cache->layout_table_available();
      }
    });
  }
  // On a loaded machine a refresh may outlast the input wait, and the few that ran may all have
  // found the first layout: the changes go on until another table was built.
  for (int i = 0; i < 200 || (f.builds < 2 && i < 4000); ++i) {
    f.set_next(XkbNames{"", i % 2 ? "de" : "us", "", ""});
    f.clock.advance(std::chrono::seconds(1));
    f.cache->wait_for_layout_refresh();
  }
  stop = true;
  for (auto& t : readers) t.join();
  f.join();
  EXPECT_GE(f.builds, 2);
}

}  // namespace
}  // namespace libquorvane::server::uinput::layout
