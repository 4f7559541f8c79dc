// unit
#include "src/tray/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <tuple>

#include "libs/vqz_common/log/log_test_support.h"

namespace libquorvane::tray {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A layer that records what the tray made and plays scripted events through the handler.
class ScriptedLayer : public TrayLayer {
 public:
  std::string create_entry(std::string text) override {
    texts[std::to_string(entries.size() + 1)] = text;
    entries.push_back(std::to_string(entries.size() + 1));
    return entries.back();
  }
  void append_entry(const std::string& id) override { menu.push_back(texts.at(id)); }
  base::Result<void> set_icon(const base::image::RgbaImage& image) override {
    icon = image;
    return {};
  }
  void open_loop() override { loop_opened = true; }
  base::Result<void> create_tray_icon() override {
    ++icons_made;
    if (fail_icon) return base::make_error("no status area");
    return {};
  }
  std::optional<std::string> take_menu_event() override {
    if (menu_events.empty()) return std::nullopt;
    auto id = menu_events.front();
    menu_events.pop_front();
    return id;
  }
  bool take_icon_event() override {
    if (icon_events == 0) return false;
    --icon_events;
    return true;
  }
  // Runs the handler once at start and then once per scripted step (each a menu text to
  // choose, or "" for a tick with nothing pending); stops when the handler gives an exit code
  // or the script ends (-1).
  int run(const std::function<LoopAnswer(bool first)>& handler) override {
    for (std::size_t step = 0; step <= script.size(); ++step) {
      if (step > 0 && !script[step - 1].empty()) {
        for (const auto& [id, text] : texts)
          if (text == script[step - 1]) menu_events.push_back(id);
      }
      auto answer = handler(step == 0);
      if (auto* code = std::get_if<int>(&answer)) return *code;
      deadlines.push_back(std::get<Clock::time_point>(answer));
    }
    return -1;
  }

