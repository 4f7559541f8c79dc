#include "src/server/clipboard_service/clipboard_service.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <future>
#include <string>

#include "libs/vqz_common/log/log_test_support.h"
#include "src/server/service/fake_message_sender.h"
#include "tests/support/process_counts.h"

namespace libquorvane::server::clipboard_service {
namespace {

using clipboard::ClipboardEntry;
using service::testing::RecordingSender;
using service::testing::subscriber_of;

// The desktop clipboard and its change watcher in one: the test sets what the clipboard holds
// and queues watcher steps ("ready", "change", "error:x").
struct Desktop {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ClipboardEntry> held;
  std::deque<std::string> steps;
  int done = 0;
  int reads = 0;
  bool hold_reads = false;  // reads wait while set
  void push(std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
  void wait_done(int n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return done >= n; });
  }
};

struct Context : clipboard::ClipboardContext {
  explicit Context(std::shared_ptr<Desktop> d) : desktop(std::move(d)) {}
  base::Result<std::vector<ClipboardEntry>> read(
      const std::vector<clipboard::FormatRequest>&) override {
    std::unique_lock lock(desktop->mutex);
    ++desktop->reads;
    desktop->changed.notify_all();
    desktop->changed.wait(lock, [&] { return !desktop->hold_reads; });
    return desktop->held;
  }
  base::Result<void> write(std::vector<ClipboardEntry> entries,
                           clipboard::Selection selection) override {
    std::lock_guard lock(desktop->mutex);
    if (selection == clipboard::Selection::kClipboard) desktop->held = std::move(entries);
    return {};
  }
  std::shared_ptr<Desktop> desktop;
};

struct Backend : clipboard::ClipboardBackend {
  explicit Backend(std::shared_ptr<Desktop> d) : desktop(std::move(d)) {}
  base::Result<std::unique_ptr<clipboard::ClipboardContext>> open() override {
    return std::make_unique<Context>(desktop);
  }
  std::shared_ptr<Desktop> desktop;
};

struct Watcher : clipboard::ClipboardWatcher {
  explicit Watcher(std::shared_ptr<Desktop> d) : desktop(std::move(d)) {}
  base::Result<void> run(clipboard::ClipboardListenerHandler& handler,
                         clipboard::StopSignal& stop) override {
    for (;;) {
      if (stop.wait(std::chrono::milliseconds(2))) return {};
      std::optional<std::string> step;
      {
        std::lock_guard lock(desktop->mutex);
        if (!desktop->steps.empty()) {
          step = desktop->steps.front();
          desktop->steps.pop_front();
        }
      }
      if (!step) continue;
      bool stop_now = false;
      if (*step == "ready") handler.on_ready();
      if (*step == "change") handler.on_change();
      if (step->starts_with("error:")) {
        stop_now = handler.on_error(step->substr(6)) ==
                   clipboard::ClipboardListenerHandler::Decision::kStop;
      }
      {
        std::lock_guard lock(desktop->mutex);
        ++desktop->done;
        desktop->changed.notify_all();
      }
      if (stop_now) return base::make_error(step->substr(6));
    }
  }
  std::shared_ptr<Desktop> desktop;
};

vqz::Clipboard text(std::string_view t) {
  vqz::Clipboard c;
  c.content = base::proto::Bytes(t);
  return c;
}

class ClipboardServiceTest : public ::testing::Test {
 protected:
  explicit ClipboardServiceTest(bool wayland = false)
      : access(std::make_shared<Backend>(desktop), wayland) {}

