#include "src/server/connection/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <limits>
#include <thread>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/server/connection/cm_notices.h"
#include "src/server/connection/connection_registries.h"
#include "src/server/connection/connection_test_support.h"
#include "src/server/connection/main_loop.h"
#include "tests/support/wait_until.h"

namespace libquorvane::server::connection {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionHarness;
using vqz_common::log::LogCapture;
using P = vqz::PermissionInfo_Permission;

bool is_permission(const vqz::Message& m) { return m.has_misc() && m.misc().has_permission_info(); }
bool is_close_reason(const vqz::Message& m) { return m.has_misc() && m.misc().has_close_reason(); }

vqz::Message login_request() {
  vqz::Message m;
  auto& login = m.mut_login_request();
  login.my_id = "123456789";
  login.my_name = "peer";
  login.session_id = 99;
  login.version = "1.4.0";
  login.my_platform = "Linux";
  return m;
}

// A login request authorises the connection at once (the logon itself is the login handling's).
void authorise_if_login(Connection& conn, const vqz::Message& m) {
  if (!m.has_login_request()) return;
  conn.login_request = m.login_request();
  conn.authorized = true;
  conn.authorized_type = raii::kTypeRemoteDesktop;
}

// The peer's login authorises at once.
void authorise_on_login(ConnectionHarness& h) {
  h.handlers->set_on_message([&h](Connection& conn, const vqz::Message& m) {
    h.conn = &conn;
    authorise_if_login(conn, m);
    return true;
  });
}

// Starts the connection, takes its first message and logs the peer in (authorised at once).
bool start_logged_in(ConnectionHarness& h) {
  authorise_on_login(h);
  h.start();
  return h.receive() && h.send(login_request());
}

// Waits (real time) until the handlers have seen `count` messages.
bool dispatched(ConnectionHarness& h, std::size_t count) {
  for (int i = 0; i < 500; ++i) {
    if (h.handlers->messages().size() >= count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool registries_hold(const ConnectionRegistries& registries,
                     const interfaces::FakeSessionRegistry& sessions, std::int32_t id) {
  return registries.live_ids.contains(id) || sessions.contains(id) ||
         registries.control_permissions.contains(id);
}
bool registries_hold(const ConnectionHarness& h, std::int32_t id) {
  return registries_hold(*h.registries, *h.sessions, id);
}

TEST(ConnectionTest, StreamWithoutSessionKeysIsRefusedAtOnce) {
  ConnectionHarness h;
  h.start([](ConnectionArgs& args) { args.stream.set_raw(); });
  EXPECT_TRUE(h.wait_done());
  EXPECT_FALSE(h.receive(2000));
  EXPECT_TRUE(h.ended());
  EXPECT_FALSE(registries_hold(h, h.id()));
}

TEST(ConnectionTest, WhitelistRefusalOverLoopbackLeavesNothingBehind) {
  LogCapture::get().clear();
  ConnectionHarness h;
  vqz::ControlPermissions permissions;
  permissions.permissions = 2;  // keyboard on
  h.set_option("whitelist", "10.0.0.0/8,,::1,192.168.1.5");
  h.start([&](ConnectionArgs& args) {
    args.control_permissions = permissions;
    args.id = 4242;
  });
  auto refusal = h.receive();
  ASSERT_TRUE(refusal);
  ASSERT_TRUE(refusal->has_login_response());
  EXPECT_EQ(refusal->login_response().error(), kIpBlocked);
  // The task waits one second before it ends; nothing else reaches the peer.
  EXPECT_FALSE(h.wait_done(200ms));
  h.advance(1s);
  EXPECT_TRUE(h.wait_done());
  EXPECT_FALSE(h.receive(1000));
  EXPECT_TRUE(h.ended());
  EXPECT_FALSE(registries_hold(h, 4242));
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(), "Connection closed"), 0u);
}

TEST(ConnectionTest, AdmittedPeerGetsHashFirstThenTheOffPermissions) {
  ConnectionHarness h;
  h.set_option("whitelist", "192.168.0.0/16,127.0.0.1");
  h.set_option("enable-audio", "N");
  h.set_option("enable-privacy-mode", "N");
  h.start();
  auto hash = h.receive();
  ASSERT_TRUE(hash);
  ASSERT_TRUE(hash->has_hash());
  EXPECT_EQ(hash->hash().salt, "salt-for-tests");
  ASSERT_EQ(hash->hash().challenge.size(), kChallengeLength);
  for (char c : hash->hash().challenge) {
    EXPECT_NE(kChallengeAlphabet.find(c), std::string_view::npos) << c;
  }
  std::vector<std::pair<P, bool>> notices;
  for (int i = 0; i < 2; ++i) {
    auto m = h.receive();
    ASSERT_TRUE(m && is_permission(*m));
    notices.emplace_back(m->misc().permission_info().permission,
                         m->misc().permission_info().enabled);
  }
  EXPECT_EQ(notices, (std::vector<std::pair<P, bool>>{{P::Audio, false}, {P::PrivacyMode, false}}));
  EXPECT_TRUE(h.registries->live_ids.contains(h.id()));
  EXPECT_TRUE(h.sessions->contains(h.id()));
}

// Slots 0 (keyboard) to 3 (file transfer) of the control permissions against the option.
TEST(ConnectionTest, ControlSlotsDecideBeforeTheOption) {
  struct Case {
    unsigned slot;
    const char* key;
    P permission;
  };
  const Case keys[] = {{0, "enable-keyboard", P::Keyboard},
                       {2, "enable-clipboard", P::Clipboard},
                       {3, "enable-file-transfer", P::File}};
  for (const auto& key : keys) {
    for (std::uint64_t value : {0u, 1u, 2u, 3u}) {
      for (const char* option : {"", "N", "n"}) {
        SCOPED_TRACE(std::string(key.key) + " slot " + std::to_string(value) + " option '" +
                     option + "'");
        const bool off = value == 1 || (value != 2 && std::string(option) == "N");
        ConnectionHarness h;
        h.set_option(key.key, option);
        h.start([&](ConnectionArgs& args) {
          vqz::ControlPermissions cp;
          cp.permissions = value << (2 * key.slot);
          args.control_permissions = cp;
        });
        auto hash = h.receive();
        ASSERT_TRUE(hash && hash->has_hash());
        // A probe from the peer's side marks the end of what open_checks sent.
        h.advance(1s);
        auto next = h.receive();
        ASSERT_TRUE(next);
        if (off) {
          ASSERT_TRUE(is_permission(*next));
          EXPECT_EQ(next->misc().permission_info().permission, key.permission);
          EXPECT_FALSE(next->misc().permission_info().enabled);
        } else {
          EXPECT_TRUE(next->has_test_delay());
        }
      }
    }
  }
}

TEST(ConnectionTest, MainWindowRequirementRefusesWithoutAlarm) {
  ConnectionHarness h;
  h.server_role = true;
  h.main_window_runs = false;
  h.set_option("allow-only-conn-window-open", "Y");
  h.start();
  auto refusal = h.receive();
  ASSERT_TRUE(refusal && refusal->has_login_response());
  EXPECT_EQ(refusal->login_response().error(), kMainWindowNotOpen);
  h.advance(1s);
  EXPECT_TRUE(h.wait_done());
}

TEST(ConnectionTest, SilentPeerTimesOutAfterThirtySecondsAndOneProbeAtATime) {
  LogCapture::get().clear();
  ConnectionHarness h;
  authorise_on_login(h);
  h.start();
  ASSERT_TRUE(h.receive());  // Hash
  ASSERT_TRUE(h.send(login_request()));
  ASSERT_TRUE(dispatched(h, 1));
  h.advance(1s);
  auto probe = h.receive();
  ASSERT_TRUE(probe && probe->has_test_delay());
  EXPECT_FALSE(probe->test_delay().from_client);
  // Unanswered: no second probe while the peer says nothing.
  h.advance(20s);
  EXPECT_FALSE(h.receive(300));
  EXPECT_FALSE(h.wait_done(50ms));
  h.advance(8s);
  EXPECT_FALSE(h.wait_done(50ms));
  h.advance(1s);
  EXPECT_TRUE(h.wait_done());
  EXPECT_FALSE(h.receive(1000));
  EXPECT_TRUE(h.ended());
  const std::string lines = LogCapture::get().text();
  EXPECT_EQ(LogCapture::count(lines, "#" + std::to_string(h.id()) + " Connection closed: Timeout"),
            1u);
  EXPECT_EQ(LogCapture::count(lines, "#" + std::to_string(h.id()) + " connection loop exited"), 1u);
  EXPECT_FALSE(registries_hold(h, h.id()));
}

// A probe still unanswered is reported to the video side on every keep-alive tick, with the
// time since it went out; the tick that sends a probe reports nothing.
TEST(ConnectionTest, UnansweredProbeIsReportedOnEveryTick) {
  ConnectionHarness h;
  authorise_on_login(h);
  h.start();
  ASSERT_TRUE(h.receive());  // Hash
  ASSERT_TRUE(h.send(login_request()));
  ASSERT_TRUE(dispatched(h, 1));
  h.advance(1s);
  auto probe = h.receive();
  ASSERT_TRUE(probe && probe->has_test_delay());
  h.advance(3s);
  const std::string prefix = "overdue " + std::to_string(h.id()) + " ";
  std::vector<std::string> overdue;
  for (int i = 0; i < 500; ++i) {
    overdue.clear();
    for (const auto& call : h.video->calls())
      if (call.starts_with(prefix)) overdue.push_back(call.substr(prefix.size()));
    if (overdue.size() >= 3) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(overdue, (std::vector<std::string>{"1000", "2000", "3000"}));
}

TEST(ConnectionTest, UnauthorisedPeerIsClosedAtTheLoginDeadlineWhileItTalks) {
  ConnectionHarness h;
  h.start();
  ASSERT_TRUE(h.receive());  // Hash
  vqz::Message chatter;
  chatter.mut_test_delay().from_client = true;
  for (int i = 0; i < 17; ++i) {
    h.advance(10s);
    ASSERT_TRUE(h.send(chatter));
  }
  EXPECT_FALSE(h.wait_done(100ms));
  h.advance(10s);
  EXPECT_TRUE(h.wait_done());
  EXPECT_FALSE(h.receive_until([](const vqz::Message&) { return false; }, 1000));
  EXPECT_TRUE(h.ended());
}

TEST(ConnectionTest, AdmissionSignalEndsTheConnection) {
  ConnectionHarness h;
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto released = std::make_shared<std::atomic<int>>(0);
  h.start([&](ConnectionArgs& args) {
    AdmissionHandle handle;
    handle.signalled = [fired] { return fired->load(); };
    handle.release = [released] { ++*released; };
    args.admission = std::move(handle);
  });
  ASSERT_TRUE(h.receive());  // Hash
  h.advance(1s);
  *fired = true;
  EXPECT_FALSE(h.wait_done(100ms));
  h.advance(1s);
  EXPECT_TRUE(h.wait_done());
  EXPECT_EQ(released->load(), 0);  // the accept step releases the entry after the task
}

TEST(ConnectionTest, StaleAudioIsDroppedAtOneSecondAndOneMillisecond) {
  ConnectionHarness h;
  ASSERT_TRUE(start_logged_in(h));
  auto outbound = h.input->outbound();
  ASSERT_TRUE(outbound);
  auto audio = [&](std::chrono::milliseconds age, std::uint8_t tag) {
    auto m = std::make_shared<vqz::Message>();
    m->mut_audio_frame().data = base::proto::Bytes(std::vector<std::uint8_t>{tag});
    outbound.send(service::QueuedMessage{h.time.now() - age, m});
  };
  audio(1001ms, 1);
  audio(1000ms, 2);
  auto got = h.receive_until([](const vqz::Message& m) { return m.has_audio_frame(); });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->audio_frame().data.to_vector(), std::vector<std::uint8_t>{2});
}

// A peer whose automation requests the worker has not got to is not read while 64 of them are
// unfinished: asking faster than the worker answers piles up neither jobs nor their answers.
// Each batch the worker finishes lets the next requests in.
TEST(ConnectionTest, APeerWaitsWhileItsAutomationRequestsAreUnfinished) {
  ConnectionHarness h;
  h.automation->hold_jobs(true);
  h.handlers->set_on_message([&h](Connection& conn, const vqz::Message& m) {
    h.conn = &conn;
    authorise_if_login(conn, m);
    if (m.has_ui_automation_request())
      conn.deps.automation->handle_request(m.ui_automation_request(), automation_context(conn));
    return true;
  });
  h.start();
  ASSERT_TRUE(h.receive() && h.send(login_request()));
  constexpr std::size_t kRequests = 300;
  for (std::size_t i = 0; i < kRequests; ++i) {
    vqz::Message m;
    m.mut_ui_automation_request().id = i + 1;
    ASSERT_TRUE(h.send(m));
  }
  for (int i = 0; i < 6000 && h.automation->contexts().size() < kRequests; ++i) {
    if (h.automation->held() >= kUnfinishedAutomation) h.automation->finish_held();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(h.automation->contexts().size(), kRequests);
  EXPECT_LT(h.automation->most_unfinished_seen(), kUnfinishedAutomation);
  h.automation->finish_held();
}

// A source that stays ready without a turn ever waiting (stale audio frames, dropped unsent)
// still leaves the connection's strand to its other tasks, the peer reader among them: the
// loop gives way after each turn instead of draining the whole queue first.
TEST(ConnectionTest, ASourceThatStaysReadyLeavesTheStrandToOthers) {
  ConnectionHarness h;
  ASSERT_TRUE(start_logged_in(h));
  ASSERT_TRUE(dispatched(h, 1));
  auto outbound = h.input->outbound();
  ASSERT_TRUE(outbound);
  auto stale = std::make_shared<vqz::Message>();
  stale->mut_audio_frame().data = base::proto::Bytes(std::vector<std::uint8_t>{1});
  constexpr std::size_t kQueued = 200'000;
  h.on_strand([&] {
    // Queued in one go on the strand itself, so none is taken before the loop's next turn.
    for (std::size_t i = 0; i < kQueued; ++i)
      outbound.send(service::QueuedMessage{h.time.now() - 2s, stale});
  });
  std::size_t left = 0;
  h.on_strand([&] { left = h.conn->outbound_rx.size(); });
  EXPECT_GT(left, kQueued / 2);
}

TEST(ConnectionTest, WebConsoleClosesOnlyTheListedConnection) {
  LogCapture::get().clear();
  ConnectionHarness h;
  h.start();
  ASSERT_TRUE(h.receive());
  h.advance(1s);
  EXPECT_EQ(h.api_events->live(), 1);
  EXPECT_EQ(h.api_events->publish({h.id() + 1, h.id() + 2}), 1);
  EXPECT_FALSE(h.wait_done(200ms));
  EXPECT_EQ(h.api_events->publish({h.id() + 1, h.id()}), 1);
  auto reason = h.receive_until(is_close_reason);
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->misc().close_reason(), "Closed manually by web console");
  EXPECT_TRUE(h.wait_done());
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(), "Connection closed: web console"), 1u);
  // The subscription goes with the connection's forwarding of the lists, which ends on the
  // runtime after the connection has.
  EXPECT_TRUE(test_support::wait_until([&] { return h.api_events->live() == 0; }, 30s))
      << h.api_events->live();
}

