// ctest-label: integration
#include "src/clipboard/x11_clipboard_watcher.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <cstring>

#include "libs/vqz_common/log/log_test_support.h"
#include "src/clipboard/clipboard_test_support.h"

namespace libquorvane::clipboard {
namespace {

using Kind = ClipboardListenerEvent::Kind;

// Another X client that takes the CLIPBOARD selection, as a program copying something does.
void take_clipboard(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
  xcb_set_selection_owner(c, window, atom->atom, XCB_CURRENT_TIME);
  std::free(atom);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // round trip
  xcb_disconnect(c);  // the owner goes too: a second notification
}

std::vector<Kind> receive_for(vqz_common::runtime::ChannelReceiver<ClipboardListenerEvent>& rx,
                              std::chrono::milliseconds span) {
  std::vector<Kind> kinds;
  auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    while (auto event = rx.try_receive()) kinds.push_back(event->kind);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return kinds;
}

TEST(X11ClipboardWatcherTest, AChangeReachesEverySubscriberAndTheLastLeaveStopsTheThread) {
  auto xvfb = testing::XvfbClipboard::start();
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  boost::asio::io_context io;
  ClipboardListener listener(x11_clipboard_watcher);
  auto a = vqz_common::runtime::make_unbounded_channel<ClipboardListenerEvent>(io.get_executor());
  auto b = vqz_common::runtime::make_unbounded_channel<ClipboardListenerEvent>(io.get_executor());
  ASSERT_TRUE(listener.subscribe("a", a.sender));
  ASSERT_TRUE(listener.subscribe("b", b.sender));
  ASSERT_TRUE(listener.wait_listener_ready(std::chrono::seconds(5)));
  auto before = listener.clipboard_change_count();
  take_clipboard((*xvfb)->display());
  auto got_a = receive_for(a.receiver, std::chrono::milliseconds(400));
  auto got_b = receive_for(b.receiver, std::chrono::milliseconds(50));
  // A new owner, then its client gone: two notifications, each to each subscriber once.
  EXPECT_EQ(got_a, (std::vector<Kind>{Kind::kChanged, Kind::kChanged}));
  EXPECT_EQ(got_b, got_a);
  EXPECT_EQ(listener.clipboard_change_count(), before + 2);

  listener.unsubscribe("a");
  EXPECT_TRUE(listener.is_listener_ready());
  auto start = std::chrono::steady_clock::now();
  listener.unsubscribe("b");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_FALSE(listener.is_listener_ready());
}

TEST(X11ClipboardWatcherTest, NoDisplayEndsTheRunWithoutReadiness) {
  auto& logs = vqz_common::log::LogCapture::get();
  logs.clear();
  ::setenv("DISPLAY", ":59999", 1);
  boost::asio::io_context io;
  ClipboardListener listener(x11_clipboard_watcher);
  auto a = vqz_common::runtime::make_unbounded_channel<ClipboardListenerEvent>(io.get_executor());
  ASSERT_TRUE(listener.subscribe("a", a.sender));
  EXPECT_FALSE(listener.wait_listener_ready(std::chrono::seconds(5)));
  EXPECT_FALSE(listener.is_listener_ready());
  EXPECT_NE(logs.text().find("Failed to run clipboard listener: Failed to initialize clipboard: "),
            std::string::npos);
  EXPECT_FALSE(a.receiver.try_receive());  // no Failed for an unreachable display
  listener.unsubscribe("a");
}

}  // namespace
}  // namespace libquorvane::clipboard
