#include "libs/pixora/src/wayland/positions.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "libs/vqz_common/log/log_test_support.h"

namespace pixora::wayland {
namespace {

using vqz_common::log::LogCapture;

class MemoryOptions : public LocalOptions {
 public:
  std::string get_local_option(const std::string& key) override {
    auto it = values.find(key);
    return it == values.end() ? "" : it->second;
  }
  void set_local_option(const std::string& key, const std::string& value) override {
    ++writes[key];
    if (value.empty()) {
      values.erase(key);
    } else {
      values[key] = value;
    }
  }
  std::map<std::string, std::string> values;
  std::map<std::string, int> writes;
};

WaylandDisplayInfo output(std::string name, int x, int y, int w, int h, int transform = 0) {
  return {std::move(name), x, y, w, h, std::nullopt, 60000, transform};
}

PositionTarget target(std::size_t index, std::size_t w, std::size_t h, bool known = true) {
  PositionTarget t;
  t.index = index;
  t.width = w;
  t.height = h;
  t.physical_size_known = known;
  return t;
}

// Images that change in the top-left block once the pointer sits on the stream's own output.
struct FakeDesktop {
  std::vector<WaylandDisplayInfo> outputs;
  // Output index each stream of the cursor session really shows.
  std::vector<std::size_t> shows;
  bool cursor_embedded = true;
  std::pair<int, int> pointer{0, 0};
  std::vector<std::pair<int, int>> moves;
  int sessions = 0;

  class Source : public ImageSource {
   public:
    Source(FakeDesktop& desktop, std::size_t stream) : desktop_(desktop), stream_(stream) {}
    base::Result<PipewirePixels> pull(std::uint64_t) override {
      const auto& out = desktop_.outputs[desktop_.shows[stream_]];
      const bool inside = desktop_.cursor_embedded && desktop_.pointer.first >= out.x &&
                          desktop_.pointer.first < std::int64_t{out.x} + 36 &&
                          desktop_.pointer.second >= out.y &&
                          desktop_.pointer.second < std::int64_t{out.y} + 36;
      bytes_.assign(static_cast<std::size_t>(out.width) * 40 * 4, 0);
      if (inside) std::fill(bytes_.begin(), bytes_.begin() + 36 * 4, 0xff);
      if (inside) {
        for (std::size_t r = 0; r < 36; ++r) {
          std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(r * out.width * 4), 36 * 4,
                      0xff);
        }
      }
      return PipewirePixels(
          PipewireImage{PixelLayout::kBGRx, static_cast<std::size_t>(out.width), 40, bytes_});
    }

   private:
    FakeDesktop& desktop_;
    std::size_t stream_;
    std::vector<std::uint8_t> bytes_;
  };
  class Session : public CursorSession {
   public:
    explicit Session(FakeDesktop& d) : d_(d) {}
    std::size_t stream_count() const override { return d_.shows.size(); }
    base::Result<std::unique_ptr<ImageSource>> open(std::size_t stream) override {
      return std::unique_ptr<ImageSource>(new Source(d_, stream));
    }
    FakeDesktop& d_;
  };