TEST(ConnectionTest, StopServiceAndPrivacyCloseRequests) {
  {
    ConnectionHarness h;
    h.start();
    ASSERT_TRUE(h.receive());
    auto m = std::make_shared<vqz::Message>();
    m->mut_misc().set_stop_service(true);
    h.input->outbound().send(service::QueuedMessage{h.time.now(), m});
    auto reason = h.receive_until(is_close_reason);
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->misc().close_reason(), "Closed manually by the peer");
    EXPECT_TRUE(h.wait_done());
  }
  {
    LogCapture::get().clear();
    ConnectionHarness h;
    DataSender close_requests;
    h.handlers->set_on_message([&](Connection& conn, const vqz::Message&) {
      close_requests = conn.close_requests_tx;
      return true;
    });
    h.start();
    ASSERT_TRUE(h.receive());
    vqz::Message any;
    any.mut_test_delay().from_client = true;
    ASSERT_TRUE(h.send(any));
    h.advance(1s);
    // The connection may have parked on its timer before the message reached it (a loaded
    // machine): it is handled soon after, on the strand.
    bool handled = false;
    for (int i = 0; i < 500 && !handled; ++i) {
      h.on_strand([&] { handled = static_cast<bool>(close_requests); });
      if (!handled) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(handled);
    close_requests.send(ipc::Data{ipc::data::Authorize{}});  // dropped
    close_requests.send(ipc::Data{ipc::data::Close{}});
    auto notice = h.receive_until(
        [](const vqz::Message& m) { return m.has_misc() && m.misc().has_back_notification(); });
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->misc().back_notification().privacy_mode_state(),
              vqz::BackNotification_PrivacyModeState::PrvOnByOther);
    EXPECT_TRUE(h.wait_done());
    EXPECT_EQ(LogCapture::count(LogCapture::get().text(), "Connection closed: privacy mode"), 1u);
  }
}

