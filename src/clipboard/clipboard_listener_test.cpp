#include "src/clipboard/clipboard_listener.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <deque>

#include "libs/vqz_common/log/log_test_support.h"
#include "src/clipboard/initial_sync.h"
#include "tests/support/wait_until.h"

namespace libquorvane::clipboard {
namespace {

using Kind = ClipboardListenerEvent::Kind;
using vqz_common::log::LogCapture;
using vqz_common::runtime::Channel;
using vqz_common::runtime::make_unbounded_channel;

// A watcher driven by the test: what it does is queued as steps ("ready", "change", "error:x",
// "fail:x" ends the run with an error, "throw"), run in order between stop checks.
struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> steps;
  int runs = 0;
  int done = 0;  // steps carried out
  void push(std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
  // Waits (up to 5 s) until `n` watcher runs have begun; their count.
  int runs_seen(int n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return runs >= n; });
    return runs;
  }
  void wait_done(int n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return done >= n; });
  }
};

class ScriptedWatcher : public ClipboardWatcher {
 public:
  explicit ScriptedWatcher(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  base::Result<void> run(ClipboardListenerHandler& handler, StopSignal& stop) override {
    {
      std::lock_guard lock(script_->mutex);
      ++script_->runs;
      script_->changed.notify_all();
    }
    for (;;) {
      if (stop.wait(std::chrono::milliseconds(2))) return {};
      std::optional<std::string> step;
      {
        std::lock_guard lock(script_->mutex);
        if (!script_->steps.empty()) {
          step = script_->steps.front();
          script_->steps.pop_front();
        }
      }
      if (!step) continue;
      std::optional<base::Result<void>> end;
      if (*step == "ready") handler.on_ready();
      if (*step == "change") handler.on_change();
      if (*step == "throw") {
        note_done();
        throw std::runtime_error("boom");
      }
      if (step->starts_with("error:")) {
        if (handler.on_error(step->substr(6)) == ClipboardListenerHandler::Decision::kStop) {
          end = base::make_error(step->substr(6));
        }
      }
      note_done();
      if (end) return *end;
    }
  }

 private:
  void note_done() {
    std::lock_guard lock(script_->mutex);
    ++script_->done;
    script_->changed.notify_all();
  }
  std::shared_ptr<Script> script_;
};

class ClipboardListenerTest : public ::testing::Test {
 protected:
  Channel<ClipboardListenerEvent> channel() {
    return make_unbounded_channel<ClipboardListenerEvent>(io.get_executor());
  }
  static std::vector<Kind> drain(vqz_common::runtime::ChannelReceiver<ClipboardListenerEvent>& rx) {
    std::vector<Kind> kinds;
    while (auto event = rx.try_receive()) kinds.push_back(event->kind);
    return kinds;
  }
  // Whether the listener's thread has ended, waiting as long as a loaded machine may take.
  bool wait_finished() {
    return test_support::wait_until([&] { return !listener.is_listener_ready(); },
                                    std::chrono::seconds(30), std::chrono::milliseconds(2));
  }

  boost::asio::io_context io;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  ClipboardListener listener{[s = script] { return std::make_unique<ScriptedWatcher>(s); }};
};

TEST_F(ClipboardListenerTest, ChangesReachEverySubscriberOnceAndCountUp) {
  auto a = channel();
  auto b = channel();
  ASSERT_TRUE(listener.subscribe("a", a.sender));
  ASSERT_TRUE(listener.subscribe("b", b.sender));
  EXPECT_FALSE(listener.is_listener_ready());
  EXPECT_FALSE(listener.wait_listener_ready(std::chrono::milliseconds(20)));
  script->push("ready");
  ASSERT_TRUE(listener.wait_listener_ready(std::chrono::seconds(5)));
  EXPECT_TRUE(listener.is_listener_ready());
  EXPECT_EQ(listener.clipboard_change_count(), 1u);
  script->push("change");
  script->push("change");
  script->wait_done(3);
  EXPECT_EQ(listener.clipboard_change_count(), 3u);
  EXPECT_EQ(drain(a.receiver), (std::vector<Kind>{Kind::kChanged, Kind::kChanged}));
  EXPECT_EQ(drain(b.receiver), (std::vector<Kind>{Kind::kChanged, Kind::kChanged}));
  EXPECT_EQ(script->runs_seen(1), 1);  // one thread for both

  // An error after readiness goes to the subscribers and the watcher goes on.
  script->push("error:lost");
  script->push("change");
  script->wait_done(5);
  auto event = a.receiver.try_receive();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (ClipboardListenerEvent{Kind::kFailed, "Clipboard listener error: lost"}));
  EXPECT_EQ(drain(a.receiver), (std::vector<Kind>{Kind::kChanged}));
  EXPECT_TRUE(listener.is_listener_ready());
}