  PlacementEnv env(MemoryOptions& options) {
    PlacementEnv e;
    e.options = &options;
    e.cursor_modes = [this]() -> base::Result<std::uint32_t> { return cursor_embedded ? 7u : 1u; };
    e.open_cursor_session = [this]() -> base::Result<std::unique_ptr<CursorSession>> {
      ++sessions;
      return std::unique_ptr<CursorSession>(new Session(*this));
    };
    e.move_pointer = [this](int x, int y) {
      pointer = {x, y};
      moves.emplace_back(x, y);
    };
    return e;
  }
};

std::vector<PortalStream> streams_for(const std::vector<PositionTarget>& targets) {
  std::vector<PortalStream> s;
  for (const auto& t : targets) s.push_back({100 + t.index, 1, t.x, t.y, t.width, t.height});
  return s;
}

TEST(PositionsTest, OneOutputOnlyMarksThePrimary) {
  MemoryOptions options;
  options.values[kDisplayOffsetOption] = "stale";
  FakeDesktop desktop;
  desktop.outputs = {output("DP-1", 0, 0, 1920, 1080)};
  std::vector<PositionTarget> targets = {target(0, 1920, 1080)};
  auto streams = streams_for(targets);
  std::atomic<bool> known{false};
  auto env = desktop.env(options);
  ASSERT_TRUE(place_streams(targets, streams, {desktop.outputs, 0}, known, env));
  EXPECT_TRUE(known);
  EXPECT_TRUE(targets[0].primary);
  EXPECT_TRUE(options.writes.empty());
  EXPECT_EQ(options.values[kDisplayOffsetOption], "stale");
}

TEST(PositionsTest, SizesMatchOutputsAndTheCacheIsWritten) {
  MemoryOptions options;
  options.values[kRestoreTokenOption] = "tok";
  FakeDesktop desktop;
  desktop.outputs = {output("DP-1", 0, 0, 2560, 1440), output("HDMI-1", 2560, 0, 1920, 1080)};
  // The portal listed the smaller output first; the primary (DP-1) comes first afterwards.
  std::vector<PositionTarget> targets = {target(0, 1920, 1080), target(1, 2560, 1440)};
  auto streams = streams_for(targets);
  std::atomic<bool> known{false};
  auto env = desktop.env(options);
  ASSERT_TRUE(place_streams(targets, streams, {desktop.outputs, 0}, known, env));
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].index, 1u);
  EXPECT_EQ(std::pair(targets[0].x, targets[0].y), std::pair(0, 0));
  EXPECT_TRUE(targets[0].primary);
  EXPECT_EQ(targets[1].index, 0u);
  EXPECT_EQ(std::pair(targets[1].x, targets[1].y), std::pair(2560, 0));
  EXPECT_FALSE(targets[1].primary);
  EXPECT_EQ(streams[0].node_id, 101u);
  EXPECT_EQ(streams[1].x, 2560);
  EXPECT_TRUE(desktop.moves.empty());
  // The cache holds the positions in the portal's order, the order a later session lists again.
  EXPECT_EQ(options.values[kDisplayOffsetOption],
            "{\"display_key\":\"DP-1-0-0-2560-1440;HDMI-1-2560-0-1920-1080\",\"restore_token\":"
            "\"tok\",\"offsets\":[[2560,0],[0,0]]}");
  EXPECT_TRUE(known);

  // A second run neither reads nor writes the cache nor moves the pointer.
  options.writes.clear();
  options.values[kDisplayOffsetOption] = "garbage";
  ASSERT_TRUE(place_streams(targets, streams, {desktop.outputs, 0}, known, env));
  EXPECT_TRUE(options.writes.empty());
  EXPECT_EQ(targets[0].index, 1u);
}

TEST(PositionsTest, SameSizedOutputsTellApartByThePointer) {
  MemoryOptions options;
  FakeDesktop desktop;
  desktop.outputs = {output("DP-1", 0, 0, 1920, 1080), output("DP-2", 1920, 0, 1920, 1080)};
  desktop.shows = {1, 0};  // the first stream shows the right-hand output
  std::vector<PositionTarget> targets = {target(0, 1920, 1080), target(1, 1920, 1080)};
  auto streams = streams_for(targets);
  std::atomic<bool> known{false};
  auto env = desktop.env(options);
  ASSERT_TRUE(place_streams(targets, streams, {desktop.outputs, 0}, known, env));
  EXPECT_EQ(desktop.sessions, 1);
  // Parked, then onto the first candidate; the second stream needed no capture.
  EXPECT_EQ(desktop.moves, (std::vector<std::pair<int, int>>{{300, 300}, {8, 8}, {1928, 8}}));
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].index, 1u);
  EXPECT_EQ(targets[0].x, 0);
  EXPECT_EQ(targets[1].index, 0u);
  EXPECT_EQ(targets[1].x, 1920);
  // No restore token stored: no cache.
  EXPECT_EQ(options.values.count(kDisplayOffsetOption), 0u);
}

