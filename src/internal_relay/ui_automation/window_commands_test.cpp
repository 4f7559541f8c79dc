// ctest-label: integration
#include "src/internal_relay/ui_automation/window_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "libs/base/process.h"
#include "src/internal_relay/ui_automation/window_list.h"
#include "src/internal_relay/ui_automation/x11_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait_until.h"
#include "tests/support/xvfb.h"

namespace libquorvane::internal_relay::ui_automation {
namespace {

using namespace std::chrono_literals;
using testing::FakeWindowManager;
using testing::RecordedMessage;
using testing::TestClient;

TEST(WindowCommandsTest, NamesLabelsAndEntryTexts) {
  EXPECT_EQ(window_action_result(42, WindowAction::kRestore).dump(),
            R"({"action":"restore","done":true,"window":"w42"})");
  EXPECT_EQ(window_activity_source("Büro"), "Fenster „Büro“");
  EXPECT_EQ(window_activity_source(""), "Fenster ohne Titel");
  EXPECT_EQ(window_activity_action(WindowAction::kMinimize), "Fenster minimize");
  EXPECT_EQ(window_mouse_activity_action(4, 10, -3), "Ziehen bei 10, -3 im Fenster");
  EXPECT_EQ(window_mouse_label(0), "Klick");
  EXPECT_EQ(window_mouse_label(1), "Doppelklick");
  EXPECT_EQ(window_mouse_label(2), "Mausbewegung");
  EXPECT_EQ(window_mouse_label(3), "Scrollen");
}

TEST(WindowCommandsTest, TheFakeWindowManagerReceivesTheExactWords) {
  auto xvfb = test_support::Xvfb::start();
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  test_support::ScopedEnv env((*xvfb)->env());
  TestClient client;
  const xcb_window_t w = client.create_window(10, 10, 200, 100);
  client.set_bytes(w, "_NET_WM_NAME", "Rechner", "UTF8_STRING");
  FakeWindowManager wm(false);
  wm.set_active(0);
  const std::uint32_t vert = client.atom("_NET_WM_STATE_MAXIMIZED_VERT");
  const std::uint32_t horz = client.atom("_NET_WM_STATE_MAXIMIZED_HORZ");

  struct Case {
    WindowAction action;
    std::vector<std::pair<std::string, std::vector<std::uint32_t>>> words;
  } const cases[] = {
      {WindowAction::kMinimize, {{"WM_CHANGE_STATE", {3, 0, 0, 0, 0}}}},
      {WindowAction::kMaximize, {{"_NET_WM_STATE", {1, vert, horz, 2, 0}}}},
      {WindowAction::kRestore,
       {{"_NET_WM_STATE", {0, vert, horz, 2, 0}}, {"_NET_ACTIVE_WINDOW", {2, 0, 0, 0, 0}}}},
      {WindowAction::kClose, {{"_NET_CLOSE_WINDOW", {0, 2, 0, 0, 0}}}},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(perform_window_action(w, c.action), std::nullopt) << window_action_name(c.action);
    // The window manager's thread records them as the X server hands them on.
    std::vector<RecordedMessage> got;
    test_support::wait_until([&] { return (got = wm.messages()).size() >= seen + c.words.size(); },
                             30s);
    ASSERT_EQ(got.size(), seen + c.words.size()) << window_action_name(c.action);
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      const auto& m = got[seen + i];
      EXPECT_EQ(m.window, w);
      EXPECT_EQ(m.type, c.words[i].first);
      EXPECT_EQ(std::vector<std::uint32_t>(m.data, m.data + 5), c.words[i].second)
          << window_action_name(c.action);
    }
    seen = got.size();
  }
  // Focus the manager ignores: the activation text after its polls.
  EXPECT_EQ(perform_window_action(w, WindowAction::kFocus, [](auto) {}),
            "Das Fenster „Rechner“ ließ sich nicht in den Vordergrund holen.");
  // A window that went: the window text and no message.
  client.destroy(w);
  std::this_thread::sleep_for(50ms);
  const std::size_t before = wm.messages().size();
  for (const auto action : {WindowAction::kClose, WindowAction::kFocus, WindowAction::kMinimize}) {
    EXPECT_EQ(perform_window_action(w, action), window_gone_text(w));
  }
  EXPECT_EQ(perform_window_action(std::uint64_t{1} << 32, WindowAction::kClose),
            window_gone_text(std::uint64_t{1} << 32));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(wm.messages().size(), before);
}

// Polls the window list until `done` finds the window's entry (or its absence) as wanted.
template <typename Pred>
bool wait_for(std::uint64_t w, Pred done) {
  return test_support::wait_until(
      [&] {
        const auto list = x11_list_windows();
        auto it = std::ranges::find(list, w, &WindowInfo::window_id);
        std::optional<WindowInfo> info;
        if (it != list.end()) info = *it;
        return done(info);
      },
      30s, 25ms);
}

TEST(WindowCommandsTest, OpenboxCarriesTheActionsOut) {
  auto xvfb = test_support::Xvfb::start({.width = 1024, .height = 768});
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  test_support::ScopedEnv env((*xvfb)->env());
  // The windows are there before openbox, which takes every mapped window over as it starts.
  TestClient client;
  const xcb_window_t w = client.create_window(50, 50, 300, 200, 0x808080, true);
  client.set_bytes(w, "_NET_WM_NAME", "Notizen", "UTF8_STRING");
  // Without WM_DELETE_WINDOW openbox ends the window's client; a client of its own, then.
  auto other = std::make_unique<TestClient>();
  const xcb_window_t doomed = other->create_window(400, 300, 200, 100, 0x404040, true);
  base::ProcessOptions options;
  options.env = (*xvfb)->env();
  auto spawned = base::spawn_process({"openbox", "--sm-disable"}, options);
  ASSERT_TRUE(spawned) << spawned.error().message();
  test_support::ChildProcess openbox(*spawned);
  ASSERT_TRUE(wait_for(w, [](const auto& i) { return i.has_value(); })) << "openbox lists it";
  ASSERT_TRUE(wait_for(doomed, [](const auto& i) { return i.has_value(); }));

  EXPECT_EQ(perform_window_action(w, WindowAction::kMaximize), std::nullopt);
  EXPECT_TRUE(wait_for(w, [](const auto& i) { return i && i->state == "maximized"; }));
  EXPECT_EQ(perform_window_action(w, WindowAction::kRestore), std::nullopt);
  EXPECT_TRUE(wait_for(w, [](const auto& i) { return i && i->state == "normal"; }));
  EXPECT_EQ(perform_window_action(w, WindowAction::kMinimize), std::nullopt);
  EXPECT_TRUE(wait_for(w, [](const auto& i) { return i && i->state == "minimized"; }));
  EXPECT_EQ(perform_window_action(w, WindowAction::kFocus), std::nullopt);
  EXPECT_EQ(x11_active_window(), w);
  EXPECT_TRUE(
      wait_for(w, [](const auto& i) { return i && i->state == "normal" && i->foreground; }));

  EXPECT_EQ(perform_window_action(doomed, WindowAction::kClose), std::nullopt);
  EXPECT_TRUE(wait_for(doomed, [](const auto& i) { return !i.has_value(); }));
  EXPECT_FALSE(x11_window_exists(doomed));
  EXPECT_TRUE(x11_window_exists(w));
}

}  // namespace
}  // namespace libquorvane::internal_relay::ui_automation