TEST_F(ClipboardListenerTest, SameNameTwiceKeepsOneEntryAndOldSenderGetsNoStopped) {
  auto old_one = channel();
  auto new_one = channel();
  ASSERT_TRUE(listener.subscribe("s", old_one.sender));
  old_one.sender.reset();
  ASSERT_TRUE(listener.subscribe("s", new_one.sender));
  script->push("ready");
  script->push("change");
  script->wait_done(2);
  EXPECT_TRUE(old_one.receiver.closed());  // its sender was dropped, nothing sent to it
  EXPECT_EQ(drain(new_one.receiver), (std::vector<Kind>{Kind::kChanged}));
  listener.unsubscribe("s");
  EXPECT_EQ(drain(new_one.receiver), (std::vector<Kind>{Kind::kStopped}));
  EXPECT_FALSE(listener.is_listener_ready());
}

TEST_F(ClipboardListenerTest, LastUnsubscribeStopsTheThreadUnknownNamesChangeNothing) {
  auto a = channel();
  auto b = channel();
  EXPECT_EQ(listener.wait_listener_ready(std::chrono::milliseconds(1)).error().message(),
            "Clipboard listener has not started");
  ASSERT_TRUE(listener.subscribe("a", a.sender));
  ASSERT_TRUE(listener.subscribe("b", b.sender));
  script->push("ready");
  ASSERT_TRUE(listener.wait_listener_ready(std::chrono::seconds(5)));
  listener.unsubscribe("nobody");
  EXPECT_TRUE(listener.is_listener_ready());
  EXPECT_TRUE(drain(a.receiver).empty());
  listener.unsubscribe("a");
  EXPECT_TRUE(listener.is_listener_ready());
  listener.unsubscribe("b");
  EXPECT_FALSE(listener.is_listener_ready());
  // The stopped thread had become ready: the wait returns at once.
  EXPECT_TRUE(listener.wait_listener_ready(std::chrono::milliseconds(0)));
  EXPECT_EQ(drain(a.receiver), (std::vector<Kind>{Kind::kStopped}));
  // A new subscriber starts a new thread, with a fresh readiness.
  ASSERT_TRUE(listener.subscribe("a", channel().sender));
  EXPECT_EQ(script->runs_seen(2), 2);
  EXPECT_FALSE(listener.wait_listener_ready(std::chrono::milliseconds(5)));
  listener.unsubscribe("a");
}

TEST_F(ClipboardListenerTest, ErrorBeforeReadinessEndsTheWatcherAndTheNextSubscribeRestarts) {
  auto& logs = LogCapture::get();
  logs.clear();
  auto a = channel();
  ASSERT_TRUE(listener.subscribe("a", a.sender));
  script->push("error:no seat");
  script->wait_done(1);
  auto event = a.receiver.receive_blocking();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, (ClipboardListenerEvent{Kind::kFailed, "Clipboard listener error: no seat"}));
  auto failed = listener.wait_listener_ready(std::chrono::seconds(5));
  EXPECT_FALSE(failed);
  EXPECT_NE(failed.error().kind(), base::ErrorKind::kTimeout);
  EXPECT_FALSE(listener.is_listener_ready());
  for (int i = 0; i < 500 && logs.text().find("Failed to run clipboard listener: no seat") ==
                                 std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_NE(logs.text().find("Failed to run clipboard listener: no seat"), std::string::npos);
  ASSERT_TRUE(listener.subscribe("b", channel().sender));
  EXPECT_NE(logs.text().find("Cleaning up stale clipboard listener handle"), std::string::npos);
  EXPECT_EQ(script->runs_seen(2), 2);
  script->push("ready");
  EXPECT_TRUE(listener.wait_listener_ready(std::chrono::seconds(5)));
  // A thread that ends by an exception is cleaned up the same way, the payload logged.
  script->push("throw");
  script->wait_done(3);
  ASSERT_TRUE(wait_finished());
  ASSERT_TRUE(listener.subscribe("c", channel().sender));
  EXPECT_NE(logs.text().find("panicked during stale cleanup: \"boom\""), std::string::npos);
  listener.unsubscribe("a");
  listener.unsubscribe("b");
  listener.unsubscribe("c");
  EXPECT_FALSE(listener.is_listener_ready());
}