TEST(ConnectionTest, AutoDisconnectComesAtTheFirstSecondTickAfterTheTimeout) {
  ConnectionHarness h;
  h.handlers->set_on_message([&](Connection& conn, const vqz::Message& m) {
    if (m.has_login_request()) {
      conn.authorized = true;
      conn.auto_disconnect_since = conn.time().now();
      conn.auto_disconnect_minutes = 10;
    }
    return true;
  });
  h.start();
  ASSERT_TRUE(h.receive());
  ASSERT_TRUE(h.send(login_request()));
  ASSERT_TRUE(dispatched(h, 1));
  vqz::Message chatter;
  chatter.mut_test_delay().from_client = true;
  // The peer keeps talking (so the silence rule never fires) but nothing moves the
  // inactivity mark.
  for (int i = 0; i < 59; ++i) {
    h.advance(10s);
    ASSERT_TRUE(h.send(chatter));
  }
  h.advance(10s);
  EXPECT_FALSE(h.wait_done(100ms));
  h.advance(1s);
  auto reason = h.receive_until(is_close_reason);
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->misc().close_reason(), "Connection failed due to inactivity");
  EXPECT_TRUE(h.wait_done());
}

// The time-out is an unsigned number of minutes from the options: one too long for the clock's
// nanoseconds never passes, rather than wrapping into a moment long gone.
TEST(ConnectionTest, AutoDisconnectTimeOutsBeyondTheClockNeverPass) {
  const std::chrono::steady_clock::time_point since(1000h);
  struct Case {
    unsigned minutes;
    std::chrono::steady_clock::duration elapsed;
    bool due;
  };
  for (const Case& c :
       {Case{10, 600s, false}, Case{10, 600s + 1ns, true}, Case{153'722'867, 1s, false},
        Case{153'722'868, 1s, false}, Case{std::numeric_limits<unsigned>::max(), 1s, false},
        Case{std::numeric_limits<unsigned>::max(), 100'000h, false}}) {
    EXPECT_EQ(auto_disconnect_due(since, since + c.elapsed, c.minutes), c.due)
        << c.minutes << " minutes after " << c.elapsed.count() << " ns";
  }
}

TEST(ConnectionTest, ProgramHandlersRefuseLoginsAsNotBuilt) {
  ConnectionHarness h;
  h.custom_handlers = not_built_connection_handlers();
  h.start();
  ASSERT_TRUE(h.receive());
  vqz::Message other;
  other.mut_test_delay().from_client = true;
  ASSERT_TRUE(h.send(other));
  ASSERT_TRUE(h.send(login_request()));
  auto reply = h.receive_until([](const vqz::Message& m) { return m.has_login_response(); });
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->login_response().error(), kLoginsNotBuilt);
  EXPECT_TRUE(h.wait_done());
}

}  // namespace
}  // namespace libquorvane::server::connection