TEST(PositionsTest, PointerOntoAnOutputAtTheEndOfTheCoordinateSpace) {
  constexpr int kMax = std::numeric_limits<std::int32_t>::max();
  MemoryOptions options;
  FakeDesktop desktop;
  desktop.outputs = {output("DP-1", 0, 0, 1920, 1080),
                     output("DP-2", kMax - 4, kMax - 4, 1920, 1080)};
  desktop.shows = {1, 0};
  std::vector<PositionTarget> targets = {target(0, 1920, 1080), target(1, 1920, 1080)};
  auto streams = streams_for(targets);
  std::atomic<bool> known{false};
  auto env = desktop.env(options);
  ASSERT_TRUE(place_streams(targets, streams, {desktop.outputs, 0}, known, env));
  // Eight pixels into the far output would lie past the largest coordinate: the pointer goes to
  // the largest one, still inside that output.
  EXPECT_EQ(desktop.moves, (std::vector<std::pair<int, int>>{{300, 300}, {8, 8}, {kMax, kMax}}));
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[1].index, 0u);
  EXPECT_EQ(targets[1].x, kMax - 4);
}

TEST(PositionsTest, WithoutEmbeddedCursorOneStreamIsDropped) {
  MemoryOptions options;
  FakeDesktop desktop;
  desktop.cursor_embedded = false;
  desktop.outputs = {output("DP-1", 0, 0, 1920, 1080), output("DP-2", 1920, 0, 1920, 1080)};
  desktop.shows = {1, 0};
  std::vector<PositionTarget> targets = {target(0, 1920, 1080), target(1, 1920, 1080)};
  auto streams = streams_for(targets);
  std::atomic<bool> known{false};
  auto env = desktop.env(options);
  ASSERT_TRUE(place_streams(targets, streams, {desktop.outputs, 0}, known, env));
  EXPECT_EQ(desktop.sessions, 0);
  // Both kept the last matching output; only the first finds a place in the order.
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].index, 0u);
  EXPECT_EQ(targets[0].x, 1920);
  EXPECT_EQ(streams.size(), 1u);
}

