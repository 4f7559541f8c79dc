#include "src/internal_relay/host_views/activity_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "src/internal_relay/host_views/host_views.h"

namespace libquorvane::internal_relay {
namespace {

using namespace std::chrono_literals;
namespace interfaces = server::interfaces;

constexpr std::int32_t kDown = 1, kUp = 2, kWheel = 3;
constexpr std::int32_t kLeft = 1 << 3, kRight = 2 << 3;

struct Rig {
  // `writers`: the peers' mouse and key events go through each connection's input writer (as
  // the connections send them) instead of the log's own calls.
  explicit Rig(bool writers = false) : through_writers(writers) {}

  base::FakeClock clock;
  ChangeSignals signals;
  interfaces::AgentActivity names;
  ActivityLog log{signals, names, clock};
  bool through_writers;
  std::map<std::int32_t, std::unique_ptr<ActivityLog::InputWriter>> writers;

  ActivityLog::InputWriter& writer(std::int32_t conn_id) {
    auto& w = writers[conn_id];
    if (!w) w = log.input_writer(conn_id);
    return *w;
  }
  void mouse(std::int32_t conn_id, std::int32_t mask, std::int32_t x, std::int32_t y) {
    if (through_writers) {
      writer(conn_id).log_remote_mouse_action(mask, x, y);
    } else {
      log.log_remote_mouse_action(conn_id, mask, x, y);
    }
  }
  void key(std::int32_t conn_id, const vqz::KeyEvent& event) {
    if (through_writers) {
      writer(conn_id).log_remote_keyboard_action(event);
    } else {
      log.log_remote_keyboard_action(conn_id, event);
    }
  }

  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& e : log.entries()) out.push_back(e.action);
    return out;
  }
};

interfaces::AgentLogon logon(std::int32_t conn_id, std::string label, std::string title = {},
                             std::string category = "Desktop", std::string text = {}) {
  interfaces::AgentLogon l;
  l.conn_id = conn_id;
  l.label = std::move(label);
  l.title = std::move(title);
  l.category = std::move(category);
  l.text = std::move(text);
  return l;
}

vqz::KeyEvent key_chr(std::uint32_t cp, std::vector<vqz::ControlKey> modifiers = {}) {
  vqz::KeyEvent event;
  event.down = true;
  event.set_chr(cp);
  event.modifiers = std::move(modifiers);
  return event;
}

// The peers' input rules hold alike for the log's own calls and the connections' writers.
class ActivityLogInput : public ::testing::TestWithParam<bool> {};

// Each row: events of one connection with the time before each; the entries' actions and
// repeat counts after them.
struct MouseStep {
  std::chrono::milliseconds after;
  std::int32_t mask, x, y;
};
struct MouseCase {
  const char* name;
  std::vector<MouseStep> steps;
  std::vector<std::pair<std::string, std::uint32_t>> want;
};

