#include "src/ui_session_interface/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/system_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <mutex>
#include <numeric>
#include <thread>
#include <utility>

#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "src/client/interfaces/fake_session_ui.h"
#include "src/client/io_loop.h"
#include "tests/support/scoped_locale.h"

namespace libquorvane::ui_session_interface {
namespace {

namespace cfg = vqz_common::config;
using client::SessionData;
using client::SessionLoginConfig;
using vqz::ControlKey;

constexpr std::string_view kPeer = "123456789";

// The attempts a session started: each runner call is recorded, and a test waits for them.
struct RecordedRunner {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint32_t> attempts;

  SessionRunner runner() {
    return [this](Session, std::uint32_t attempt) {
      std::lock_guard lock(mutex);
      attempts.push_back(attempt);
      changed.notify_all();
    };
  }
  std::vector<std::uint32_t> wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return attempts.size() >= n; });
    return attempts;
  }
};

class SessionTest : public cfg::testing::ConfigFixture {
 protected:
  Session make(std::string_view mode = "", std::vector<std::string> args = {}) {
    auto deps = std::make_shared<SessionDeps>();
    deps->option = [this](std::string_view key) {
      return key == "allow-websocket" ? allow_websocket_ : std::string();
    };
    deps->sleep = [this](std::chrono::milliseconds ms) {
      std::lock_guard lock(sleeps_mutex_);
      sleeps_.push_back(ms.count());
      slept_.notify_all();
    };
    deps->clock = &clock_;
    deps->keyboard = &keyboard_;
    deps->runner = runner_.runner();
    deps->random = [] { return 7; };
    return Session::create(mode, kPeer, "pw", std::move(args), deps);
  }
  // The session's loop: a channel whose receiver the test reads.
  vqz_common::runtime::ChannelReceiver<SessionData> attach_loop(const Session& s) {
    auto channel =
        vqz_common::runtime::make_unbounded_channel<SessionData>(boost::asio::system_executor());
    s.core.sender->replace(std::move(channel.sender));
    return std::move(channel.receiver);
  }
  static std::vector<SessionData> drain(vqz_common::runtime::ChannelReceiver<SessionData>& rx) {
    std::vector<SessionData> out;
    while (auto item = rx.try_receive()) out.push_back(std::move(*item));
    return out;
  }
  static std::vector<vqz::Message> messages(vqz_common::runtime::ChannelReceiver<SessionData>& rx) {
    std::vector<vqz::Message> out;
    for (auto& item : drain(rx)) {
      auto* m = std::get_if<SessionData::Message>(&item.item);
      EXPECT_NE(m, nullptr);
      if (m) out.push_back(std::move(m->message));
    }
    return out;
  }
  static void set_peer(const Session& s, std::string platform, std::string_view version) {
    s.core.lc->write([&](SessionLoginConfig& c) {
      c.peer_platform = std::move(platform);
      c.version = client::peer_version_number(version);
    });
  }
  static cfg::PeerConfig on_disk() { return cfg::load_peer_config(kPeer); }
  static bool file_exists() { return std::filesystem::exists(cfg::peer_config_path(kPeer)); }

  std::string allow_websocket_;
  // The pauses a session's own threads took, once there are `n` of them (or after 10 s); the
  // record starts again.
  std::vector<long> take_sleeps(std::size_t n) {
    std::unique_lock lock(sleeps_mutex_);
    slept_.wait_for(lock, std::chrono::seconds(10), [&] { return sleeps_.size() >= n; });
    return std::exchange(sleeps_, {});
  }

  std::mutex sleeps_mutex_;
  std::condition_variable slept_;
  std::vector<long> sleeps_;
  base::FakeClock clock_;
  keyboard::Keyboard keyboard_{keyboard::KeyboardDeps{}};
  RecordedRunner runner_;
};

// ---- Creation, send paths and connection attempts.

