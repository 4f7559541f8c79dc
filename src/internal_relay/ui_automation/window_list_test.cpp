// ctest-label: integration
#include "src/internal_relay/ui_automation/window_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "src/internal_relay/ui_automation/x11_test_support.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"
#include "tests/support/xvfb.h"

namespace libquorvane::internal_relay::ui_automation {
namespace {

using testing::FakeWindowManager;
using testing::TestClient;

const WindowInfo* find(const std::vector<WindowInfo>& list, xcb_window_t w) {
  auto it = std::ranges::find(list, std::uint64_t{w}, &WindowInfo::window_id);
  return it == list.end() ? nullptr : &*it;
}

TEST(WindowListTest, OurClientsPropertyVariantsReadBack) {
  auto xvfb = test_support::Xvfb::start();
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  test_support::ScopedEnv env((*xvfb)->env());
  TestClient client;
  FakeWindowManager wm(false);

  const xcb_window_t editor = client.create_window(10, 20, 300, 200);
  client.set_bytes(editor, "_NET_WM_NAME", "Büro", "UTF8_STRING");
  client.set_bytes(editor, "WM_CLASS", std::string_view("gedit\0Gedit\0", 12));
  client.set_u32(editor, "_NET_WM_PID", {4321});
  client.set_atoms(editor, "_NET_WM_STATE",
                   {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"});

  const xcb_window_t dialog = client.create_window(40, 40, 100, 80);
  client.set_bytes(dialog, "WM_NAME",
                   "Gr\xf6\xdf"
                   "e");  // Latin-1, no _NET_WM_NAME
  client.set_bytes(dialog, "WM_CLASS", "noseparator");
  client.set_u32(dialog, "WM_TRANSIENT_FOR", {editor}, "WINDOW");
  client.set_atoms(dialog, "_NET_WM_STATE", {"_NET_WM_STATE_MAXIMIZED_VERT"});

  const xcb_window_t hidden = client.create_window(0, 0, 50, 50);
  client.set_atoms(
      hidden, "_NET_WM_STATE",
      {"_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"});
  client.set_u32(hidden, "WM_TRANSIENT_FOR", {0}, "WINDOW");

  const xcb_window_t desktop = client.create_window(0, 0, 50, 50);
  client.set_atoms(desktop, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_DESKTOP"});
  const xcb_window_t dock = client.create_window(0, 0, 50, 50);
  client.set_atoms(dock, "_NET_WM_WINDOW_TYPE",
                   {"_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DOCK"});
  const xcb_window_t pager_only = client.create_window(0, 0, 50, 50);
  client.set_atoms(pager_only, "_NET_WM_STATE", {"_NET_WM_STATE_SKIP_TASKBAR"});
  // Nothing but shadow: no width left.
  const xcb_window_t shadow = client.create_window(0, 0, 52, 50);
  client.set_u32(shadow, "_GTK_FRAME_EXTENTS", {26, 26, 0, 0});

  wm.set_stacking({desktop, hidden, editor, dialog, dock, pager_only, shadow});
  wm.set_active(dialog);

  const auto list = x11_list_windows();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].window_id, dialog);  // topmost first
  EXPECT_EQ(list[1].window_id, editor);
  EXPECT_EQ(list[2].window_id, hidden);

  const WindowInfo* e = find(list, editor);
  EXPECT_EQ(e->title, "Büro");
  EXPECT_EQ(e->class_name, "Gedit");
  EXPECT_EQ(e->rect, (Rect{10, 20, 300, 200}));
  EXPECT_EQ(e->state, "maximized");
  EXPECT_EQ(e->pid, 4321u);
  EXPECT_EQ(e->owner, std::nullopt);
  EXPECT_FALSE(e->foreground);

  const WindowInfo* d = find(list, dialog);
  EXPECT_EQ(d->title,
            "Gr\xEF\xBF\xBD\xEF\xBF\xBD"
            "e");
  EXPECT_EQ(d->class_name, "");
  EXPECT_EQ(d->state, "normal");  // maximised only vertically
  EXPECT_EQ(d->owner, editor);
  EXPECT_EQ(d->pid, static_cast<std::uint32_t>(::getpid()));  // X-Resource
  EXPECT_TRUE(d->foreground);

  const WindowInfo* h = find(list, hidden);
  EXPECT_EQ(h->state, "minimized");
  EXPECT_EQ(h->owner, std::nullopt);

  ProcessNameCache names;
  names[4321] = "gedit";
  const std::vector<Rect> displays{{0, 0, 1280, 800}};
  EXPECT_EQ(
      window_json(*e, displays, names, {"available", "GTK"}).dump(),
      R"({"class":"Gedit","display":0,"framework":"GTK","id":"w)" + std::to_string(editor) +
          R"(","pid":4321,"process":"gedit","rect":{"height":200,"width":300,"x":10,"y":20},"state":"maximized","title":"Büro","ui_tree":"available"})");
  const auto dj = window_json(*d, {}, names, {});
  EXPECT_EQ(dj["foreground"], true);
  EXPECT_EQ(dj["owner"], "w" + std::to_string(editor));
  EXPECT_TRUE(dj["display"].is_null());
  EXPECT_EQ(dj["ui_tree"], "empty");
  EXPECT_EQ(dj["framework"], "");
  EXPECT_EQ(dj["process"], names.at(static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(window_json(*e, displays, names, {}).contains("foreground"));
}

TEST(WindowListTest, WithoutAnXServerTheListIsEmpty) {
  test_support::ScopedEnv env(std::map<std::string, std::string>{{"DISPLAY", ":65000"}});
  // The cached connection of an earlier test's server is gone with it.
  EXPECT_TRUE(x11_list_windows().empty());
}

TEST(WmClassTest, TheClassIsTheSecondPieceBetweenZeroBytes) {
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  EXPECT_EQ(wm_class_name(bytes(std::string_view("xterm\0XTerm\0", 12))), "XTerm");
  EXPECT_EQ(wm_class_name(bytes(std::string_view("xterm\0XTerm", 11))), "XTerm");
  EXPECT_EQ(wm_class_name(bytes(std::string_view("\0", 1))), "");
  EXPECT_EQ(wm_class_name(bytes("XTerm")), "");
  EXPECT_EQ(wm_class_name({}), "");
  EXPECT_EQ(wm_class_name(bytes(std::string_view("a\0K\xe4se\0z", 9))), "K\xEF\xBF\xBDse");
}

TEST(ProcessNameTest, NamesComeFromProcAndTheFilterMatchesNumbersOrNames) {
  char exe[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  EXPECT_EQ(process_name_of_pid(static_cast<std::uint32_t>(::getpid())),
            std::filesystem::path(exe).filename().string());
  EXPECT_EQ(process_name_of_pid(4194304 + 7), "");  // above every pid the kernel gives

  // Without a program file to go by the name is the process's own; a name that fails to read
  // (the process ended between the open and the read, or a folder stands there) is none.
  test_support::TempDir proc;
  std::filesystem::create_directories(proc.path() / "42");
  std::ofstream(proc.path() / "42" / "comm") << "kworker/0:1\n";
  std::filesystem::create_directories(proc.path() / "43" / "comm");
  EXPECT_EQ(process_name_of_pid(42, proc.path().string()), "kworker/0:1");
  EXPECT_EQ(process_name_of_pid(43, proc.path().string()), "");

  struct Case {
    std::string_view filter;
    std::uint32_t pid;
    std::string_view name;
    bool matches;
  } const cases[] = {
      {"1234", 1234, "firefox", true}, {"1234", 99, "app1234", true},
      {"+1234", 1234, "x", true},      {"1234", 99, "firefox", false},
      {"FIRE", 1, "firefox", true},    {"ÄPFEL", 1, "äpfel-app", true},
      {"", 1, "anything", true},       {"4294967296", 0, "x", false},
      {"12a", 12, "x", false},         {"fox", 1, "Firefox", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(process_filter_matches(c.filter, c.pid, c.name), c.matches)
        << c.filter << " " << c.pid << " " << c.name;
  }
}

}  // namespace
}  // namespace libquorvane::internal_relay::ui_automation