  std::vector<std::string> entries;
  std::map<std::string, std::string> texts;
  std::vector<std::string> menu;
  base::image::RgbaImage icon;
  bool loop_opened = false;
  bool fail_icon = false;
  int icons_made = 0;
  std::deque<std::string> menu_events;
  int icon_events = 0;
  std::vector<std::string> script;
  std::vector<Clock::time_point> deadlines;
};

struct Actions : TrayActions {
  void open_main_window() override { ++opened; }
  bool stop_service() override {
    ++stops;
    return service_manager;
  }
  int opened = 0, stops = 0;
  bool service_manager = true;
};

// A 2×2 PNG, the tray's icon in these tests.
std::vector<std::uint8_t> small_png() {
  return *base::image::encode_png(std::vector<std::uint8_t>(16, 0x80), 2, 2);
}

struct TrayTest : ::testing::Test {
  int start(std::map<std::string, std::string> settings = {}) {
    png = small_png();
    TrayStart s{TraySettings::read([&](std::string_view key) {
                  auto found = settings.find(std::string(key));
                  return found == settings.end() ? std::string() : found->second;
                }),
                png, [](std::string_view text) { return "[" + std::string(text) + "]"; },
                [this] { return now; }};
    return start_tray(s, layer, actions);
  }
  std::vector<std::uint8_t> png;
  Clock::time_point now = Clock::time_point(5s);
  ScriptedLayer layer;
  Actions actions;
};

TEST_F(TrayTest, OnlyACapitalYHidesTheTrayOrTheStopEntry) {
  const std::vector<std::tuple<std::string, bool>> values = {
      {"Y", true}, {"y", false}, {"Yes", false}, {"N", false}, {"", false}, {" Y", false}};
  for (const auto& [value, set] : values) {
    SCOPED_TRACE("'" + value + "'");
    const auto read = [&](std::string_view key) { return key == "hide-tray" ? value : ""; };
    EXPECT_EQ(TraySettings::read(read).hide_tray, set);
    EXPECT_FALSE(TraySettings::read(read).hide_stop_service);
    const auto read_stop = [&](std::string_view key) {
      return key == "hide-stop-service" ? value : "";
    };
    EXPECT_EQ(TraySettings::read(read_stop).hide_stop_service, set);
  }
}

TEST_F(TrayTest, HiddenTrayEndsAtOnceWithoutTouchingTheDesktop) {
  EXPECT_EQ(start({{"hide-tray", "Y"}}), 0);
  EXPECT_FALSE(layer.loop_opened);
  EXPECT_TRUE(layer.entries.empty());
  EXPECT_EQ(layer.icons_made, 0);
}

TEST_F(TrayTest, MenuHoldsOpenThenStopInTranslatedTextsAndTheIconIsMadeOnce) {
  layer.script = {"", ""};
  EXPECT_EQ(start(), -1);
  EXPECT_EQ(layer.menu, (std::vector<std::string>{"[Open]", "[Stop service]"}));
  EXPECT_EQ(layer.icon.width, 2u);
  EXPECT_EQ(layer.icon.pixels.size(), 16u);
  EXPECT_EQ(layer.icons_made, 1);
  // Every answer asks to be called again within 100 ms.
  ASSERT_EQ(layer.deadlines.size(), 3u);
  for (auto at : layer.deadlines) EXPECT_EQ(at, now + 100ms);
}

TEST_F(TrayTest, EachOpenStartsOneWindowAndAnIconClickDoesNothing) {
  layer.icon_events = 2;
  layer.script = {"[Open]", "", "[Open]"};
  EXPECT_EQ(start(), -1);
  EXPECT_EQ(actions.opened, 2);
  EXPECT_EQ(actions.stops, 0);
  EXPECT_EQ(layer.icon_events, 0);  // taken and dropped
}

TEST_F(TrayTest, StopServiceEndsTheTrayOnlyWithoutAServiceManager) {
  // A failed removal (a cancelled administrator prompt) keeps the tray.
  layer.script = {"[Stop service]", "[Open]"};
  EXPECT_EQ(start(), -1);
  EXPECT_EQ(actions.stops, 1);
  EXPECT_EQ(actions.opened, 1);

  ScriptedLayer second;
  layer = second;
  actions = Actions{};
  actions.service_manager = false;
  layer.script = {"[Stop service]", "[Open]"};
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(actions.opened, 0);
}

TEST_F(TrayTest, WithHideStopServiceOnlyOpenIsShownAndNoEventReachesTheStop) {
  layer.script = {"[Stop service]", "[Open]"};
  EXPECT_EQ(start({{"hide-stop-service", "Y"}}), -1);
  EXPECT_EQ(layer.menu, (std::vector<std::string>{"[Open]"}));
  EXPECT_EQ(actions.stops, 0);
  EXPECT_EQ(actions.opened, 1);
}

TEST_F(TrayTest, AnIconThatCannotBeMadeEndsQuietlyAndOneThatCannotBeShownIsLogged) {
  auto& capture = vqz_common::log::LogCapture::get();
  capture.clear();
  png = {0x89, 'P', 'N', 'G'};
  TrayStart s{TraySettings{}, png, [](std::string_view t) { return std::string(t); },
              [this] { return now; }};
  EXPECT_EQ(start_tray(s, layer, actions), 0);
  EXPECT_FALSE(layer.loop_opened);
  EXPECT_THAT(capture.text(), HasSubstr("not a PNG file, libquorvane::tray:src/tray:23:5"));

  layer.fail_icon = true;
  layer.script = {"[Open]"};
  EXPECT_EQ(start(), -1);
  EXPECT_EQ(layer.icons_made, 1);  // not retried
  EXPECT_EQ(actions.opened, 1);    // the menu still works without an icon
  EXPECT_THAT(capture.text(), HasSubstr("Failed to create tray icon: no status area"));
}

}  // namespace
}  // namespace libquorvane::tray