TEST_F(SessionTest, CreationFillsTheRecordAndTakesTheKeyboardSlot) {
  clock_.advance(std::chrono::hours(1));
  Session s = make("--file-transfer", {"--x", "--relay"});
  EXPECT_EQ(s.core.password, "pw");
  EXPECT_EQ(s.get_args(), (std::vector<std::string>{"--x", "--relay"}));
  EXPECT_TRUE(s.is_file_transfer());
  EXPECT_TRUE(s.core.lc->snapshot().force_always_relay);
  EXPECT_EQ(s.core.last_display_change->value.time, clock_.now() - std::chrono::seconds(16));
  EXPECT_EQ(s.core.connection_attempt->value.attempt, 0u);
  ASSERT_NE(keyboard_.current_session(), nullptr);
  // The slot holds a copy: it sees the same login configuration.
  set_peer(s, "Mac OS", "1.2.0");
  EXPECT_EQ(keyboard_.current_session()->peer_platform(), "Mac OS");

  // A newer window replaces the occupant; an argument that only begins with "--relay" is none.
  Session t = make("", {"--relay-x"});
  EXPECT_FALSE(t.core.lc->snapshot().force_always_relay);
  EXPECT_EQ(keyboard_.current_session()->peer_platform(), "");
}

TEST_F(SessionTest, ReconnectStartsOneAttemptAtATimeAndClosesARunningLoop) {
  Session s = make();
  auto rx = attach_loop(s);
  // The first reconnect starts attempt 1.
  s.reconnect(false);
  EXPECT_EQ(runner_.wait_for(1), std::vector<std::uint32_t>{1});
  EXPECT_EQ(s.core.reconnect_count->load(), 1u);
  // Still connecting: nothing changes, no Close, no thread.
  s.reconnect(false);
  EXPECT_EQ(s.core.connection_attempt->value.attempt, 1u);
  EXPECT_EQ(s.core.reconnect_count->load(), 1u);
  EXPECT_TRUE(drain(rx).empty());
  // Its loop runs: Close goes first, then attempt 2.
  s.core.lc->write([](SessionLoginConfig& c) { c.peer_info = vqz::PeerInfo{}; });
  s.core.connection_attempt->value.status = client::kAttemptRunning;
  s.reconnect(true);
  EXPECT_EQ(runner_.wait_for(2), (std::vector<std::uint32_t>{1, 2}));
  auto items = drain(rx);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<SessionData::Close>(items[0].item));
  const auto lc = s.core.lc->snapshot();
  EXPECT_FALSE(lc.peer_info.has_value());
  EXPECT_TRUE(lc.relay_only && lc.webrtc_turn_only && lc.force_always_relay);
  // Ended: a plain reconnect starts attempt 3 and the forced relay stays.
  s.core.connection_attempt->value.status = client::kAttemptEnded;
  s.reconnect(false);
  EXPECT_EQ(runner_.wait_for(3).back(), 3u);
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_TRUE(s.core.lc->snapshot().force_always_relay);
}

// Reconnects from several threads while attempts end on their own threads: every attempt number
// is started exactly once, in order, and the reconnect count matches.
TEST_F(SessionTest, ConcurrentReconnectsStartEachAttemptOnce) {
  auto deps = std::make_shared<SessionDeps>();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint32_t> started;
  deps->runner = [&](Session s, std::uint32_t attempt) {
    {
      std::lock_guard lock(s.core.connection_attempt->mutex);
      if (s.core.connection_attempt->value.attempt == attempt)
        s.core.connection_attempt->value.status = client::kAttemptEnded;
    }
    std::lock_guard lock(mutex);
    started.push_back(attempt);
    changed.notify_all();
  };
  Session s = Session::create("", kPeer, "", {}, deps);
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([s, t] {
      for (int i = 0; i < kEach; ++i) s.reconnect(i % 2 == 0);
    });
  for (auto& t : threads) t.join();
  std::uint32_t last = 0;
  {
    std::lock_guard lock(s.core.connection_attempt->mutex);
    last = s.core.connection_attempt->value.attempt;
  }
  ASSERT_GE(last, 1u);
  EXPECT_EQ(s.core.reconnect_count->load(), last);
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return started.size() >= last; });
  std::sort(started.begin(), started.end());
  std::vector<std::uint32_t> expected(last);
  std::iota(expected.begin(), expected.end(), 1u);
  EXPECT_EQ(started, expected);
}