  // Runs one body call on a thread of its own (its id in `runner`).
  std::future<base::Result<void>> start(
      std::chrono::milliseconds receive_timeout = std::chrono::milliseconds(333)) {
    return std::async(std::launch::async, [this, receive_timeout] {
      runner.store(static_cast<pid_t>(::syscall(SYS_gettid)));
      return clipboard_service_run(handle, {&listener, &access, receive_timeout});
    });
  }
  void wait_subscribed() {
    // Subscribed once the watcher runs; "ready" makes that visible.
    desktop->push("ready");
    for (int i = 0; i < 1000 && !listener.is_listener_ready(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::shared_ptr<Desktop> desktop = std::make_shared<Desktop>();
  clipboard::ClipboardListener listener{[d = desktop] { return std::make_unique<Watcher>(d); }};
  clipboard::ClipboardAccess access;
  service::PlainServiceHandle handle = service::PlainServiceHandle::create(kServiceName, false);
  std::atomic<pid_t> runner{0};
};

TEST_F(ClipboardServiceTest, EveryCopyReachesEverySubscriberOnceAndOwnWritesNothing) {
  auto a = std::make_shared<RecordingSender>();
  auto b = std::make_shared<RecordingSender>();
  handle.record().subscribe(subscriber_of(1, a));
  handle.record().subscribe(subscriber_of(2, b));
  auto run = start();
  wait_subscribed();
  {
    std::lock_guard lock(desktop->mutex);
    desktop->held = {clipboard::TextEntry{"copied"}};
  }
  desktop->push("change");
  ASSERT_TRUE(a->wait_for(1));
  ASSERT_TRUE(b->wait_for(1));
  auto message = a->messages()[0];
  ASSERT_TRUE(message->has_multi_clipboards());
  ASSERT_EQ(message->multi_clipboards().clipboards.size(), 1u);
  EXPECT_EQ(message->multi_clipboards().clipboards[0].content.span().size(), 6u);
  EXPECT_EQ(a->messages()[0], b->messages()[0]);  // one shared message

  // A peer's write causes a change, and nothing goes back.
  access.update_clipboard({text("from peer")}, false);
  desktop->push("change");
  desktop->wait_done(3);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(a->size(), 1u);

  // The last subscriber leaves: the run ends within a wait and leaves the listener.
  handle.record().unsubscribe(1);
  handle.record().unsubscribe(2);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_FALSE(listener.is_listener_ready());
}

// A subscribed session whose clipboard does not change: the run sleeps in its wait for the
// listener's next event and does not wake until one comes (nor while nothing ends the wait).
TEST_F(ClipboardServiceTest, AQuietClipboardLeavesTheRunAsleep) {
  auto a = std::make_shared<RecordingSender>();
  handle.record().subscribe(subscriber_of(1, a));
  auto run = start(std::chrono::hours(1));
  wait_subscribed();
  {
    std::lock_guard lock(desktop->mutex);
    desktop->held = {clipboard::TextEntry{"copied"}};
  }
  desktop->push("change");
  ASSERT_TRUE(a->wait_for(1));
  // Sent: the run is on its way back into the wait, or in it already.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const long before = test_support::voluntary_switches(runner.load());
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A thread that looks every few milliseconds would have slept and woken dozens of times; a
  // loaded machine may add a few (a lock taken).
  EXPECT_LE(test_support::voluntary_switches(runner.load()) - before, 8);
  // An event still ends the wait at once: the Stopped of leaving the listener ends the run.
  listener.unsubscribe(kServiceName);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(run.get());
}

// Writes faster than reads (a peer's flood of updates, each one a change here) queue changes
// while a read runs. Those are all answered by the next read, of the clipboard as it is by then:
// they neither pile up nor send the same content once each.
TEST_F(ClipboardServiceTest, ChangesQueuedDuringAReadAreAnsweredByOneRead) {
  auto a = std::make_shared<RecordingSender>();
  handle.record().subscribe(subscriber_of(1, a));
  auto run = start();
  wait_subscribed();
  {
    std::lock_guard lock(desktop->mutex);
    desktop->held = {clipboard::TextEntry{"copied"}};
    desktop->hold_reads = true;
  }
  desktop->push("change");
  {
    std::unique_lock lock(desktop->mutex);
    ASSERT_TRUE(desktop->changed.wait_for(lock, std::chrono::seconds(10),
                                          [&] { return desktop->reads == 1; }));
  }
  for (int i = 0; i < 100; ++i) desktop->push("change");
  {
    std::unique_lock lock(desktop->mutex);
    // "ready" and 101 changes
    ASSERT_TRUE(desktop->changed.wait_for(lock, std::chrono::seconds(30),
                                          [&] { return desktop->done == 102; }));
  }
  // The Stopped of this comes after the queued changes and ends the run.
  listener.unsubscribe(kServiceName);
  {
    std::lock_guard lock(desktop->mutex);
    desktop->hold_reads = false;
  }
  desktop->changed.notify_all();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(run.get());
  std::lock_guard lock(desktop->mutex);
  EXPECT_EQ(desktop->reads, 2);
  EXPECT_EQ(a->size(), 2u);
}

TEST_F(ClipboardServiceTest, ListenerFailureFailsTheRunAndLeavesNoSubscription) {
  handle.record().subscribe(subscriber_of(1, std::make_shared<RecordingSender>()));
  auto run = start();
  desktop->push("error:no seat");
  ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto result = run.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Clipboard listener stopped with error: Clipboard listener error: no seat");
  // Nobody is registered any more: a new subscriber starts a fresh thread (no stale one kept).
  auto& logs = vqz_common::log::LogCapture::get();
  logs.clear();
  EXPECT_TRUE(listener.subscribe("probe", {}));
  EXPECT_EQ(logs.text().find("Cleaning up stale"), std::string::npos);
  listener.unsubscribe("probe");
}

class WaylandClipboardServiceTest : public ClipboardServiceTest {
 protected:
  WaylandClipboardServiceTest() : ClipboardServiceTest(true) {}
};

TEST_F(WaylandClipboardServiceTest, TypedTextIsNotSentButTheSameCopiedLaterIs) {
  auto a = std::make_shared<RecordingSender>();
  handle.record().subscribe(subscriber_of(1, a));
  auto run = start();
  wait_subscribed();
  ASSERT_TRUE(access.set_clipboard_content("typed"));
  {
    // The content read back has lost its marker.
    std::lock_guard lock(desktop->mutex);
    desktop->held = {clipboard::TextEntry{"typed"}};
  }
  desktop->push("change");
  desktop->wait_done(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(a->size(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  desktop->push("change");
  ASSERT_TRUE(a->wait_for(1));
  handle.record().unsubscribe(1);
  EXPECT_TRUE(run.get());
}

}  // namespace
}  // namespace libquorvane::server::clipboard_service