namespace libquorvane::server::connection {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionHarness;

// Deps over a harness's fakes for a connection the test runs itself, on its own runtime.
ConnectionDeps deps_over_fakes(ConnectionHarness& fakes, FakeTimeSource& time) {
  ConnectionDeps d;
  d.time = &time;
  d.session_registry = fakes.sessions;
  d.displays = fakes.displays;
  d.video = fakes.video;
  d.input = fakes.input;
  d.host_views = fakes.host_views;
  d.automation = fakes.automation;
  d.audio_input = fakes.audio_input;
  d.privacy_mode = fakes.privacy_mode;
  d.api_events = fakes.api_events;
  d.handlers = fakes.handlers;
  d.get_option = [](std::string_view) { return std::string(); };
  d.read_builtin_setting = [](std::string_view) { return std::string(); };
  d.connection_salt = [] { return std::string(); };
  d.is_server_role = [] { return false; };
  d.effective_user = [] { return std::string("tester"); };
  d.check_process = [](std::string_view, bool) { return true; };
  d.random = [] { return 0u; };
  return d;
}

// Many connections at once on a runtime of four threads: half refused by the whitelist, half
// admitted and ended by their peers; every one leaves every registry.
TEST(ConnectionStressTest, ManyConnectionsOnSeveralThreadsLeaveNothingBehind) {
  constexpr int kConnections = 64;
  FakeTimeSource time;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  auto fakes = std::make_shared<ConnectionHarness>();  // only its fakes are used
  auto registries = std::make_shared<ConnectionRegistries>();
  std::vector<testing::KeyedPair> pairs;
  std::vector<std::future<void>> done;
  for (int i = 0; i < kConnections; ++i) {
    pairs.push_back(testing::keyed_loopback_pair(io));
    ConnectionDeps d = deps_over_fakes(*fakes, time);
    d.registries = registries;
    const bool refused = i % 2 == 0;
    d.get_option = [refused](std::string_view key) {
      return refused && key == "whitelist" ? std::string("10.0.0.0/8") : std::string();
    };
    d.random = [i] { return static_cast<std::uint32_t>(i); };
    ConnectionArgs args;
    args.peer_addr = pairs.back().peer_addr;
    args.stream = std::move(pairs.back().host);
    args.id = 10000 + i;
    args.server = fakes->server;
    if (i % 3 == 0) args.control_permissions = vqz::ControlPermissions{};
    done.push_back(asio::co_spawn(asio::make_strand(io),
                                  run_connection(std::move(args), std::move(d)), asio::use_future));
  }
  // Every admitted peer reads its Hash and hangs up; every refused one reads its refusal.
  std::vector<std::future<bool>> peers;
  for (int i = 0; i < kConnections; ++i) {
    peers.push_back(asio::co_spawn(
        asio::make_strand(io),
        [&pair = pairs[i], refused = i % 2 == 0]() -> asio::awaitable<bool> {
          auto frame = co_await pair.peer.next();
          bool ok = frame && *frame;
          if (ok) {
            auto message = base::proto::parse_message_from_bytes(**frame);
            ok = message && (refused ? message->has_login_response() : message->has_hash());
          }
          pair.peer.close();
          co_return ok;
        },
        asio::use_future));
  }
  for (auto& p : peers) EXPECT_TRUE(p.get());
  for (auto& d : done) {
    for (int k = 0; k < 100 && d.wait_for(20ms) != std::future_status::ready; ++k) {
      time.advance(1s);
    }
    ASSERT_EQ(d.wait_for(5s), std::future_status::ready);
  }
  for (int i = 0; i < kConnections; ++i) {
    EXPECT_FALSE(registries_hold(*registries, *fakes->sessions, 10000 + i));
  }
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

// A connection whose task is torn down with its runtime, before it ends, leaves the session
// registry too: the registry's sender no longer keeps the command channel open.
TEST(ConnectionTeardownTest, ATaskDestroyedMidwayLeavesTheSessionRegistry) {
  FakeTimeSource time;
  auto fakes = std::make_shared<ConnectionHarness>();  // only its fakes are used
  {
    asio::io_context io;
    auto pair = testing::keyed_loopback_pair(io);
    ConnectionDeps d = deps_over_fakes(*fakes, time);
    ConnectionArgs args;
    args.peer_addr = pair.peer_addr;
    args.stream = std::move(pair.host);
    args.id = 31337;
    args.server = fakes->server;
    asio::co_spawn(io, run_connection(std::move(args), std::move(d)), asio::detached);
    // The peer never logs in: the connection waits in its loop, registered.
    for (int i = 0; i < 500 && !fakes->sessions->contains(31337); ++i) io.run_for(10ms);
    ASSERT_TRUE(fakes->sessions->contains(31337));
  }  // the runtime goes, and the connection's frame with it
  EXPECT_FALSE(fakes->sessions->contains(31337));
}

}  // namespace
}  // namespace libquorvane::server::connection