TEST_F(SessionTest, ItemsBeforeTheLoopAreLostAndCloseTakesTheSender) {
  Session s = make();
  s.send_data(SessionData::RequestVoiceCall{});
  auto rx = attach_loop(s);
  s.send_data(SessionData::NewRdp{});
  s.close();
  s.send_data(SessionData::RequestVoiceCall{});  // after the close: no loop to reach
  auto items = drain(rx);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_FALSE(std::holds_alternative<SessionData::RequestVoiceCall>(items[0].item));
  EXPECT_TRUE(std::holds_alternative<SessionData::Close>(items[1].item));
  EXPECT_FALSE(rx.try_receive().has_value());
}

// Key events from the capture's threads and mouse events from the page, while the loop drains:
// every item arrives once, each thread's in its own order.
TEST_F(SessionTest, SeveralThreadsQueueWhileTheLoopDrains) {
  Session s = make();
  auto rx = attach_loop(s);
  constexpr int kThreads = 4, kEach = 3000;
  std::latch start(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        if (t % 2 == 0) {
          vqz::KeyEvent e;
          e.set_unicode(static_cast<std::uint32_t>(t * kEach + i));
          keyboard_.send_key_event(e);
        } else {
          s.send_mouse(t * kEach + i, 0, 0, false, false, false, false);
        }
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  int received = 0;
  start.arrive_and_wait();
  while (received < kThreads * kEach) {
    auto item = rx.try_receive();
    if (!item) {
      std::this_thread::yield();
      continue;
    }
    const auto& m = std::get<SessionData::Message>(item->item).message;
    const int v =
        m.has_key_event() ? static_cast<int>(m.key_event().unicode()) : m.mouse_event().mask;
    const int t = v / kEach;
    ASSERT_EQ(v % kEach, next[static_cast<std::size_t>(t)]++);
    ++received;
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(rx.try_receive().has_value());
}

// ---- Keyboard modes and input events.

TEST_F(SessionTest, KeyboardModesFollowThePeersVersionAndPlatform) {
  const struct {
    std::string saved;
    std::string platform;
    std::string_view version;
    std::string_view mode;
  } cases[] = {
      {"MAP", "Linux", "1.2.0", "legacy"},
      {"map", "Android", "1.3.0", "legacy"},
      {"map", "android", "1.3.0", "legacy"},
      {"map", "Linux", "1.1.9", "legacy"},
      {"map", "Linux", "1.2.0", "map"},
      {"translate", "Windows", "1.2.0", "translate"},
      {"translate", "Android", "1.2.0", "translate"},
      {"auto", "Linux", "1.1.9", "legacy"},
      {"", "Linux", "1.4.0", "legacy"},
      {"anything", "Linux", "1.4.0", "legacy"},
  };
  Session s = make();
  for (const auto& c : cases) {
    s.save_keyboard_mode(c.saved);
    EXPECT_EQ(on_disk().keyboard_mode, c.saved);
    set_peer(s, c.platform, c.version);
    EXPECT_EQ(s.get_keyboard_mode(), c.mode) << c.saved << " " << c.platform << " " << c.version;
  }
  set_peer(s, "", "");
  EXPECT_TRUE(s.is_keyboard_mode_supported("legacy"));
  EXPECT_FALSE(s.is_keyboard_mode_supported("map"));
  EXPECT_FALSE(s.is_keyboard_mode_supported("Legacy"));
}

TEST_F(SessionTest, MouseModifiersInOrderAndSwappedOnRequest) {
  Session s = make();
  auto rx = attach_loop(s);
  s.send_mouse(9, -5, 7, true, true, true, true);
  s.send_mouse(1, 0, 0, false, true, false, false);
  s.toggle_option("allow_swap_key");
  s.send_mouse(9, -5, 7, true, true, true, true);
  auto sent = messages(rx);
  ASSERT_EQ(sent.size(), 4u);  // the third is the toggle's own option message
  EXPECT_EQ(sent[0].mouse_event().mask, 9);
  EXPECT_EQ(sent[0].mouse_event().x, -5);
  EXPECT_EQ(sent[0].mouse_event().modifiers, (std::vector{ControlKey::Alt, ControlKey::Shift,
                                                          ControlKey::Control, ControlKey::Meta}));
  EXPECT_EQ(sent[1].mouse_event().modifiers, std::vector{ControlKey::Control});
  EXPECT_EQ(sent[3].mouse_event().modifiers, (std::vector{ControlKey::Alt, ControlKey::Shift,
                                                          ControlKey::Meta, ControlKey::Control}));
}

TEST_F(SessionTest, KeyEventsLeaveWithControlAndMetaSwappedOnlyWhenAsked) {
  Session s = make();
  set_peer(s, "Linux", "1.4.0");
  auto rx = attach_loop(s);
  vqz::KeyEvent rcontrol;
  rcontrol.down = true;
  rcontrol.set_control_key(ControlKey::RControl);
  rcontrol.modifiers = {ControlKey::RWin, ControlKey::Shift, static_cast<ControlKey>(9999)};
  s.send_key_event(rcontrol);
  auto off = messages(rx);
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].key_event(), rcontrol);

  s.toggle_option("allow_swap_key");
  drain(rx);
  s.send_key_event(rcontrol);
  vqz::KeyEvent chr;
  chr.set_chr(keyboard::keys::KEY_RIGHTCTRL + 8);
  chr.modifiers = {ControlKey::Control};
  s.send_key_event(chr);
  auto on = messages(rx);
  ASSERT_EQ(on.size(), 2u);
  EXPECT_EQ(on[0].key_event().control_key(), ControlKey::Meta);
  EXPECT_TRUE(on[0].key_event().down);
  EXPECT_EQ(on[0].key_event().modifiers,
            (std::vector{ControlKey::Control, ControlKey::Shift, ControlKey::Unknown}));
  EXPECT_EQ(on[1].key_event().chr(), keyboard::keys::KEY_LEFTMETA + 8u);
  EXPECT_EQ(on[1].key_event().modifiers, std::vector{ControlKey::Meta});
}