TEST_P(ActivityLogInput, MouseMergesMovesAndClicksWithinTheWindow) {
  const MouseCase cases[] = {
      {"a move 1.4 s later updates the entry",
       {{0ms, 0, 1, 2}, {1400ms, 0, 3, 4}},
       {{"Bewegung nach 3, 4", 1}}},
      {"a move 1.6 s later is a new entry",
       {{0ms, 0, 1, 2}, {1600ms, 0, 3, 4}},
       {{"Bewegung nach 1, 2", 1}, {"Bewegung nach 3, 4", 1}}},
      {"exactly 1.5 s is outside the window",
       {{0ms, 0, 1, 2}, {1500ms, 0, 3, 4}},
       {{"Bewegung nach 1, 2", 1}, {"Bewegung nach 3, 4", 1}}},
      {"down and up at one point is a click; a second click repeats it",
       {{0ms, kDown | kLeft, 5, 6},
        {100ms, kUp | kLeft, 5, 6},
        {500ms, kDown | kLeft, 5, 6},
        {100ms, kUp | kLeft, 5, 6}},
       {{"Klick links bei 5, 6", 2}}},
      {"a move after a click is a new entry",
       {{0ms, kDown | kLeft, 5, 6}, {100ms, kUp | kLeft, 5, 6}, {100ms, 0, 7, 8}},
       {{"Klick links bei 5, 6", 1}, {"Bewegung nach 7, 8", 1}}},
      {"down at one point and up at another",
       {{0ms, kDown | kRight, 5, 6}, {100ms, kUp | kRight, 9, 9}},
       {{"Taste rechts gedrückt bei 5, 6", 1}, {"Taste rechts losgelassen bei 9, 9", 1}}},
      {"the up 1.6 s after the down is no click",
       {{0ms, kDown | kLeft, 5, 6}, {1600ms, kUp | kLeft, 5, 6}},
       {{"Taste links gedrückt bei 5, 6", 1}, {"Taste links losgelassen bei 5, 6", 1}}},
      {"two buttons or none are unknown",
       {{0ms, kDown | kLeft | kRight, 1, 1}, {0ms, kDown, 2, 2}, {0ms, kDown | (32 << 3), 3, 3}},
       {{"Taste unbekannt gedrückt bei 1, 1", 1},
        {"Taste unbekannt gedrückt bei 2, 2", 1},
        {"Taste unbekannt gedrückt bei 3, 3", 1}}},
      {"wheel steps repeat; types 4 to 7 log nothing",
       {{0ms, kWheel, 0, 0}, {200ms, kWheel, 0, 0}, {0ms, 4, 0, 0}, {0ms, 7, 0, 0}},
       {{"Scrollen", 2}}},
      {"a negative mask keeps its sign: no single button",
       {{0ms, static_cast<std::int32_t>(0x80000001u), 1, 1}},
       {{"Taste unbekannt gedrückt bei 1, 1", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(GetParam());
    for (const auto& step : c.steps) {
      rig.clock.advance(step.after);
      rig.mouse(7, step.mask, step.x, step.y);
    }
    std::vector<std::pair<std::string, std::uint32_t>> got;
    for (const auto& e : rig.log.entries()) got.emplace_back(e.action, e.repeat_count);
    EXPECT_EQ(got, c.want);
  }
}

TEST_P(ActivityLogInput, TheClickLeavesAGapInTheSequenceAndKeepsTheFirstTime) {
  Rig rig(GetParam());
  rig.mouse(7, 0, 1, 1);
  const auto wall = rig.clock.wall_now();
  rig.clock.advance(1s);
  rig.mouse(7, 0, 2, 2);
  rig.mouse(7, kDown | kLeft, 2, 2);
  rig.mouse(7, kUp | kLeft, 2, 2);
  auto entries = rig.log.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].sequence, 1u);
  EXPECT_EQ(entries[0].local_time, wall);  // merges leave the time of creation
  EXPECT_EQ(entries[1].sequence, 3u);      // 2 was the pressed entry
  EXPECT_EQ(rig.signals.marker().counter, 3u);
}

TEST_P(ActivityLogInput, KeysNameShortcutsButNeverTypedText) {
  using K = vqz::ControlKey;
  Rig rig(GetParam());
  for (int i = 0; i < 3; ++i) {
    rig.clock.advance(300ms);
    rig.key(7, key_chr('a' + i));
  }
  rig.key(7, key_chr('c', {K::Control}));
  rig.key(7, key_chr('C', {K::Shift}));
  vqz::KeyEvent paste;
  paste.press = true;
  paste.set_seq("zwölf Zeiche");  // 12 characters, 13 bytes
  rig.key(7, paste);
  vqz::KeyEvent enter;
  enter.down = true;
  enter.set_control_key(K::Return);
  enter.modifiers = {K::Shift, K::Alt, static_cast<K>(999)};
  rig.key(7, enter);
  vqz::KeyEvent odd;
  odd.down = true;
  odd.set_control_key(static_cast<K>(555));
  rig.key(7, odd);
  vqz::KeyEvent up = key_chr('x');
  up.down = false;
  rig.key(7, up);  // neither down nor press
  vqz::KeyEvent hotkey;
  hotkey.down = true;
  hotkey.set_win2win_hotkey(5);
  rig.key(7, hotkey);
  vqz::KeyEvent surrogate = key_chr(0xD800, {K::Control});
  rig.key(7, surrogate);

  auto entries = rig.log.entries();
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(entries[0].action, "Einzelnes Zeichen");
  EXPECT_EQ(entries[0].repeat_count, 3u);
  EXPECT_EQ(entries[0].source, "Tastatur");
  EXPECT_EQ(entries[1].action, "Taste Control+c");
  EXPECT_EQ(entries[2].action, "Einzelnes Zeichen");
  EXPECT_EQ(entries[3].action, "Text mit 12 Zeichen");
  EXPECT_EQ(entries[4].action, "Taste Alt+Return");
  EXPECT_EQ(entries[5].action, "Taste Unknown");
  // A surrogate is no character to name, even with Control held.
  EXPECT_EQ(entries[6].action, "Einzelnes Zeichen");
}

// A key event may repeat a modifier any number of times; the shortcut names each held key once,
// so a peer cannot make one entry, and 500 of them, as long as its messages times eight.
TEST_P(ActivityLogInput, AShortcutNamesEachHeldModifierOnce) {
  using K = vqz::ControlKey;
  Rig rig(GetParam());
  vqz::KeyEvent key;
  key.down = true;
  key.set_control_key(K::Return);
  key.modifiers.assign(100'000, K::Control);
  key.modifiers.push_back(K::Alt);
  key.modifiers.push_back(K::Control);
  rig.key(7, key);
  vqz::KeyEvent chr = key_chr('c', std::vector<K>(100'000, K::Alt));
  rig.key(7, chr);
  EXPECT_EQ(rig.actions(), (std::vector<std::string>{"Taste Control+Alt+Return", "Taste Alt+c"}));
}

TEST_P(ActivityLogInput, PeersSharingANameMergeOnlyWithinTheirConnection) {
  Rig rig(GetParam());
  rig.log.record_logon(logon(1, "Agent", "A"));
  rig.log.record_logon(logon(2, "Agent", "B"));
  rig.key(1, key_chr('a'));
  rig.key(2, key_chr('b'));
  rig.mouse(1, 0, 1, 1);
  rig.mouse(2, 0, 2, 2);
  auto entries = rig.log.entries();
  ASSERT_EQ(entries.size(), 4u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.peer_name, "Agent");
    EXPECT_EQ(e.repeat_count, 1u);
  }
  EXPECT_EQ(rig.log.agent_title("Agent"), "B");
  EXPECT_EQ(rig.log.agent_titles().size(), 1u);
}

TEST(ActivityLog, TheRingHoldsTheNewest500AndCompletionOfAnEvictedEntryChangesNothing) {
  Rig rig;
  std::vector<std::uint64_t> sequences;
  for (int i = 0; i < 501; ++i) {
    sequences.push_back(rig.log.automation_log_command(9, "Befehl " + std::to_string(i)));
  }
  auto entries = rig.log.entries();
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries.front().sequence, 2u);
  EXPECT_EQ(entries.back().sequence, 501u);
  EXPECT_TRUE(entries.back().running);
  EXPECT_EQ(entries.back().source, "Fensterautomatisierung");

  const std::uint64_t before = rig.signals.revisions().activity.load();
  rig.log.complete_activity_entry(sequences[0], "weg");
  EXPECT_EQ(rig.signals.revisions().activity.load(), before);
  rig.log.complete_activity_entry(sequences[300], "Fehler");
  entries = rig.log.entries();
  EXPECT_FALSE(entries[299].running);
  EXPECT_EQ(entries[299].error, "Fehler");
  EXPECT_EQ(rig.signals.revisions().activity.load(), before + 1);

  rig.log.automation_log_action(9, "", "Knopf", "Klicken");
  rig.log.automation_log_action(9, "Editor", "", "Schließen");
  entries = rig.log.entries();
  EXPECT_EQ(entries[498].source, "Fenster ohne Titel");
  EXPECT_EQ(entries[498].element, "Knopf");
  EXPECT_EQ(entries[499].source, "Fenster „Editor“");
}

// Slots of the ring are reused once it is full: a new entry shows only its own facts, never the
// element, error or running state of the automation entry it replaced; a peer renamed between
// two keys starts a new entry under the new name, and another registry's names never show.
TEST_P(ActivityLogInput, ReusedSlotsAndRenamedPeersShowOnlyTheirOwnFacts) {
  Rig rig(GetParam());
  rig.log.record_logon(logon(7, "Alt"));
  for (std::size_t i = 0; i < kActivityEntryLimit; ++i) {
    const auto seq = rig.log.automation_log_action(7, "Editor", "Knopf", "Klicken");
    if (i < 10) rig.log.complete_activity_entry(seq, "Fehler");
  }
  rig.mouse(7, kDown | kLeft, 1, 1);
  rig.key(7, key_chr('a'));
  rig.key(7, key_chr('a'));
  rig.log.record_logon(logon(7, "Neu"));
  rig.key(7, key_chr('b'));
  rig.mouse(7, kDown | kRight, 5, 6);
  rig.mouse(7, kUp | kRight, 5, 6);
  rig.log.log_screen_capture_action(7, 3);

  const auto entries = rig.log.entries();
  ASSERT_EQ(entries.size(), kActivityEntryLimit);
  EXPECT_EQ(entries.front().sequence, 6u);  // the click took the pressed entry's slot back
  struct Want {
    const char* peer;
    const char* source;
    const char* action;
    std::uint32_t repeats;
  };
  const Want want[] = {{"Alt", "Maus", "Taste links gedrückt bei 1, 1", 1},
                       {"Alt", "Tastatur", "Einzelnes Zeichen", 2},
                       {"Neu", "Tastatur", "Einzelnes Zeichen", 1},
                       {"Neu", "Maus", "Klick rechts bei 5, 6", 1},
                       {"Neu", "Bildschirm 3", "Bildschirmaufnahme", 1}};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const auto& e = entries[entries.size() - std::size(want) + i];
    EXPECT_EQ(e.peer_name, want[i].peer);
    EXPECT_EQ(e.source, want[i].source);
    EXPECT_EQ(e.action, want[i].action);
    EXPECT_EQ(e.repeat_count, want[i].repeats);
    EXPECT_EQ(e.element, "");
    EXPECT_FALSE(e.error);
    EXPECT_FALSE(e.running);
  }
  EXPECT_EQ(entries[0].element, "Knopf");
  EXPECT_EQ(entries[0].error, "Fehler");
  EXPECT_TRUE(entries[5].running);  // the first not completed

  Rig other(GetParam());  // same thread, same connection id, nothing registered
  other.key(7, key_chr('a'));
  EXPECT_EQ(other.log.entries().at(0).peer_name, "");
}

TEST(ActivityLog, SessionsKeepTheNewestHundredAndEndTheOldestOpenOne) {
  Rig rig;
  rig.log.log_screen_capture_action(3, 1);
  EXPECT_EQ(rig.log.entries().at(0).peer_name, "");  // nothing registered for 3
  for (int i = 0; i < 101; ++i) {
    rig.log.record_logon(logon(i % 3, i % 3 == 0 ? "" : "Peer" + std::to_string(i % 3), {},
                               "Terminal", std::to_string(i)));
  }
  auto sessions = rig.log.sessions();
  ASSERT_EQ(sessions.size(), 100u);
  EXPECT_EQ(sessions.front().peer_label, "1");
  EXPECT_EQ(sessions.front().peer_name, "Peer1");
  EXPECT_EQ(rig.names.peer_name(0), "");  // an empty name registers nothing
  EXPECT_EQ(rig.log.entries().at(0).source, "Bildschirm 1");
  EXPECT_EQ(rig.signals.revisions().sessions.load(), 101u);
  EXPECT_EQ(rig.signals.marker().kind, ActivityChangeKind::kSession);

  const auto end = rig.clock.wall_now() + 1h;
  rig.log.end_session(2, end);
  rig.log.end_session(2, end + 1h);
  rig.log.end_session(77, end);
  sessions = rig.log.sessions();
  EXPECT_EQ(sessions[1].connection_id, 2);
  EXPECT_EQ(sessions[1].ended, end);
  EXPECT_EQ(sessions[4].ended, end + 1h);
  EXPECT_FALSE(sessions[7].ended);
  EXPECT_EQ(rig.signals.revisions().sessions.load(), 103u);
}

// The connections' ports reach the one log: the agent's logon registers its name for the
// connection's own lookups, and its input lands under that name.
TEST(RecordingHostViews, TheLogonAndTheInputReachTheOneLog) {
  base::FakeClock clock;
  interfaces::AgentActivity names;
  auto records = std::make_shared<HostViewRecords>(names, clock);
  RecordingHostViews views(records);
  views.record_agent_logon(logon(4, "Bot", "Bau"));
  EXPECT_EQ(names.peer_name(4), "Bot");
  EXPECT_TRUE(views.keeps_activity(4, true));
  EXPECT_TRUE(views.keeps_activity(5, false));
  views.log_activity(4, {true, interfaces::MouseAction{.mask = 0, .x = 10, .y = 20}});
  views.log_activity(4, {true, interfaces::ScreenCapture{2}});
  vqz::KeyEvent key;
  key.down = true;
  key.set_chr('a');
  views.log_activity(4, {true, interfaces::KeyAction{&key}});
  auto entries = records->activity.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].peer_name, "Bot");
  EXPECT_EQ(entries[0].action, "Bewegung nach 10, 20");
  EXPECT_EQ(entries[1].source, "Bildschirm 2");
  EXPECT_EQ(entries[2].action, "Einzelnes Zeichen");
  views.end_process_run(4, clock.wall_now());
  EXPECT_TRUE(records->activity.sessions().at(0).ended);

  // The connection's own writer reaches the same log.
  auto writer = views.activity_writer(4);
  ASSERT_TRUE(writer);
  writer->log({true, interfaces::MouseAction{.mask = 0, .x = 30, .y = 40}});
  writer->log({true, interfaces::KeyAction{&key}});
  writer->log({true, interfaces::ScreenCapture{1}});
  entries = records->activity.entries();
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[3].action, "Bewegung nach 30, 40");
  EXPECT_EQ(entries[4].action, "Einzelnes Zeichen");
  EXPECT_EQ(entries[5].source, "Bildschirm 1");
  EXPECT_EQ(entries[5].peer_name, "Bot");
}

