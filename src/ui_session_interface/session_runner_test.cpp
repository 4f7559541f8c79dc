#include "src/ui_session_interface/session_runner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <thread>

#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "libs/vqz_common/transport/recording_transport_test_support.h"
#include "src/client/interfaces/fake_session_ui.h"
#include "src/client/login_response.h"
#include "tests/support/run_task.h"

namespace libquorvane::ui_session_interface {
namespace {

namespace asio = boost::asio;
namespace cfg = vqz_common::config;
using client::SessionData;
using namespace std::chrono_literals;

constexpr std::string_view kPeer = "123456789";

TEST(RdpPort, TheOptionReadAsASignedNumberElse3389) {
  const std::pair<std::string_view, std::int32_t> cases[] = {
      {"", 3389},
      {"abc", 3389},
      {"3390", 3390},
      {"0", 0},
      {"-5", -5},
      {"+22", 22},
      {"+-5", 3389},
      {"-+5", 3389},
      {" 22", 3389},
      {"22 ", 3389},
      {"2147483647", 2147483647},
      {"2147483648", 3389},
      {"-2147483648", -2147483647 - 1},
      {"0x10", 3389},
  };
  for (const auto& [option, port] : cases) EXPECT_EQ(rdp_port_of(option), port) << option;
}

TEST(ForwardArguments, ExactlyListenPortHostRemotePort) {
  using Args = std::vector<std::string>;
  const auto target = forward_of_args(Args{"8080", "host", "22"});
  ASSERT_TRUE(target);
  EXPECT_EQ(target->local_port, 8080);
  EXPECT_EQ(target->remote_host, "host");
  EXPECT_EQ(target->remote_port, 22);
  for (const Args& bad : {Args{"0", "host", "22"}, Args{"8080", "host", "x"}, Args{"8080", "host"},
                          Args{"8080", "host", "22", "1"}, Args{"8080", "host", "0"},
                          Args{"-1", "host", "22"}, Args{"x", "host", "22"}, Args{}}) {
    EXPECT_FALSE(forward_of_args(bad)) << ::testing::PrintToString(bad);
  }
}

// What the forwards of a runner did, one line per event: "start PORT HOST REMOTE mux=B key=K
// token=T", "PORT got close|message|...", "PORT end" (the queue closed, or after a close).
struct ForwardLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;

  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    changed.notify_all();
  }
  // The events once there are `n` of them (a stuck runner fails the test instead of hanging it).
  std::vector<std::string> wait_for(std::size_t n) {
    return wait_until([n](const std::vector<std::string>& e) { return e.size() >= n; });
  }
  std::vector<std::string> wait_until(
      const std::function<bool(const std::vector<std::string>&)>& done) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 120s, [&] { return done(events); });
    return events;
  }
};

asio::awaitable<void> recorded_forward(std::shared_ptr<ForwardLog> log, client::Session session,
                                       std::int32_t port, std::string host, std::int32_t remote,
                                       port_forward::RequestQueue requests, std::string key,
                                       std::string token) {
  const bool mux = session.lc->read(
      [](const client::SessionLoginConfig& c) { return c.port_forward_multiplex; });
  log->add(
      fmt::format("start {} {} {} mux={} key={} token={}", port, host, remote, mux, key, token));
  while (auto item = co_await requests.receive()) {
    if (std::holds_alternative<SessionData::Close>(item->item)) {
      log->add(fmt::format("{} got close", port));
      break;
    }
    log->add(fmt::format("{} got item {}", port, item->item.index()));
  }
  log->add(fmt::format("{} end", port));
}