TEST(PositionsTest, CacheUsedOnlyWhenItFits) {
  const std::vector<WaylandDisplayInfo> outputs = {output("DP-1", 0, 0, 1920, 1080),
                                                   output("DP-2", 1920, 0, 1920, 1080)};
  const std::string key = display_key_of(outputs);
  EXPECT_EQ(key, "DP-1-0-0-1920-1080;DP-2-1920-0-1920-1080");
  struct Case {
    std::string cache;
    bool used;
  };
  const Case cases[] = {
      {"{\"display_key\":\"" + key + "\",\"restore_token\":\"tok\",\"offsets\":[[1920,0],[0,0]]}",
       true},
      // One output moved by a pixel.
      {"{\"display_key\":\"DP-1-0-0-1920-1080;DP-2-1921-0-1920-1080\",\"restore_token\":\"tok\","
       "\"offsets\":[[1920,0],[0,0]]}",
       false},
      // A consent granted anew.
      {"{\"display_key\":\"" + key + "\",\"restore_token\":\"old\",\"offsets\":[[1920,0],[0,0]]}",
       false},
      {"{\"display_key\":\"" + key + "\",\"restore_token\":\"tok\",\"offsets\":[[1920,0]]}", false},
      {"{\"display_key\":\"" + key + "\",\"restore_token\":\"tok\"}", false},
      {"{\"display_key\":\"" + key +
           "\",\"restore_token\":\"tok\",\"offsets\":[[1920,0],[0,4294967296]]}",
       false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    MemoryOptions options;
    options.values[kRestoreTokenOption] = "tok";
    options.values[kDisplayOffsetOption] = c.cache;
    FakeDesktop desktop;
    desktop.cursor_embedded = false;
    desktop.outputs = outputs;
    std::vector<PositionTarget> targets = {target(0, 1920, 1080), target(1, 1920, 1080)};
    auto streams = streams_for(targets);
    std::atomic<bool> known{false};
    auto env = desktop.env(options);
    ASSERT_TRUE(place_streams(targets, streams, {outputs, 0}, known, env));
    if (c.used) {
      EXPECT_EQ(options.writes[kDisplayOffsetOption], 0) << c.cache;
      ASSERT_EQ(targets.size(), 2u);
      EXPECT_EQ(targets[0].index, 1u);
    } else {
      // Emptied, then written afresh from the matching.
      EXPECT_EQ(options.writes[kDisplayOffsetOption], 2) << c.cache;
      EXPECT_NE(options.values[kDisplayOffsetOption], c.cache);
    }
  }
}

TEST(PositionsTest, PositionCheckAllowsRotatedOutputs) {
  struct Case {
    int transform;
    int expected_x;
  };
  for (const Case c : {Case{90, 1920}, Case{270, 1920}, Case{180, 7}}) {
    MemoryOptions options;
    FakeDesktop desktop;
    desktop.outputs = {output("DP-1", 0, 0, 2560, 1440),
                       output("DP-2", 1920, 0, 1920, 1080, c.transform)};
    // Positions are known already (the portal sent them); the one here names no output.
    std::vector<PositionTarget> targets = {target(0, 1080, 1920)};
    targets[0].x = 7;
    auto streams = streams_for(targets);
    std::atomic<bool> known{true};
    auto env = desktop.env(options);
    ASSERT_TRUE(place_streams(targets, streams, {desktop.outputs, 0}, known, env));
    if (c.expected_x == 7) {
      // Nothing fits, nothing moves, and in the ordering the stream finds no output.
      EXPECT_TRUE(targets.empty());
    } else {
      ASSERT_EQ(targets.size(), 1u);
      EXPECT_EQ(targets[0].x, c.expected_x) << c.transform;
    }
  }
}

TEST(PositionsTest, FramesDiffer) {
  // Width 10 and 5 rows: 50 pixels compared, threshold 8.
  std::vector<std::uint8_t> a(10 * 5 * 4, 0), b = a;
  for (int i = 0; i < 7; ++i) b[static_cast<std::size_t>(i) * 4] = 1;
  EXPECT_FALSE(frames_differ(10, a, b));
  b[7 * 4] = 1;
  EXPECT_TRUE(frames_differ(10, a, b));
  // Only the top-left 36x36 block counts: 162 pixels needed there.
  std::vector<std::uint8_t> big(100 * 100 * 4, 0), changed = big;
  for (std::size_t r = 40; r < 100; ++r) std::fill_n(changed.begin() + r * 400, 400, 9);
  EXPECT_FALSE(frames_differ(100, big, changed));
  for (std::size_t i = 0; i < 161; ++i) changed[(i / 36) * 400 + (i % 36) * 4] = 9;
  EXPECT_FALSE(frames_differ(100, big, changed));
  changed[(161 / 36) * 400 + (161 % 36) * 4] = 9;
  EXPECT_TRUE(frames_differ(100, big, changed));
  // Unequal lengths, width 0 or less than a row never differ.
  EXPECT_FALSE(frames_differ(0, a, b));
  EXPECT_FALSE(frames_differ(10, a, std::span(b).first(8)));
  EXPECT_FALSE(frames_differ(100, std::span(a).first(8), std::span(b).first(8)));
}

TEST(PositionsTest, FailingCursorSessionLeavesThePositionsUnsettled) {
  MemoryOptions options;
  options.values[kRestoreTokenOption] = "tok";
  FakeDesktop desktop;
  desktop.outputs = {output("DP-1", 0, 0, 1920, 1080), output("DP-2", 1920, 0, 1920, 1080)};
  std::vector<PositionTarget> targets = {target(0, 1920, 1080), target(1, 1920, 1080)};
  auto streams = streams_for(targets);
  std::atomic<bool> known{false};
  auto env = desktop.env(options);
  env.open_cursor_session = []() -> base::Result<std::unique_ptr<CursorSession>> {
    return base::make_error("wl-stage:select-sources:declined:");
  };
  auto r = place_streams(targets, streams, {desktop.outputs, 0}, known, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "wl-stage:select-sources:declined:");
  EXPECT_FALSE(known);
  EXPECT_EQ(options.values.count(kDisplayOffsetOption), 0u);
}

}  // namespace
}  // namespace pixora::wayland
