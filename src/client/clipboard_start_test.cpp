// The client clipboard loop is started once per process however many sessions race for it, and
// each session's initial synchronisation queues exactly one item, fresh or empty.

#include "src/client/clipboard_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "src/client/interfaces/fake_clipboard.h"
#include "src/client/interfaces/fake_session_ui.h"
#include "src/client/session_start.h"
#include "tests/support/run_task.h"

namespace libquorvane::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test_support::run;

TEST(ClipboardStart, SessionsRacingStartOneLoop) {
  for (int round = 0; round < 50; ++round) {
    auto clipboard = std::make_shared<interfaces::FakeClipboard>();
    ClientClipboard state(clipboard);
    std::atomic<int> channels{0};
    std::vector<std::thread> sessions;
    for (int i = 0; i < 8; ++i) {
      sessions.emplace_back([&] {
        Session session;
        if (state.start(session)) ++channels;
      });
    }
    for (auto& t : sessions) t.join();
    ASSERT_EQ(channels.load(), 1) << "round " << round;
    ASSERT_EQ(clipboard->calls(), std::vector<std::string>{"subscribe client-clipboard"});
    // Dropping the listener's sender ends the loop's thread.
    clipboard->take_subscribers();
  }
}

TEST(ClipboardStart, FailedSubscriptionIsTriedAgainAndResetAllowsANewStart) {
  auto clipboard = std::make_shared<interfaces::FakeClipboard>();
  ClientClipboard state(clipboard);
  Session session;
  clipboard->set_subscribe_result(base::make_error("no listener"));
  EXPECT_FALSE(state.start(session));
  EXPECT_FALSE(state.started());
  clipboard->set_subscribe_result({});
  auto first = state.start(session);
  ASSERT_TRUE(first);
  // The loop says it runs.
  EXPECT_EQ(first->receive_blocking(), 1);
  EXPECT_FALSE(state.start(session));
  // Only the end of a remote-control session lets the next one start the loop again.
  Session files;
  files.lc->write([](SessionLoginConfig& lc) { lc.conn_type = kConnFileTransfer; });
  client_clipboard_attempt_end(files, state, 0);
  EXPECT_TRUE(state.started());
  client_clipboard_attempt_end(session, state, 0);
  EXPECT_FALSE(state.started());
  EXPECT_TRUE(state.start(session));
  EXPECT_EQ(clipboard->calls(), (std::vector<std::string>{
                                    "subscribe client-clipboard", "subscribe client-clipboard",
                                    "unsubscribe client-clipboard", "subscribe client-clipboard"}));
  clipboard->take_subscribers();
}

// An attempt that ends after a reconnect started the next one leaves the clipboard loop to the
// newer attempt; the current attempt's end releases it.
TEST(ClipboardStart, OnlyTheCurrentAttemptsEndReleasesTheLoop) {
  auto clipboard = std::make_shared<interfaces::FakeClipboard>();
  auto state = std::make_shared<ClientClipboard>(clipboard);
  Session session;
  SessionStartOptions options;
  options.ports.client_clipboard = state;
  auto attempt = session_attempt_loop(session, std::move(options));
  session.connection_attempt->value.attempt = 2;
  ASSERT_TRUE(state->start(session));
  attempt.options.on_end(1);
  EXPECT_TRUE(state->started());
  attempt.options.on_end(2);
  EXPECT_FALSE(state->started());
  clipboard->take_subscribers();
}

TEST(ClipboardStart, TheDispatchWaitsForTheLoopOnlyWhenItStartedIt) {
  auto clipboard = std::make_shared<interfaces::FakeClipboard>();
  ClientClipboard state(clipboard);
  Session session;
  // The first call starts the loop and sees its first item; the second has nothing to wait for.
  run(start_client_clipboard(state, session));
  EXPECT_TRUE(state.started());
  run(start_client_clipboard(state, session));
  EXPECT_EQ(clipboard->calls(), std::vector<std::string>{"subscribe client-clipboard"});
  // A loop that never says it runs: the wait ends on its own.
  ClientClipboard failing(clipboard);
  clipboard->set_subscribe_result(base::make_error("no listener"));
  run(start_client_clipboard(failing, session));
  EXPECT_FALSE(failing.started());
  clipboard->take_subscribers();
}