class SessionRunnerTest : public cfg::testing::ConfigFixture {
 protected:
  SessionRunnerTest() {
    auto deps = std::make_shared<RunnerDeps>();
    deps->local_option = [this](std::string_view key) {
      if (key == "access_token") return std::string("tok");
      if (key == "enable-port-forward-mux") return mux_option_;
      return std::string();
    };
    deps->server_key = []() -> asio::awaitable<std::string> { co_return "srvkey"; };
    deps->run_forward = [log = log_](client::Session session, std::int32_t port, std::string host,
                                     std::int32_t remote, port_forward::RequestQueue requests,
                                     std::string key, std::string token) {
      return recorded_forward(log, std::move(session), port, std::move(host), remote,
                              std::move(requests), std::move(key), std::move(token));
    };
    deps->connect =
        [this](client::Session&, std::string key,
               std::string token) -> asio::awaitable<base::Result<client::ClientConnection>> {
      connects_.add(fmt::format("connect key={} token={}", key, token));
      if (connect_throws_) throw std::runtime_error("the runtime broke");
      co_return base::make_error("Failed to connect via relay server: refused");
    };
    runner_deps_ = deps;
  }

  Session make(std::string_view mode, std::vector<std::string> args = {}) {
    auto deps = std::make_shared<SessionDeps>();
    deps->option = [](std::string_view) { return std::string(); };
    deps->runner = window_session_runner(runner_deps_, nullptr);
    deps->random = [] { return 7; };
    Session s = Session::create(mode, kPeer, "pw", std::move(args), deps);
    s.page->attach(ui_);
    return s;
  }

  // Runs attempt 1 of `s` on a thread of its own; `drive` acts while it runs.
  void run(const Session& s, const std::function<void()>& drive = {}) {
    {
      std::lock_guard lock(s.core.connection_attempt->mutex);
      s.core.connection_attempt->value = {1, client::kAttemptConnecting};
    }
    std::thread thread(run_session_thread, s, 1u, runner_deps_, nullptr);
    if (drive) drive();
    thread.join();
  }

  static std::uint8_t status(const Session& s) {
    std::lock_guard lock(s.core.connection_attempt->mutex);
    return s.core.connection_attempt->value.status;
  }
  std::vector<std::string> boxes() const { return ui_->calls_of("msgbox_retry"); }

  std::string mux_option_;
  bool connect_throws_ = false;
  std::shared_ptr<ForwardLog> log_ = std::make_shared<ForwardLog>();
  ForwardLog connects_;
  std::shared_ptr<client::interfaces::FakeSessionUi> ui_ =
      std::make_shared<client::interfaces::FakeSessionUi>();
  std::shared_ptr<const RunnerDeps> runner_deps_;
};

