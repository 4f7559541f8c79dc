// ctest-label: integration
#include "src/clipboard/x11_clipboard_watcher.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "libs/vqz_common/log/log_test_support.h"
#include "src/clipboard/clipboard_test_support.h"
#include "tests/support/process_counts.h"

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

// The kinds of the first `count` events on `rx`, waiting for each as long as a loaded machine
// may take (the guard only ends a wait for an event that never comes).
std::vector<Kind> receive(vqz_common::runtime::ChannelReceiver<ClipboardListenerEvent>& rx,
                          std::size_t count) {
  std::vector<Kind> kinds;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (kinds.size() < count && std::chrono::steady_clock::now() < give_up) {
    if (auto event = rx.try_receive()) {
      kinds.push_back(event->kind);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return kinds;
}

// Every event already on `rx`.
std::vector<Kind> drain(vqz_common::runtime::ChannelReceiver<ClipboardListenerEvent>& rx) {
  std::vector<Kind> kinds;
  while (auto event = rx.try_receive()) kinds.push_back(event->kind);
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
  // A new owner, then its client gone: two notifications, each to each subscriber once.
  const std::vector<Kind> two{Kind::kChanged, Kind::kChanged};
  EXPECT_EQ(receive(a.receiver, 2), two);
  EXPECT_EQ(receive(b.receiver, 2), two);

  listener.unsubscribe("a");
  EXPECT_TRUE(listener.is_listener_ready());
  auto start = std::chrono::steady_clock::now();
  listener.unsubscribe("b");
  // The stop wakes the thread's wait; the bound only tells that apart from a leave that waits
  // on the display.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(listener.is_listener_ready());
  // Each leave ends its subscriber's events with the stop, and the thread has ended: nothing
  // more came before it, and the count is the two changes.
  EXPECT_EQ(drain(a.receiver), std::vector<Kind>{Kind::kStopped});
  EXPECT_EQ(drain(b.receiver), std::vector<Kind>{Kind::kStopped});
  EXPECT_EQ(listener.clipboard_change_count(), before + 2);
}

// The ids of this process's threads.
std::vector<std::string> threads() {
  std::vector<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ids.push_back(entry.path().filename().string());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// While nobody copies anything, the watcher sleeps until the X server or the stop signal has
// something for it; the stop still reaches it at once.
TEST(X11ClipboardWatcherTest, AQuietClipboardLeavesTheWatcherAsleep) {
  auto xvfb = testing::XvfbClipboard::start();
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  boost::asio::io_context io;
  ClipboardListener listener(x11_clipboard_watcher);
  auto a = vqz_common::runtime::make_unbounded_channel<ClipboardListenerEvent>(io.get_executor());
  const std::vector<std::string> before = threads();
  ASSERT_TRUE(listener.subscribe("a", a.sender));
  ASSERT_TRUE(listener.wait_listener_ready(std::chrono::seconds(5)));
  std::vector<std::string> added;
  const std::vector<std::string> after = threads();
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  ASSERT_EQ(added.size(), 1u);  // the listener's thread
  // Ready: the watcher is at its wait, or about to be.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const long start = test_support::voluntary_switches(std::stol(added[0]));
  ASSERT_GE(start, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // One that looked every 20 ms would have woken 15 times; a loaded machine may add a few
  // wake-ups (an X event, a lock taken).
  EXPECT_LE(test_support::voluntary_switches(std::stol(added[0])) - start, 8);
  listener.unsubscribe("a");
  EXPECT_FALSE(listener.is_listener_ready());
  EXPECT_EQ(drain(a.receiver), std::vector<Kind>{Kind::kStopped});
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
