#include "src/internal_relay/host_views/activity_log.h"

#include <fmt/format.h>

#include <algorithm>

#include "libs/base/utf8_text.h"

namespace libquorvane::internal_relay {

namespace {

using std::chrono::steady_clock;

// A clock reading before `since` counts as no time elapsed.
bool within_merge_window(steady_clock::time_point since, steady_clock::time_point now) {
  return now <= since || now - since < kMergeWindow;
}

std::string_view button_name(std::int32_t buttons) {
  switch (buttons) {
    case 1:
      return "links";
    case 2:
      return "rechts";
    case 4:
      return "Mitte";
    case 8:
      return "Zurück";
    case 16:
      return "Vor";
    default:
      return "unbekannt";
  }
}

bool is_shift(vqz::ControlKey key) {
  return key == vqz::ControlKey::Shift || key == vqz::ControlKey::RShift;
}

// "Control+Alt" of the held modifiers, without Shift and values outside the enumeration.
std::string joined_modifiers(const std::vector<vqz::ControlKey>& modifiers) {
  std::string out;
  for (vqz::ControlKey key : modifiers) {
    if (is_shift(key)) continue;
    const std::string_view name = vqz::enum_name(key);
    if (name.empty()) continue;
    if (!out.empty()) out += '+';
    out += name;
  }
  return out;
}

bool unicode_scalar(std::uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// The action of a key event, in `owned` when it is not a fixed text; none when nothing is
// logged for it.
std::optional<std::string_view> key_action(const vqz::KeyEvent& event, std::string& owned) {
  using Case = vqz::KeyEvent::UnionCase;
  switch (event.union_case()) {
    case Case::kControlKey: {
      const std::string modifiers = joined_modifiers(event.modifiers);
      owned = "Taste " + modifiers + (modifiers.empty() ? "" : "+") +
              control_key_name(static_cast<std::int32_t>(event.control_key()));
      return owned;
    }
    case Case::kChr:
    case Case::kUnicode: {
      const std::uint32_t cp = event.has_chr() ? event.chr() : event.unicode();
      // With a modifier the key is a shortcut, which names the key, not typed text.
      if (!event.modifiers.empty() && unicode_scalar(cp)) {
        const std::string modifiers = joined_modifiers(event.modifiers);
        if (!modifiers.empty()) {
          owned = "Taste " + modifiers + "+";
          base::utf8_append(owned, static_cast<char32_t>(cp));
          return owned;
        }
      }
      return "Einzelnes Zeichen";
    }
    case Case::kSeq:
      owned = fmt::format("Text mit {} Zeichen", base::utf8_code_points(event.seq()).size());
      return owned;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string control_key_name(std::int32_t value) {
  const auto key = vqz::control_key_from_i32(value);
  if (!key) return "Unknown";
  const std::string_view name = vqz::enum_name(*key);
  return name.empty() ? "Unknown" : std::string(name);
}

void ChangeSignals::touch(ActivityChangeKind kind) {
  std::lock_guard lock(mutex_);
  ++marker_.counter;
  marker_.kind = kind;
}

ChangeMarker ChangeSignals::marker() const {
  std::lock_guard lock(mutex_);
  return marker_;
}

ActivityLog::ActivityLog(ChangeSignals& signals, server::interfaces::AgentActivity names,
                         const base::Clock& clock)
    : signals_(signals), names_(std::move(names)), clock_(clock) {}

std::optional<std::string> ActivityLog::agent_title(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& agent : agents_) {
    if (agent.name == name) return agent.title;
  }
  return std::nullopt;
}

std::vector<AgentTitle> ActivityLog::agent_titles() const {
  std::lock_guard lock(mutex_);
  return agents_;
}

std::uint64_t ActivityLog::push_locked(std::int32_t conn_id, std::string peer_name,
                                       std::string source, std::string element, std::string action,
                                       bool running) {
  if (entries_.size() >= kActivityEntryLimit) entries_.pop_front();
  const std::uint64_t sequence = next_sequence_++;
  ActivityEntry entry;
  entry.sequence = sequence;
  entry.local_time = clock_.wall_now();
  entry.last_seen = clock_.now();
  entry.peer_name = std::move(peer_name);
  entry.source = std::move(source);
  entry.element = std::move(element);
  entry.action = std::move(action);
  entry.running = running;
  entry.connection_id = conn_id;
  entries_.push_back(std::move(entry));
  signals_.touch(ActivityChangeKind::kActivity);
  ++signals_.revisions().activity;
  return sequence;
}

ActivityEntry* ActivityLog::recent_locked(std::int32_t conn_id, std::string_view source,
                                          steady_clock::time_point now) {
  if (entries_.empty()) return nullptr;
  ActivityEntry& newest = entries_.back();
  if (newest.connection_id != conn_id || newest.source != source) return nullptr;
  if (!within_merge_window(newest.last_seen, now)) return nullptr;
  return &newest;
}

void ActivityLog::repeat_or_push_locked(std::int32_t conn_id, std::string peer_name,
                                        std::string_view source, std::string_view action) {
  const auto now = clock_.now();
  if (ActivityEntry* newest = recent_locked(conn_id, source, now);
      newest && newest->peer_name == peer_name && newest->action == action) {
    ++newest->repeat_count;
    newest->last_seen = now;
    ++signals_.revisions().activity;
    return;
  }
  push_locked(conn_id, std::move(peer_name), std::string(source), {}, std::string(action), false);
}

void ActivityLog::log_remote_mouse_action(std::int32_t conn_id, std::int32_t mask, std::int32_t x,
                                          std::int32_t y) {
  const std::int32_t type = mask & 7;
  if (type > 3) return;
  const std::string_view button = button_name(mask >> 3);
  std::string name = peer_name(conn_id);
  std::lock_guard lock(mutex_);
  switch (type) {
    case 0: {
      std::string action = fmt::format("Bewegung nach {}, {}", x, y);
      const auto now = clock_.now();
      if (ActivityEntry* newest = recent_locked(conn_id, "Maus", now);
          newest && newest->peer_name == name && newest->action.starts_with("Bewegung")) {
        newest->action = std::move(action);
        newest->last_seen = now;
        ++signals_.revisions().activity;
        return;
      }
      push_locked(conn_id, std::move(name), "Maus", {}, std::move(action), false);
      return;
    }
    case 1:
      push_locked(conn_id, std::move(name), "Maus", {},
                  fmt::format("Taste {} gedrückt bei {}, {}", button, x, y), false);
      return;
    case 2: {
      const std::string pressed = fmt::format("Taste {} gedrückt bei {}, {}", button, x, y);
      if (ActivityEntry* newest = recent_locked(conn_id, "Maus", clock_.now());
          newest && newest->peer_name == name && newest->action == pressed) {
        entries_.pop_back();
        repeat_or_push_locked(conn_id, std::move(name), "Maus",
                              fmt::format("Klick {} bei {}, {}", button, x, y));
        return;
      }
      push_locked(conn_id, std::move(name), "Maus", {},
                  fmt::format("Taste {} losgelassen bei {}, {}", button, x, y), false);
      return;
    }
    default:
      repeat_or_push_locked(conn_id, std::move(name), "Maus", "Scrollen");
      return;
  }
}

void ActivityLog::log_remote_keyboard_action(std::int32_t conn_id, const vqz::KeyEvent& event) {
  if (!event.down && !event.press) return;
  std::string owned;
  const auto action = key_action(event, owned);
  if (!action) return;
  std::string name = peer_name(conn_id);
  std::lock_guard lock(mutex_);
  repeat_or_push_locked(conn_id, std::move(name), "Tastatur", *action);
}

void ActivityLog::log_screen_capture_action(std::int32_t conn_id, std::int32_t display) {
  std::string name = peer_name(conn_id);
  std::lock_guard lock(mutex_);
  push_locked(conn_id, std::move(name), fmt::format("Bildschirm {}", display), {},
              "Bildschirmaufnahme", false);
}

std::uint64_t ActivityLog::automation_log_command(std::int32_t conn_id, std::string action) {
  std::string name = peer_name(conn_id);
  std::lock_guard lock(mutex_);
  return push_locked(conn_id, std::move(name), "Fensterautomatisierung", {}, std::move(action),
                     true);
}

std::uint64_t ActivityLog::automation_log_action(std::int32_t conn_id,
                                                 std::string_view window_title, std::string element,
                                                 std::string action) {
  std::string name = peer_name(conn_id);
  std::string source = window_title.empty() ? std::string("Fenster ohne Titel")
                                            : fmt::format("Fenster „{}“", window_title);
  std::lock_guard lock(mutex_);
  return push_locked(conn_id, std::move(name), std::move(source), std::move(element),
                     std::move(action), true);
}

void ActivityLog::complete_activity_entry(std::uint64_t sequence,
                                          std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  // Sequences grow along the ring, so the entry is found by bisection.
  auto found = std::lower_bound(
      entries_.begin(), entries_.end(), sequence,
      [](const ActivityEntry& entry, std::uint64_t wanted) { return entry.sequence < wanted; });
  if (found == entries_.end() || found->sequence != sequence) return;
  found->running = false;
  found->error = std::move(error);
  ++signals_.revisions().activity;
}

void ActivityLog::record_logon(const server::interfaces::AgentLogon& logon) {
  if (!logon.label.empty()) names_.register_peer_name(logon.conn_id, logon.label);
  std::string name = peer_name(logon.conn_id);
  std::lock_guard lock(mutex_);
  if (!logon.label.empty()) {
    auto agent = std::find_if(agents_.begin(), agents_.end(),
                              [&](const AgentTitle& a) { return a.name == logon.label; });
    if (agent != agents_.end()) {
      agent->title = logon.title;
    } else {
      agents_.push_back({logon.label, logon.title});
    }
  }
  if (sessions_.size() >= kSessionRecordLimit) sessions_.pop_front();
  sessions_.push_back(
      {std::move(name), logon.category, logon.text, logon.at, std::nullopt, logon.conn_id});
  signals_.touch(ActivityChangeKind::kSession);
  ++signals_.revisions().sessions;
}

void ActivityLog::end_session(std::int32_t conn_id, std::chrono::system_clock::time_point at) {
  std::lock_guard lock(mutex_);
  for (auto& record : sessions_) {
    if (record.connection_id == conn_id && !record.ended) {
      record.ended = at;
      ++signals_.revisions().sessions;
      return;
    }
  }
}

std::vector<ActivityEntry> ActivityLog::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

std::vector<SessionRecord> ActivityLog::sessions() const {
  std::lock_guard lock(mutex_);
  return {sessions_.begin(), sessions_.end()};
}

}  // namespace libquorvane::internal_relay