TEST_F(SessionRunnerTest, RdpWindowForwardsToThePeersRdpPortWithoutCredentialsInTheEnvironment) {
  ::unsetenv("rdp_username");
  ::unsetenv("rdp_password");
  const std::pair<std::string, std::int32_t> ports[] = {
      {"", 3389}, {"abc", 3389}, {"3390", 3390}, {"0", 0}};
  for (const auto& [option, port] : ports) {
    Session s = make("--rdp");
    s.core.lc->write([&](client::SessionLoginConfig& c) {
      c.config.options["rdp_port"] = option;
      c.config.options["rdp_username"] = "admin";
      c.config.options["rdp_password"] = "secret";
    });
    auto& captured = vqz_common::log::LogCapture::get();
    captured.clear();
    log_->events.clear();
    run(s, [&] {
      log_->wait_for(1);
      s.close();
    });
    EXPECT_EQ(log_->wait_for(1).at(0),
              fmt::format("start 0  {} mux=true key=srvkey token=tok", port));
    const std::string text = captured.text();
    EXPECT_NE(text.find(fmt::format("Remote rdp port: {}", port)), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(std::getenv("rdp_username"), nullptr);
    EXPECT_EQ(std::getenv("rdp_password"), nullptr);
    EXPECT_EQ(status(s), client::kAttemptEnded) << option;
  }
}

TEST_F(SessionRunnerTest, OnlyExactlyNTurnsTheMultiplexingOff) {
  const std::pair<std::string, bool> cases[] = {
      {"N", false}, {"n", true}, {"No", true}, {"", true}};
  for (const auto& [option, mux] : cases) {
    mux_option_ = option;
    log_->events.clear();
    Session s = make("--port-forward", {"8080", "host", "22"});
    run(s, [&] {
      log_->wait_for(1);
      s.close();
    });
    EXPECT_EQ(log_->wait_for(1).at(0),
              fmt::format("start 8080 host 22 mux={} key=srvkey token=tok", mux))
        << option;
  }
}

TEST_F(SessionRunnerTest, InvalidForwardArgumentsShowTheUsageAndStartNothing) {
  using Args = std::vector<std::string>;
  for (const Args& args : {Args{"0", "host", "22"}, Args{"8080", "host", "x"}, Args{"8080", "host"},
                           Args{"8080", "host", "22", "1"}}) {
    ui_->clear();
    Session s = make("--port-forward", args);
    run(s);
    EXPECT_TRUE(log_->events.empty());
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_NE(boxes()[0].find("Invalid arguments, usage:<br><br> quorvane --port-forward "
                              "remote-id listen-port remote-host remote-port"),
              std::string::npos)
        << boxes()[0];
    EXPECT_EQ(status(s), client::kAttemptEnded);
  }
}

// The main window opens a tunnel over the relay as "--port-forward ID --relay": the relay request
// is the session's flag, not a forward argument, wherever it stands.
TEST_F(SessionRunnerTest, TheRelayRequestIsNoForwardArgument) {
  using Args = std::vector<std::string>;
  const std::pair<Args, std::string> cases[] = {
      {{"--relay"}, "start 7000 a 70 mux=true key=srvkey token=tok"},
      {{"8080", "--relay", "host", "22"}, "start 8080 host 22 mux=true key=srvkey token=tok"}};
  for (const auto& [args, start] : cases) {
    ui_->clear();
    log_->events.clear();
    Session s = make("--port-forward", args);
    s.core.lc->write([](client::SessionLoginConfig& c) { c.port_forwards = {{7000, "a", 70}}; });
    run(s, [&] {
      log_->wait_for(1);
      s.close();
    });
    const auto events = log_->wait_for(1);
    EXPECT_TRUE(boxes().empty()) << ::testing::PrintToString(args);
    ASSERT_FALSE(events.empty()) << ::testing::PrintToString(args);
    EXPECT_EQ(events[0], start);
  }
}

TEST_F(SessionRunnerTest, TheManagerAddsReplacesRemovesAndCopiesToItsForwards) {
  Session s = make("--port-forward");
  // The configured forwards start first, in their order.
  s.core.lc->write([](client::SessionLoginConfig& c) {
    c.port_forwards = {{7000, "a", 70}, {7001, "b", 71}};
  });
  run(s, [&] {
    log_->wait_for(2);
    s.add_port_forward(0, "h", 22);  // non-positive ports are ignored, without a box
    s.send_data(SessionData{SessionData::AddPortForward{"h", 9000, 0}});
    s.send_data(SessionData{SessionData::AddPortForward{"h", 9000, 90}});
    log_->wait_for(3);
    // The same port again: the first forward's queue closes, a second forward starts.
    s.send_data(SessionData{SessionData::AddPortForward{"h2", 9000, 91}});
    log_->wait_for(5);
    s.send_data(SessionData{SessionData::RemovePortForward{1234}});  // not in the table
    s.send_data(SessionData{SessionData::RemovePortForward{7001}});
    log_->wait_for(7);
    s.send_data(SessionData{SessionData::NewRdp{}});  // any other item goes to every forward
    log_->wait_for(9);
    s.close();
  });
  const auto events = log_->wait_for(9);
  ASSERT_GE(events.size(), 9u);
  const std::vector<std::string> head(events.begin(), events.begin() + 3);
  EXPECT_EQ(head, (std::vector<std::string>{"start 7000 a 70 mux=true key=srvkey token=tok",
                                            "start 7001 b 71 mux=true key=srvkey token=tok",
                                            "start 9000 h 90 mux=true key=srvkey token=tok"}));
  // The replaced forward's end and the new start may come in either order.
  std::vector<std::string> replaced(events.begin() + 3, events.begin() + 5);
  std::sort(replaced.begin(), replaced.end());
  EXPECT_EQ(replaced, (std::vector<std::string>{"9000 end",
                                                "start 9000 h2 91 mux=true key=srvkey token=tok"}));
  EXPECT_EQ(events[5], "7001 got close");
  EXPECT_EQ(events[6], "7001 end");
  std::vector<std::string> copies(events.begin() + 7, events.begin() + 9);
  std::sort(copies.begin(), copies.end());
  const auto rdp = std::to_string(SessionData{SessionData::NewRdp{}}.item.index());
  EXPECT_EQ(copies, (std::vector<std::string>{"7000 got item " + rdp, "9000 got item " + rdp}));
  EXPECT_EQ(status(s), client::kAttemptEnded);
}

// Four window threads add and remove forwards at once: every item is served, in each thread's
// order, and every forward replaced or removed ends, none of those left in the table.
TEST_F(SessionRunnerTest, ForwardsAddedAndRemovedFromSeveralThreadsAllEndButTheLastOnes) {
  constexpr int kThreads = 4;
  constexpr int kItems = 500;
  const auto port_of = [](int thread, int i) { return 10000 + thread * 100 + (i * 7) % 40; };
  std::size_t adds = 0;
  std::size_t live = 0;
  for (int t = 0; t < kThreads; ++t) {
    std::set<int> table;
    for (int i = 0; i < kItems; ++i) {
      if (i % 3 == 2) {
        table.erase(port_of(t, i));
      } else {
        table.insert(port_of(t, i));
        ++adds;
      }
    }
    live += table.size();
  }
  const auto count = [](const std::vector<std::string>& events, std::string_view part) {
    return static_cast<std::size_t>(std::count_if(
        events.begin(), events.end(), [&](auto& e) { return e.find(part) != std::string::npos; }));
  };

  Session s = make("--port-forward");
  s.core.lc->write([](client::SessionLoginConfig& c) { c.port_forwards = {{7000, "a", 70}}; });
  std::vector<std::string> events;
  run(s, [&] {
    log_->wait_for(1);
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kItems; ++i) {
          if (i % 3 == 2) {
            s.send_data(SessionData{SessionData::RemovePortForward{port_of(t, i)}});
          } else {
            s.send_data(SessionData{SessionData::AddPortForward{"h", port_of(t, i), 22}});
          }
        }
      });
    }
    for (auto& sender : senders) sender.join();
    events = log_->wait_until([&](const std::vector<std::string>& e) {
      return count(e, "start ") == adds + 1 && count(e, " end") == adds - live;
    });
    s.close();
  });
  EXPECT_EQ(count(events, "start "), adds + 1);
  EXPECT_EQ(count(events, " end"), adds - live);
  EXPECT_EQ(count(events, "7000 end"), 0u);
  EXPECT_EQ(status(s), client::kAttemptEnded);
}