TEST_F(ClipboardListenerTest, ManyThreadsSubscribingAndLeavingLeaveNoThreadBehind) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      boost::asio::io_context local;
      for (int i = 0; i < 200; ++i) {
        auto ch = make_unbounded_channel<ClipboardListenerEvent>(local.get_executor());
        std::string name = "s" + std::to_string(t);
        ASSERT_TRUE(listener.subscribe(name, ch.sender));
        if (i % 3 == 0) script->push("change");
        listener.unsubscribe(name);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(listener.is_listener_ready());
  // No subscriber left: the thread has been joined, and a change now reaches nobody.
  listener.unsubscribe("none");
  EXPECT_FALSE(listener.is_listener_ready());
}

// A clipboard for the initial read: fixed entries, writes kept.
class FixedContext : public ClipboardContext {
 public:
  explicit FixedContext(std::vector<ClipboardEntry> held) : held_(std::move(held)) {}
  base::Result<std::vector<ClipboardEntry>> read(const std::vector<FormatRequest>&) override {
    return held_;
  }
  base::Result<void> write(std::vector<ClipboardEntry>, Selection) override { return {}; }

 private:
  std::vector<ClipboardEntry> held_;
};
class FixedBackend : public ClipboardBackend {
 public:
  std::vector<ClipboardEntry> held;
  bool fails = false;
  base::Result<std::unique_ptr<ClipboardContext>> open() override {
    if (fails) return base::make_error("no display");
    return std::make_unique<FixedContext>(held);
  }
};

TEST_F(ClipboardListenerTest, InitialSyncSendsOwnContentInTheFormThePeerTakes) {
  auto backend = std::make_shared<FixedBackend>();
  ClipboardClock clock{[] { return std::chrono::steady_clock::now(); },
                       [](std::chrono::milliseconds) {}};
  ClipboardAccess access(backend, false, clock);
  auto yes = [] { return true; };
  auto& logs = LogCapture::get();
  logs.clear();
  EXPECT_FALSE(initial_clipboard_sync(access, listener, yes, true).message);
  EXPECT_NE(logs.text().find("Cannot read initial clipboard before the listener is ready"),
            std::string::npos);
  ASSERT_TRUE(listener.subscribe("client-clipboard", channel().sender));
  script->push("ready");
  ASSERT_TRUE(listener.wait_listener_ready(std::chrono::seconds(5)));

  backend->held = {PngEntry{{1, 2, 3}}, TextEntry{"mine"},
                   SpecialEntry{std::string(kOwnerFormat), {kOwnerClient}}};
  auto multi = initial_clipboard_sync(access, listener, yes, true);
  EXPECT_EQ(multi.generation, 1u);
  ASSERT_TRUE(multi.message && multi.message->has_multi_clipboards());
  EXPECT_EQ(multi.message->multi_clipboards().clipboards.size(), 2u);
  auto single = initial_clipboard_sync(access, listener, yes, false);
  ASSERT_TRUE(single.message && single.message->has_clipboard());
  EXPECT_EQ(single.message->clipboard().format, vqz::ClipboardFormat::Text);

  backend->held = {PngEntry{{1, 2, 3}}};  // no text for an older peer: nothing
  EXPECT_FALSE(initial_clipboard_sync(access, listener, yes, false).message);
  // Permission lost during the read.
  backend->held = {TextEntry{"t"}};
  int asked = 0;
  EXPECT_FALSE(initial_clipboard_sync(
                   access, listener, [&] { return ++asked == 1; }, true)
                   .message);
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(initial_clipboard_sync(
                   access, listener, [] { return false; }, true)
                   .message);
  backend->fails = true;
  logs.clear();
  EXPECT_FALSE(initial_clipboard_sync(access, listener, yes, true).message);
  EXPECT_NE(logs.text().find("Failed to create clipboard context for initial sync: no display"),
            std::string::npos);
  listener.unsubscribe("client-clipboard");
}

}  // namespace
}  // namespace libquorvane::clipboard
