// ctest-label: integration
// The window-focus service against a real X server through the run-time loaded libxdo: the
// active window (as a window manager would announce it on the root window) moves from the
// second display to the first, and a window that no longer exists is swallowed as BadWindow.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstring>
#include <thread>

#include "libs/xdo_loader/xdo_loader.h"
#include "src/server/service/fake_message_sender.h"
#include "src/server/window_focus/window_focus.h"
#include "tests/support/scoped_env.h"
#include "tests/support/xvfb.h"

// libxdo leaves a few small Xlib allocations unreleased (its keyboard map and property reads);
// they are the library's, not this program's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libX11.so\n"; }

namespace libquorvane::server::window_focus {
namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  const xcb_atom_t value = reply ? reply->atom : 0;
  std::free(reply);
  return value;
}

class Desktop {
 public:
  explicit Desktop(xcb_connection_t* c) : c_(c) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    active_ = atom(c, "_NET_ACTIVE_WINDOW");
    const xcb_atom_t supported = atom(c, "_NET_SUPPORTED");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root_, supported, XCB_ATOM_ATOM, 32, 1, &active_);
  }
  xcb_window_t window(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h) {
    const xcb_window_t id = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, root_, x, y, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(c_, id);
    xcb_flush(c_);
    return id;
  }
  void activate(xcb_window_t id) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, active_, XCB_ATOM_WINDOW, 32, 1, &id);
    xcb_aux_sync();
  }
  void destroy(xcb_window_t id) {
    xcb_destroy_window(c_, id);
    xcb_aux_sync();
  }

 private:
  void xcb_aux_sync() {
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  xcb_connection_t* c_;
  xcb_window_t root_;
  xcb_atom_t active_;
};

vqz::DisplayInfo display(std::int32_t x, std::int32_t width) {
  vqz::DisplayInfo info;
  info.x = x;
  info.width = width;
  info.height = 1080;
  return info;
}

TEST(WindowFocusXvfb, OneThenZeroAndADestroyedWindowIsSwallowed) {
  if (xdo_loader::xdo_library() == nullptr) GTEST_SKIP() << "libxdo is not installed";
  test_support::XvfbOptions options;
  options.width = 3200;
  options.height = 1080;
  auto xvfb = test_support::Xvfb::start(options);
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  test_support::ScopedEnv env((*xvfb)->env());
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  Desktop desktop(c);
  const auto right = desktop.window(2200, 300, 400, 300);
  const auto left = desktop.window(100, 100, 400, 300);
  const auto gone = desktop.window(2500, 100, 100, 100);

  // The libxdo context belongs to the thread that made it: the passes run on a thread of their
  // own, as on the service's, whose end closes the context before the X server goes.
  std::thread([&] {
    const std::vector<vqz::DisplayInfo> displays{display(0, 1920), display(1920, 1280)};
    service::PlainBody body =
        window_focus_body({[&] { return displays; }, [] { return active_window_geometry(); }});
    auto handle = service::PlainServiceHandle::create("window_focus", false);
    auto sender = std::make_shared<service::testing::RecordingSender>();
    handle.service()->subscribe(service::testing::subscriber_of(1, sender));
    std::any state;

    desktop.activate(right);
    ASSERT_TRUE(body(handle, state));
    ASSERT_TRUE(body(handle, state));
    desktop.activate(left);
    ASSERT_TRUE(body(handle, state));
    desktop.destroy(gone);
    desktop.activate(gone);
    EXPECT_FALSE(active_window_geometry()) << "BadWindow gives no geometry";
    ASSERT_TRUE(body(handle, state));

    std::vector<std::int32_t> sent;
    for (const auto& m : sender->messages()) sent.push_back(m->misc().follow_current_display());
    EXPECT_EQ(sent, (std::vector<std::int32_t>{1, 0}));
    // The process keeps working with X after the swallowed error.
    desktop.activate(right);
    ASSERT_TRUE(active_window_geometry());
    EXPECT_EQ(active_window_geometry()->x, 2200);
  }).join();
  xcb_disconnect(c);
}

}  // namespace
}  // namespace libquorvane::server::window_focus