// A session whose clipboard holds "copied", with the client loop started on it and its one
// listener taken.
class RunningClipboardLoop : public ::testing::Test {
 protected:
  void start() {
    vqz::Message content;
    content.mut_clipboard().content = base::proto::Bytes(std::string_view("copied"));
    clipboard->set_local(content);
    session.sender->replace(items.sender);
    items.sender.reset();
    auto begun = state.start(session);
    ASSERT_TRUE(begun);
    started.emplace(std::move(*begun));
    ASSERT_EQ(started->receive_blocking(), 1);
    listeners = clipboard->take_subscribers();
    ASSERT_EQ(listeners.size(), 1u);
  }

  std::shared_ptr<interfaces::FakeClipboard> clipboard =
      std::make_shared<interfaces::FakeClipboard>();
  asio::io_context io;
  decltype(vqz_common::runtime::make_unbounded_channel<SessionData>(io.get_executor())) items =
      vqz_common::runtime::make_unbounded_channel<SessionData>(io.get_executor());
  Session session;
  ClientClipboard state{clipboard};
  std::optional<std::remove_reference_t<decltype(*state.start(session))>> started;
  decltype(clipboard->take_subscribers()) listeners;
};

TEST_F(RunningClipboardLoop, ChangesGoToThePeerWhileTheSessionMayShare) {
  ASSERT_NO_FATAL_FAILURE(start());
  listeners[0].send(interfaces::ClipboardChange{1});
  auto item = items.receiver.receive_blocking();
  ASSERT_TRUE(item);
  auto* message = std::get_if<SessionData::Message>(&item->item);
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(message->message.has_clipboard());
  // Not shared without the keyboard permission; the end of the listener ends the loop.
  session.keyboard->set(false);
  listeners[0].send(interfaces::ClipboardChange{2});
  listeners.clear();
  EXPECT_TRUE(started->receive_blocking() == std::nullopt);
  EXPECT_FALSE(items.receiver.try_receive());
}

// The changes queued while a read runs (writes faster than reads, as under the peer's flood of
// clipboard updates) are all answered by the next read: they neither pile up nor send the same
// content once each.
TEST_F(RunningClipboardLoop, ChangesQueuedDuringAReadAreAnsweredByOneRead) {
  std::promise<void> reading;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> reads{0};
  clipboard->on_read = [&, released] {
    if (++reads == 1) {
      reading.set_value();
      released.wait();
    }
  };
  ASSERT_NO_FATAL_FAILURE(start());
  listeners[0].send(interfaces::ClipboardChange{1});
  reading.get_future().wait();
  for (std::uint64_t i = 2; i <= 101; ++i) listeners[0].send(interfaces::ClipboardChange{i});
  listeners.clear();  // the loop ends once it has taken what is queued
  release.set_value();
  EXPECT_TRUE(started->receive_blocking() == std::nullopt);
  EXPECT_EQ(reads.load(), 2);
  int sent = 0;
  while (items.receiver.try_receive()) ++sent;
  EXPECT_EQ(sent, 2);
}

// Local content of two formats, as the clipboard reads it: a text and an image.
vqz::Message text_and_image() {
  vqz::Message message;
  auto& several = message.mut_multi_clipboards().clipboards;
  several.emplace_back().format = vqz::ClipboardFormat::ImagePng;
  several.back().content = base::proto::Bytes(std::string_view("png"));
  several.emplace_back().format = vqz::ClipboardFormat::Text;
  several.back().content = base::proto::Bytes(std::string_view("copied"));
  return message;
}

