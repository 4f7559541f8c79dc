// ctest-label: integration
// The cursor shape service on a real X server, run by the service framework every 33 ms: the
// root window's cursor switches between two shapes, and two X cursors of the same glyph share
// one id.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "src/server/cursor_service/cursor_service.h"
#include "src/server/service/fake_message_sender.h"
#include "tests/support/scoped_env.h"
#include "tests/support/xvfb.h"

namespace libquorvane::server::cursor_service {
namespace {

using service::MessagePtr;
using service::testing::RecordingSender;

class RootCursor {
 public:
  explicit RootCursor(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    font_ = xcb_generate_id(c_);
    const char* name = "cursor";
    xcb_open_font(c_, font_, std::strlen(name), name);
  }
  ~RootCursor() { xcb_disconnect(c_); }
  // A new X cursor of a glyph of the cursor font (68 left_ptr, 152 xterm).
  xcb_cursor_t glyph(std::uint16_t shape) {
    xcb_cursor_t cursor = xcb_generate_id(c_);
    xcb_create_glyph_cursor(c_, cursor, font_, font_, shape, shape + 1, 0, 0, 0, 0xFFFF, 0xFFFF,
                            0xFFFF);
    return cursor;
  }
  void show(xcb_cursor_t cursor) {
    xcb_change_window_attributes(c_, root_, XCB_CW_CURSOR, &cursor);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_font_t font_ = 0;
};

// "full <id>" or "id <id>", skipping the empty message of a period before the first image.
std::vector<std::string> seen(const RecordingSender& sender) {
  std::vector<std::string> out;
  for (const MessagePtr& m : sender.messages()) {
    if (m->has_cursor_data()) out.push_back("full " + std::to_string(m->cursor_data().id));
    if (m->has_cursor_id()) out.push_back("id " + std::to_string(m->cursor_id()));
  }
  return out;
}

bool wait_for(const RecordingSender& sender, std::size_t n) {
  for (int i = 0; i < 500 && seen(sender).size() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return seen(sender).size() >= n;
}

TEST(CursorServiceXvfbTest, ShapesByIdAfterTheirFirstSight) {
  auto xvfb = test_support::Xvfb::start();
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  test_support::ScopedEnv env((*xvfb)->env());
  RootCursor root((*xvfb)->display());
  const xcb_cursor_t a = root.glyph(68);
  const xcb_cursor_t b = root.glyph(152);
  const xcb_cursor_t a_again = root.glyph(68);
  root.show(a);

  CursorCache cache;
  std::atomic<int> releases{0};
  CursorServiceDeps deps;
  deps.cache = &cache;
  deps.release_pressed_keys = [&] { ++releases; };
  auto handle =
      service::CachedServiceHandle::create("mouse_cursor", true, {}, cursor_subscriber_send);
  handle.run_interval(std::chrono::milliseconds(33), cursor_service_body(std::move(deps)),
                      std::any{});
  auto sender = std::make_shared<RecordingSender>();
  handle.service()->subscribe(service::ServiceSubscriber{1, sender, nullptr});

  ASSERT_TRUE(wait_for(*sender, 1));
  root.show(b);
  ASSERT_TRUE(wait_for(*sender, 2));
  root.show(a);
  ASSERT_TRUE(wait_for(*sender, 3));
  root.show(a_again);  // another X cursor of the same glyph: same pixels, same id
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  root.show(b);
  ASSERT_TRUE(wait_for(*sender, 4));
  auto got = seen(*sender);
  ASSERT_EQ(got.size(), 4u) << ::testing::PrintToString(got);
  const std::string A = got[0].substr(5);
  const std::string B = got[1].substr(5);
  EXPECT_NE(A, B);
  EXPECT_THAT(got, ::testing::ElementsAre("full " + A, "full " + B, "id " + A, "id " + B));
  EXPECT_EQ(cache.size(), 2u);
  auto full = cache.get(std::stoull(A));
  ASSERT_NE(full, nullptr);
  EXPECT_GT(full->cursor_data().width, 0);
  EXPECT_FALSE(full->cursor_data().colors.empty());

  handle.service()->unsubscribe(1);
  for (int i = 0; i < 500 && releases == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(cache.size(), 0u);
  handle.service()->join();
}

}  // namespace
}  // namespace libquorvane::server::cursor_service