// The session loop of a window hands the peer's information to the window's own handling,
// which offers the peer's desktop sessions on the page.
TEST_F(SessionRunnerTest, ThePeersInformationReachesTheWindowsHandling) {
  Session s = make("");
  vqz::PeerInfo info;
  info.version = "1.5.1";
  info.platform = "Linux";
  info.username = "user";
  vqz::DisplayInfo display;
  display.width = 1280;
  display.height = 720;
  info.displays.push_back(display);
  auto& sessions = info.windows_sessions.mut();
  sessions.sessions.push_back({});
  sessions.sessions.back().sid = 3;
  sessions.sessions.back().name = "console";
  window_peer_info(s)(info);
  EXPECT_EQ(ui_->calls_of("setMultipleWindowsSession"),
            std::vector<std::string>{R"([[{"name":"console","sid":"3"}]])"});
  EXPECT_EQ(ui_->calls_of("updatePi").size(), 1u);
  EXPECT_EQ(s.core.lc->snapshot().peer_info->version, "1.5.1");
}

// The window's handling records the peer's version in the form the session loop's own gates
// compare with: with privacy mode stored, a peer older than 1.2.4 is not sent the toggle it
// cannot read when the first frame comes, a peer of 1.2.4 is.
TEST_F(SessionRunnerTest, TheVersionTheWindowRecordsGatesTheLoopsPrivacyModeRequest) {
  for (const std::string version : {"1.2.1", "1.2.3", "1.2.4", "1.10.0"}) {
    SCOPED_TRACE(version);
    Session s = make("");
    vqz::PeerInfo info;
    info.version = version;
    info.platform = "Linux";
    info.username = "user";
    info.displays.emplace_back().width = 1280;
    window_peer_info(s)(info);
    s.core.lc->write([](client::SessionLoginConfig& c) {
      c.config.privacy_mode = true;
      c.config.options["privacy-mode-impl-key"] = "privacy_mode_impl_x";
    });
    auto log = std::make_shared<vqz_common::transport::testing::SentLog>();
    auto peer = vqz_common::transport::testing::recording_stream(log);
    client::SessionLoop loop(s.core);
    asio::io_context io;
    test_support::run_on(io, client::handle_first_video_frame(loop, peer));
    const bool asked = std::any_of(log->sent.begin(), log->sent.end(), [](const vqz::Message& m) {
      return m.has_misc() && m.misc().has_toggle_privacy_mode();
    });
    EXPECT_EQ(asked, version == "1.2.4" || version == "1.10.0");
  }
}