// A peer that cannot take several formats in one message (older than 1.3.0, an Android peer
// older than 1.3.3, an iOS peer or one without a platform) gets the text alone.
TEST(ClipboardStart, ContentGoesInTheFormThePeerTakes) {
  struct Case {
    const char* version;
    const char* platform;
    bool several;
  };
  const Case cases[] = {
      {"1.3.0", "Linux", true},    {"1.3.0", "Windows", true}, {"1.2.9", "Windows", false},
      {"1.3.2", "Android", false}, {"1.3.3", "Android", true}, {"1.4.0", "iOS", false},
      {"1.4.0", "", false},        {"1.4.0", "Mac OS", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.platform);
    Session session;
    session.lc->write([&](SessionLoginConfig& lc) {
      lc.version = peer_version_number(c.version);
      lc.peer_platform = c.platform;
    });
    auto message = clipboard_message_for_peer(session, text_and_image());
    ASSERT_TRUE(message);
    if (c.several) {
      EXPECT_EQ(*message, text_and_image());
    } else {
      ASSERT_TRUE(message->has_clipboard());
      EXPECT_EQ(message->clipboard().format, vqz::ClipboardFormat::Text);
      EXPECT_EQ(message->clipboard().content, base::proto::Bytes(std::string_view("copied")));
    }
  }
  // An image alone has nothing such a peer takes; a single clipboard goes as it is.
  Session session;
  session.lc->write([](SessionLoginConfig& lc) { lc.peer_platform = "iOS"; });
  vqz::Message image;
  image.mut_multi_clipboards().clipboards.emplace_back().format = vqz::ClipboardFormat::ImagePng;
  EXPECT_FALSE(clipboard_message_for_peer(session, image));
  vqz::Message single;
  single.mut_clipboard().content = base::proto::Bytes(std::string_view("one"));
  EXPECT_EQ(clipboard_message_for_peer(session, single), single);
}

TEST_F(RunningClipboardLoop, ChangesGoToAnIosPeerAsTextAlone) {
  session.lc->write([](SessionLoginConfig& lc) {
    lc.version = peer_version_number("1.4.0");
    lc.peer_platform = "iOS";
  });
  ASSERT_NO_FATAL_FAILURE(start());
  clipboard->set_local(text_and_image());
  listeners[0].send(interfaces::ClipboardChange{1});
  auto item = items.receiver.receive_blocking();
  ASSERT_TRUE(item);
  auto* message = std::get_if<SessionData::Message>(&item->item);
  ASSERT_NE(message, nullptr);
  ASSERT_TRUE(message->message.has_clipboard());
  EXPECT_EQ(message->message.clipboard().content, base::proto::Bytes(std::string_view("copied")));
  listeners.clear();
  EXPECT_TRUE(started->receive_blocking() == std::nullopt);
}

TEST(ClipboardStart, InitialWaitQueuesOneItem) {
  vqz::Message content;
  content.mut_clipboard().content = base::proto::Bytes(std::string_view("now"));
  struct Case {
    const char* name;
    base::Result<void> ready;
    std::uint64_t raise_on_read;
    bool has_message;
    std::uint64_t generation;
  };
  const Case cases[] = {
      {"ready", {}, 0, true, 7},
      // A change during the read: the item carries the generation from before it, now stale.
      {"changed while read", {}, 1, true, 7},
      {"no listener", base::make_error("Clipboard listener has not started"), 0, false, 7},
      {"time-out", base::make_error("timed out"), 0, false, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clipboard = std::make_shared<interfaces::FakeClipboard>();
    clipboard->generation_value = 7;
    clipboard->raise_on_read = c.raise_on_read;
    clipboard->set_local(content);
    clipboard->set_ready(c.ready);
    std::vector<SessionData> sent;
    run(initial_clipboard_wait(clipboard, [&](SessionData item) {
      sent.push_back(std::move(item));
      return true;
    }));
    ASSERT_EQ(sent.size(), 1u);
    auto* item = std::get_if<SessionData::InitialClipboard>(&sent[0].item);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->message.has_value(), c.has_message);
    EXPECT_EQ(item->generation, c.generation);
    EXPECT_EQ(clipboard->calls().front(), "wait_ready 5000");
    // What this program wrote itself (an earlier peer's text) is sent too.
    if (c.has_message) EXPECT_EQ(clipboard->calls().back(), "read with own");
  }
  // A closed session channel loses the item quietly.
  auto clipboard = std::make_shared<interfaces::FakeClipboard>();
  run(initial_clipboard_wait(clipboard, [](SessionData) { return false; }));
}

}  // namespace
}  // namespace libquorvane::client