TEST(SwapControlMetaCode, EachPlatformsCodesBothWays) {
  const struct {
    std::string_view platform;
    std::uint32_t in;
    std::uint32_t out;
  } cases[] = {
      {"Windows", 0x1D, 0xE05B},  {"Windows", 0xE01D, 0xE05B}, {"windows", 0xE05C, 0x1D},
      {" Win dows", 0x1E, 0x1E},  {"Windows", 0x7777, 0},      {"Mac OS", 0x3B, 0x37},
      {"macOS", 0x3E, 0x37},      {"Mac OS", 0x36, 0x3B},      {"Mac OS", 0x00, 0x00},
      {"Linux", 29 + 8, 125 + 8}, {"Linux", 126 + 8, 29 + 8},  {"", 30 + 8, 30 + 8},
      {"Linux", 250, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(swap_control_meta_code(c.platform, c.in), c.out) << c.platform << " " << c.in;
}

// The session window runs in the user's locale: a Turkish tolower would keep the "I".
TEST(SwapControlMetaCode, PlatformInCapitalsInATurkishLocale) {
  test_support::ScopedLocale turkish("tr_TR");
  if (!turkish.unavailable_reason().empty()) GTEST_SKIP() << turkish.unavailable_reason();
  EXPECT_EQ(swap_control_meta_code("WINDOWS", 0x1D), 0xE05Bu);
}

// ---- View settings and queries, through the real settings store.

TEST_F(SessionTest, ViewSettingKeysRoundTripThroughThePeersFile) {
  Session s = make();
  const struct {
    std::string_view what;
    std::function<void(const Session&)> save;
    std::function<bool(const Session&)> read_back;
    std::function<bool(const cfg::PeerConfig&)> on_disk;
  } cases[] = {
      {"view_style", [](const Session& x) { x.save_view_style("adaptive"); },
       [](const Session& x) { return x.get_view_style() == "adaptive"; },
       [](const cfg::PeerConfig& c) { return c.view_style == "adaptive"; }},
      {"image_quality", [](const Session& x) { x.save_image_quality("medium"); },
       [](const Session& x) { return x.get_image_quality() == "medium"; },
       [](const cfg::PeerConfig& c) { return c.image_quality == "medium"; }},
      {"custom_image_quality", [](const Session& x) { x.save_custom_image_quality(66); },
       [](const Session& x) {
         return x.get_custom_image_quality() == std::vector<std::int32_t>{66};
       },
       [](const cfg::PeerConfig& c) { return c.image_quality == "custom"; }},
      {"keyboard_mode", [](const Session& x) { x.save_keyboard_mode("map"); },
       [](const Session& x) { return x.core.lc->snapshot().config.keyboard_mode == "map"; },
       [](const cfg::PeerConfig& c) { return c.keyboard_mode == "map"; }},
      {"toggle", [](const Session& x) { x.toggle_option("show-remote-cursor"); },
       [](const Session& x) { return x.get_toggle_option("show-remote-cursor"); },
       [](const cfg::PeerConfig& c) { return c.show_remote_cursor; }},
      {"size", [](const Session& x) { x.save_size(1, 2, 800, 600); },
       [](const Session& x) {
         return x.core.lc->snapshot().config.size == cfg::WindowGeometry{1, 2, 800, 600};
       },
       [](const cfg::PeerConfig& c) {
         return c.size == cfg::WindowGeometry{1, 2, 800, 600};
       }},
  };
  for (const auto& c : cases) {
    c.save(s);
    EXPECT_TRUE(c.read_back(s)) << c.what;
    restart();  // the file, not a copy in memory, must hold it
    EXPECT_TRUE(c.on_disk(on_disk())) << c.what;
  }
  // Each store read the file afresh: the earlier keys are all still there.
  const auto all = on_disk();
  EXPECT_EQ(all.view_style, "adaptive");
  EXPECT_EQ(all.keyboard_mode, "map");
  EXPECT_TRUE(all.show_remote_cursor);
}

TEST_F(SessionTest, ToggleOptionNamesFlagsOrOptions) {
  Session s = make();
  s.core.lc->write([](SessionLoginConfig& c) {
    c.config.view_only = true;
    c.config.options = {{"view_only", ""}, {"other", "Y"}, {"empty", ""}};
  });
  EXPECT_TRUE(s.get_toggle_option("view-only"));
  EXPECT_FALSE(s.get_toggle_option("view_only"));  // underscore: the options map
  EXPECT_TRUE(s.get_toggle_option("other"));
  EXPECT_FALSE(s.get_toggle_option("empty"));
  EXPECT_FALSE(s.get_toggle_option("missing"));
}

TEST_F(SessionTest, ImageQualityMessages) {
  const struct {
    std::string_view name;
    std::uint32_t custom_fps;
    std::vector<std::string> sent;  // "q<enum>" or "fps<n>"
  } cases[] = {
      {"best", 0, {"q4", "fps30"}},
      {"low", 40, {"q2", "fps30"}},
      {"balanced", 29, {"q3"}},
      {"medium", 0, {"fps30"}},
      {"custom", 0, {}},
      {"medium", 1, {}},
  };
  for (const auto& c : cases) {
    Session s = make();
    s.core.lc->write([&](SessionLoginConfig& lc) { lc.custom_fps = c.custom_fps; });
    auto rx = attach_loop(s);
    s.save_image_quality(c.name);
    std::vector<std::string> got;
    for (const auto& m : messages(rx)) {
      const auto& o = m.misc().option();
      if (o.image_quality != vqz::ImageQuality{})
        got.push_back("q" + std::to_string(static_cast<int>(o.image_quality)));
      if (o.custom_fps != 0) got.push_back("fps" + std::to_string(o.custom_fps));
    }
    EXPECT_EQ(got, c.sent) << c.name;
    EXPECT_EQ(on_disk().image_quality, c.name);
  }
}

TEST_F(SessionTest, SaveSizePicksTheFieldOfTheKindAndWritesOnlyChanges) {
  {
    Session s = make();
    vqz_common::log::LogCapture::get().clear();
    s.save_size(0, 0, 0, 0);  // equals the default record: nothing written
    EXPECT_FALSE(file_exists());
    EXPECT_EQ(vqz_common::log::LogCapture::get().text().find("size saved"), std::string::npos);
    s.save_size(1, 1, 2, 2);
    EXPECT_EQ(on_disk().size, (cfg::WindowGeometry{1, 1, 2, 2}));
    EXPECT_NE(vqz_common::log::LogCapture::get().text().find("size saved"), std::string::npos);
  }
  for (std::string_view mode : {"--port-forward", "--rdp"}) {
    Session s = make(mode);
    s.save_size(3, 3, 4, 4);
    EXPECT_EQ(on_disk().size_pf, (cfg::WindowGeometry{3, 3, 4, 4})) << mode;
  }
  // File transfer: the close state's options go with the size, "remote_dir" as the folder object.
  auto named = on_disk();
  named.info.username = "alice";
  cfg::store_peer_config(named, kPeer);
  Session ft = make("--file-transfer");
  ft.save_size(5, 5, 6, 6);
  ft.core.close_state = {{"remote_dir", "/home/alice"}, {"remote_show_hidden", "Y"}};
  ft.save_size(5, 5, 6, 6);  // same numbers, changed options: written
  auto disk = on_disk();
  EXPECT_EQ(disk.size_ft, (cfg::WindowGeometry{5, 5, 6, 6}));
  EXPECT_EQ(disk.options["remote_dir"], R"({"alice":"/home/alice"})");
  EXPECT_EQ(disk.options["remote_show_hidden"], "Y");
  EXPECT_EQ(ft.remembered_remote_dir(), "/home/alice");
  ft.core.close_state = {{"remote_show_hidden", ""}};
  ft.save_size(5, 5, 6, 6);
  EXPECT_FALSE(on_disk().options.contains("remote_show_hidden"));
  EXPECT_EQ(on_disk().size, (cfg::WindowGeometry{1, 1, 2, 2}));  // the other kinds' fields stay
}

TEST_F(SessionTest, RememberedFolderOfAnUnreadableValueIsEmpty) {
  Session s = make();
  for (std::string_view stored : {"not json", R"(["/x"])", R"({"bob":5})", R"({"bob":"/b"})"}) {
    s.core.lc->write([&](SessionLoginConfig& c) {
      c.config.info.username = "alice";
      c.config.options["remote_dir"] = std::string(stored);
    });
    EXPECT_EQ(s.remembered_remote_dir(), "") << stored;
  }
}

TEST_F(SessionTest, AddPortForwardOncePerLocalPort) {
  Session s = make("--port-forward");
  auto rx = attach_loop(s);
  s.add_port_forward(8080, "10.0.0.1", 80);
  s.add_port_forward(8080, "10.0.0.2", 81);
  s.add_port_forward(2222, "h", 22);
  EXPECT_EQ(on_disk().port_forwards,
            (std::vector<cfg::PortForwardRule>{{8080, "10.0.0.1", 80}, {2222, "h", 22}}));
  auto items = drain(rx);
  ASSERT_EQ(items.size(), 2u);
  const auto& first = std::get<SessionData::AddPortForward>(items[0].item);
  EXPECT_EQ(first.remote_host, "10.0.0.1");
  EXPECT_EQ(first.local_port, 8080);
  EXPECT_EQ(first.remote_port, 80);
  EXPECT_EQ(s.core.lc->snapshot().config.port_forwards.size(), 2u);
}

TEST_F(SessionTest, Queries) {
  Session s = make();
  set_peer(s, "windows", "1.3.9");
  EXPECT_EQ(s.get_path_sep(true), "/");  // only "Windows" exactly
  EXPECT_EQ(s.get_platform(true), "windows");
  EXPECT_EQ(s.get_platform(false), "Linux");
  EXPECT_EQ(s.get_path_sep(false), "/");
  EXPECT_FALSE(s.is_screenshot_supported());
  set_peer(s, "Windows", "1.4.0");
  EXPECT_EQ(s.get_path_sep(true), "\\");
  EXPECT_TRUE(s.is_screenshot_supported());
  EXPECT_FALSE(s.is_privacy_mode_supported());
  s.core.lc->write([](SessionLoginConfig& c) {
    c.features.privacy_mode = true;
    c.remember = true;
    c.record_wish = true;
  });
  EXPECT_TRUE(s.is_privacy_mode_supported());
  EXPECT_TRUE(s.get_remember());
  EXPECT_TRUE(s.is_recording());
  EXPECT_FALSE(s.is_file_transfer());
}

// ---- What the peer-information handling asks of the session.

TEST_F(SessionTest, PageCallsWaitForThePageAndMessageBoxesAreClassified) {
  Session s = make();
  s.call("early", nlohmann::json::array({1}));
  s.msgbox("error", "Connection Error", "Connection timed out", "");
  auto page = std::make_shared<client::interfaces::FakeSessionUi>();
  s.page->attach(page);
  // The session loop's own boxes go through the same slot.
  s.core.msgbox("error", "Connection Error", "Connection timed out");
  s.msgbox("error", "Error", "ID does not exist", "link");
  vqz::DisplayInfo d;
  d.x = -1920;
  d.width = 1920;
  d.height = 1080;
  d.scale = 0;
  s.set_display(d);
  s.page->detach();
  s.call("late", nlohmann::json::array());
  EXPECT_EQ(page->calls(),
            (std::vector<std::string>{
                R"(call msgbox_retry ["error","Connection Error","Connection timed out","",true])",
                R"(call msgbox_retry ["error","Error","ID does not exist","link",false])",
                R"(call setDisplay [-1920,0,1920,1080,false,1.0])"}));
}

TEST_F(SessionTest, TypingTheLoginPasswordWakesTheScreenFirst) {
  const struct {
    std::string password;
    bool activate;
    std::vector<std::int32_t> masks;
    bool typed;
  } cases[] = {
      {"", true, {10, 0, 0, 17, 18}, false},
      {"secret", true, {10, 0, 0, 9, 10}, true},
      {"secret", false, {}, true},
      {"", false, {}, false},
  };
  for (const auto& c : cases) {
    Session s = make();
    auto rx = attach_loop(s);
    // The typing runs on a thread of its own: the test waits for the items it must send.
    s.input_os_password(c.password, c.activate);
    const std::size_t expected = c.masks.size() + (c.typed ? 2 : 0);
    std::vector<vqz::Message> sent;
    while (sent.size() < expected) {
      if (auto item = rx.try_receive()) {
        sent.push_back(std::get<SessionData::Message>(item->item).message);
      } else {
        std::this_thread::yield();
      }
    }
    std::vector<std::int32_t> masks;
    for (std::size_t i = 0; i < c.masks.size(); ++i) {
      masks.push_back(sent[i].mouse_event().mask);
      EXPECT_TRUE(sent[i].mouse_event().modifiers.empty());
    }
    EXPECT_EQ(masks, c.masks) << c.password << c.activate;
    if (c.typed) {
      EXPECT_EQ(sent[c.masks.size()].key_event().seq(), "secret");
      EXPECT_TRUE(sent[c.masks.size()].key_event().press);
      EXPECT_EQ(sent[c.masks.size() + 1].key_event().control_key(), ControlKey::Return);
    }
    // The wake-up's last pause comes after its last click: the thread is done only once it has
    // taken it (it would otherwise still use the fixture after the test).
    const std::vector<long> pauses =
        c.activate ? std::vector<long>{50, 50, 50, 200} : std::vector<long>{};
    EXPECT_EQ(take_sleeps(pauses.size()), pauses) << c.password << c.activate;
  }
}

TEST_F(SessionTest, SelectingTheWindowsSession) {
  auto& log = vqz_common::log::LogCapture::get();
  const struct {
    std::string_view mode;
    std::string sid;
    std::string username;  // of the peer's information; "-" for none stored
    std::vector<std::string> sent;
    std::vector<std::string> page;
  } cases[] = {
      {"", "abc", "u", {}, {}},
      {"", "", "u", {}, {}},
      {"", "4294967296", "u", {}, {}},
      {"", "+7", "-", {"sid 7"}, {}},
      {"", "8", "u", {"sid 8"}, {}},  // not the peer's current session: no box
      {"", "7", "u", {"sid 7"}, {"Successful"}},
      {"--terminal", "7", "u", {"sid 7"}, {}},
      {"--file-transfer", "7", "u", {"sid 7", "read_dir /home/u hidden"}, {}},
      {"--file-transfer", "7", "", {"sid 7"}, {"Error"}},
  };
  for (const auto& c : cases) {
    Session s = make(c.mode);
    if (c.mode == "--terminal")
      s.core.lc->write([](SessionLoginConfig& lc) { lc.conn_type = client::kConnTerminal; });
    s.core.lc->write([&](SessionLoginConfig& lc) {
      lc.config.info.username = "u";
      lc.config.options = {{"remote_dir", R"({"u":"/home/u"})"}, {"remote_show_hidden", "Y"}};
      if (c.username == "-") return;
      vqz::PeerInfo info;
      info.username = c.username;
      info.windows_sessions.mut().current_sid = 7;
      lc.peer_info = info;
    });
    auto page = std::make_shared<client::interfaces::FakeSessionUi>();
    s.page->attach(page);
    auto rx = attach_loop(s);
    log.clear();
    s.select_windows_session(c.sid);
    std::vector<std::string> sent;
    for (const auto& m : messages(rx)) {
      if (m.has_misc()) sent.push_back("sid " + std::to_string(m.misc().selected_sid()));
      if (m.has_file_action())
        sent.push_back("read_dir " + m.file_action().read_dir().path +
                       (m.file_action().read_dir().include_hidden ? " hidden" : ""));
    }
    EXPECT_EQ(sent, c.sent) << c.mode << " " << c.sid;
    std::vector<std::string> titles;
    for (const auto& args : page->calls_of("msgbox_retry"))
      titles.push_back(nlohmann::json::parse(args)[1]);
    EXPECT_EQ(titles, c.page) << c.mode << " " << c.sid;
    const bool invalid = c.sent.empty();
    EXPECT_EQ(log.text().find("selected invalid sid: " + c.sid) != std::string::npos, invalid)
        << c.sid;
    EXPECT_EQ(s.core.lc->snapshot().selected_windows_session_id.has_value(), !invalid);
  }
}

TEST_F(SessionTest, ThePeerInfoHandlingRunsOnTheSessionObject) {
  Session s = make();
  auto page = std::make_shared<client::interfaces::FakeSessionUi>();
  s.page->attach(page);
  auto rx = attach_loop(s);
  {
    std::lock_guard lock(s.note->mutex);
    s.note->value = "old note";
  }
  KeyboardGrabOnce grab([] {});
  PeerInfoDeps deps;
  deps.lc = s.core.lc;
  deps.session = std::make_shared<Session>(s);
  deps.keyboard_grab = &grab;
  deps.clock = &clock_;
  vqz::PeerInfo info;
  info.username = "alice";
  info.platform = "Linux";
  info.version = "1.4.0";
  vqz::DisplayInfo d;
  d.width = 1280;
  d.height = 720;
  info.displays = {d};
  session_handle_peer_info(deps, info);
  EXPECT_EQ(page->calls_of("setDisplay"), std::vector<std::string>{"[0,0,1280,720,false,1.0]"});
  ASSERT_EQ(page->calls_of("updatePi").size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(page->calls_of("updatePi")[0])[0]["username"], "alice");
  EXPECT_TRUE(s.note->value.empty());
  EXPECT_EQ(s.core.lc->snapshot().peer_platform, "Linux");
}

// ---- Services.

TEST_F(SessionTest, AuditNoteCarriesPeerAndSessionAndAFailedPostIsLogged) {
  std::vector<std::pair<std::string, std::string>> posted;
  auto deps = std::make_shared<SessionDeps>();
  deps->random = [] { return 0xFFFFFFFFFFFFull; };
  deps->post = [&](std::string url, std::string body) -> base::Result<std::string> {
    posted.emplace_back(std::move(url), std::move(body));
    if (posted.size() == 2) return std::unexpected(base::Error("connection refused"));
    return std::string("ok");
  };
  Session s = Session::create("", kPeer, "", {}, deps);
  auto& log = vqz_common::log::LogCapture::get();
  log.clear();
  s.upload_note("http://127.0.0.1:1/api/audit/conn", "fine \"quoted\"\n");
  EXPECT_EQ(log.text().find("connection refused"), std::string::npos);
  s.upload_note("http://127.0.0.1:1/api/audit/conn", "bad \xff bytes");
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].first, "http://127.0.0.1:1/api/audit/conn");
  EXPECT_EQ(nlohmann::json::parse(posted[0].second),
            (nlohmann::json{
                {"id", kPeer}, {"session_id", 0xFFFFFFFFFFFFull}, {"note", "fine \"quoted\"\n"}}));
  EXPECT_EQ(nlohmann::json::parse(posted[1].second)["note"], "bad \xEF\xBF\xBD bytes");
  EXPECT_NE(log.text().find("connection refused"), std::string::npos);
}

TEST_F(SessionTest, ProtocolFollowSwitchSetsAndRemovesTheLocalOption) {
  set_protocol_follow_actions(true);
  EXPECT_EQ(cfg::get_local_option("internal-protocol-follow-actions"), "Y");
  restart();
  EXPECT_EQ(cfg::get_local_option("internal-protocol-follow-actions"), "Y");
  set_protocol_follow_actions(false);
  restart();
  EXPECT_EQ(cfg::get_local_option("internal-protocol-follow-actions"), "");
}

}  // namespace
}  // namespace libquorvane::ui_session_interface