TEST(ActivityLog, StaysBoundedUnderConcurrentWriters) {
  ChangeSignals signals;
  interfaces::AgentActivity names;
  ActivityLog log(signals, names);
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 10 == 0) {
          log.record_logon(logon(t, "P" + std::to_string(t), {}, "Desktop", "x"));
        }
        log.log_remote_mouse_action(t, kDown | kLeft, i, t);
        const auto seq = log.automation_log_command(t, "c");
        log.complete_activity_entry(seq, std::nullopt);
        if (i % 100 == 0) {
          EXPECT_LE(log.entries().size(), kActivityEntryLimit);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(log.entries().size(), kActivityEntryLimit);
  EXPECT_EQ(log.sessions().size(), kSessionRecordLimit);
  EXPECT_EQ(log.entries().back().sequence, std::uint64_t{2} * kThreads * kEach);
}

INSTANTIATE_TEST_SUITE_P(CallsAndWriters, ActivityLogInput, ::testing::Bool());

// What the connections' writers hold is entered when the log is read, by the time each event
// came across the connections; a ring nobody reads is entered by its writer, and so is what a
// gone writer left; the change signals count every entry once it is in.
TEST(ActivityLogWriters, EnterTheirEventsInTimeOrderWhenReadOrFull) {
  Rig rig(true);
  rig.log.record_logon(logon(1, "Eins"));
  rig.log.record_logon(logon(2, "Zwei"));
  const auto sessions_marker = rig.signals.marker().counter;
  rig.mouse(1, kDown | kLeft, 1, 1);
  rig.clock.advance(10ms);
  rig.mouse(2, kDown | kLeft, 2, 2);
  rig.clock.advance(10ms);
  rig.mouse(1, kDown | kLeft, 3, 3);
  // Held, not yet entered: the marker has not moved; flushing enters them.
  EXPECT_EQ(rig.signals.marker().counter, sessions_marker);
  rig.log.flush();
  EXPECT_EQ(rig.signals.marker().counter, sessions_marker + 3);
  EXPECT_EQ(rig.signals.marker().kind, ActivityChangeKind::kActivity);
  EXPECT_EQ(rig.signals.revisions().activity.load(), 3u);
  // A locked writer of another kind comes after what the writers held.
  rig.mouse(2, kDown | kLeft, 4, 4);
  rig.log.log_screen_capture_action(1, 0);
  auto entries = rig.log.entries();
  ASSERT_EQ(entries.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Eins", "Taste links gedrückt bei 1, 1"},
      {"Zwei", "Taste links gedrückt bei 2, 2"},
      {"Eins", "Taste links gedrückt bei 3, 3"},
      {"Zwei", "Taste links gedrückt bei 4, 4"},
      {"Eins", "Bildschirmaufnahme"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(entries[i].peer_name, want[i].first) << i;
    EXPECT_EQ(entries[i].action, want[i].second) << i;
    EXPECT_EQ(entries[i].sequence, i + 1);
  }
  EXPECT_EQ(entries[1].local_time, entries[0].local_time + 10ms);

  // 1,000 presses nobody reads: the ring is entered by its writer whenever full, the log keeps
  // the newest 500 in order.
  for (int i = 0; i < 1000; ++i) rig.mouse(2, kDown | kRight, i, 0);
  entries = rig.log.entries();
  ASSERT_EQ(entries.size(), kActivityEntryLimit);
  EXPECT_EQ(entries.front().action, "Taste rechts gedrückt bei 500, 0");
  EXPECT_EQ(entries.back().action, "Taste rechts gedrückt bei 999, 0");
  EXPECT_EQ(entries.back().sequence, 1005u);

  // A shortcut whose name is longer than an event's room is entered at once, in its place.
  using K = vqz::ControlKey;
  rig.key(1, key_chr('a'));
  vqz::KeyEvent long_name = key_chr(
      'x', {K::Control, K::Alt, K::Meta, K::Option, K::RControl, K::RAlt, K::CapsLock, K::NumLock});
  rig.key(1, long_name);
  rig.writers.erase(1);  // a gone writer's events are in
  EXPECT_EQ(rig.signals.revisions().activity.load(), 1007u);
  entries = rig.log.entries();
  EXPECT_EQ(entries[entries.size() - 2].action, "Einzelnes Zeichen");
  EXPECT_EQ(entries.back().action,
            "Taste Control+Alt+Meta+Option+RControl+RAlt+CapsLock+NumLock+x");
}

// Eight connections type and click on threads of their own while a reader reads and an
// automation worker logs: nothing is lost or reordered within a connection, sequences grow
// along the ring, and the ring stays bounded.
TEST(ActivityLogWriters, ManyWritersAndReadersAtOnce) {
  ChangeSignals signals;
  interfaces::AgentActivity names;
  ActivityLog log(signals, names);
  constexpr int kThreads = 8, kEach = 5000;
  std::atomic<bool> done{false};
  std::uint64_t commands = 0;
  std::thread reader([&] {
    while (!done.load()) {
      const auto entries = log.entries();
      EXPECT_LE(entries.size(), kActivityEntryLimit);
      for (std::size_t i = 1; i < entries.size(); ++i) {
        EXPECT_LT(entries[i - 1].sequence, entries[i].sequence);
      }
      const auto seq = log.automation_log_command(99, "Befehl");
      log.complete_activity_entry(seq, std::nullopt);
      ++commands;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      names.register_peer_name(t, "P" + std::to_string(t));
      auto writer = log.input_writer(t);
      for (int i = 0; i < kEach; ++i) writer->log_remote_mouse_action(kDown | kLeft, i, t);
    });
  }
  for (auto& thread : threads) thread.join();
  done = true;
  reader.join();
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), kActivityEntryLimit);
  std::map<std::int32_t, std::int32_t> last_x;
  for (const auto& e : entries) {
    if (e.source != "Maus") continue;
    EXPECT_EQ(e.peer_name, "P" + std::to_string(e.connection_id));
    auto& last = last_x.try_emplace(e.connection_id, -1).first->second;
    const auto x = std::stoi(e.action.substr(e.action.find("bei ") + 4));
    EXPECT_LT(last, x) << e.connection_id;
    last = x;
  }
  // Every press became an entry (presses never merge), beside the reader's commands.
  const std::uint64_t total = std::uint64_t{kThreads} * kEach + commands;
  EXPECT_EQ(entries.back().sequence, total);
  EXPECT_EQ(signals.marker().counter, total);
}

}  // namespace
}  // namespace libquorvane::internal_relay