TEST_F(SessionRunnerTest, TheSessionLoopGetsTheTokenAndKeyAndItsFailureEndsTheAttempt) {
  Session s = make("");
  run(s);
  EXPECT_EQ(connects_.wait_for(1), std::vector<std::string>{"connect key=srvkey token=tok"});
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_NE(boxes()[0].find("Failed to connect via relay server: refused"), std::string::npos);
  EXPECT_EQ(status(s), client::kAttemptEnded);
}

// Whichever way a runner ends, its attempt ends, and the window's "reconnect" starts the next.
TEST_F(SessionRunnerTest, EveryRunnerExitLetsTheWindowReconnect) {
  const auto wait_ended = [](const Session& s, std::uint32_t attempt) {
    for (int i = 0; i < 6000; ++i) {
      {
        std::lock_guard lock(s.core.connection_attempt->mutex);
        const auto value = s.core.connection_attempt->value;
        if (value.attempt == attempt && value.status == client::kAttemptEnded) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  // A port-forward window whose forward ends, and a session loop whose runtime fails.
  {
    Session s = make("--port-forward", {"8080", "host", "22"});
    s.reconnect(false);
    log_->wait_for(1);
    s.close();
    ASSERT_TRUE(wait_ended(s, 1));
    s.reconnect(false);
    EXPECT_EQ(log_->wait_for(4).at(3), "start 8080 host 22 mux=true key=srvkey token=tok");
    s.close();
    EXPECT_TRUE(wait_ended(s, 2));
  }
  {
    connect_throws_ = true;
    auto& captured = vqz_common::log::LogCapture::get();
    captured.clear();
    Session s = make("");
    s.reconnect(false);
    ASSERT_TRUE(wait_ended(s, 1));
    s.reconnect(false);
    EXPECT_TRUE(wait_ended(s, 2));
    EXPECT_EQ(connects_.wait_for(2).size(), 2u);
    EXPECT_NE(captured.text().find("Session runner failed: the runtime broke"), std::string::npos);
  }
}

}  // namespace
}  // namespace libquorvane::ui_session_interface
