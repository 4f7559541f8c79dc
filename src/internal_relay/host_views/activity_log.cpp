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

bool is_shift(vqz::ControlKey key) {
  return key == vqz::ControlKey::Shift || key == vqz::ControlKey::RShift;
}

bool unicode_scalar(std::uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// Characters of the text as the protocol counts them (each broken piece one), without
// decoding it into a copy.
std::int32_t character_count(std::string_view text) {
  std::int32_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += base::utf8_char_at(text, i).length) ++count;
  return count;
}

// The names of `button_index`.
constexpr std::string_view kButtonNames[] = {"links",  "rechts", "Mitte",
                                             "Zurück", "Vor",    "unbekannt"};

std::uint8_t button_index(std::int32_t buttons) {
  switch (buttons) {
    case 1:
      return 0;
    case 2:
      return 1;
    case 4:
      return 2;
    case 8:
      return 3;
    case 16:
      return 4;
    default:
      return 5;
  }
}

// Room for a shortcut's name on the stack: a repeat of it allocates nothing.
using KeyText = fmt::basic_memory_buffer<char, 96>;

void append(KeyText& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

// "Taste Control+Alt+" of the held modifiers, without Shift and values outside the enumeration;
// false when none remains.
bool append_modifiers(KeyText& out, const std::vector<vqz::ControlKey>& modifiers) {
  bool any = false;
  for (vqz::ControlKey key : modifiers) {
    if (is_shift(key)) continue;
    const std::string_view name = vqz::enum_name(key);
    if (name.empty()) continue;
    append(out, any ? "+" : "Taste ");
    append(out, name);
    any = true;
  }
  if (any) append(out, "+");
  return any;
}

std::string_view control_key_view(std::int32_t value) {
  const auto key = vqz::control_key_from_i32(value);
  const std::string_view name = key ? vqz::enum_name(*key) : std::string_view();
  return name.empty() ? std::string_view("Unknown") : name;
}

bool same_name(const std::shared_ptr<const std::string>& a,
               const std::shared_ptr<const std::string>& b) {
  if (a == b) return true;
  const std::string_view left = a ? std::string_view(*a) : std::string_view();
  const std::string_view right = b ? std::string_view(*b) : std::string_view();
  return left == right;
}

}  // namespace

std::string control_key_name(std::int32_t value) { return std::string(control_key_view(value)); }

void ChangeSignals::touch(ActivityChangeKind kind) {
  const auto bits = static_cast<std::uint64_t>(kind) & 7;
  std::uint64_t current = marker_.load(std::memory_order_relaxed);
  while (!marker_.compare_exchange_weak(current, ((current >> 3) + 1) << 3 | bits,
                                        std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
}

ChangeMarker ChangeSignals::marker() const {
  const std::uint64_t value = marker_.load(std::memory_order_acquire);
  return {value >> 3, static_cast<ActivityChangeKind>(value & 7)};
}

ActivityEntry ActivityLog::Slot::entry() const {
  ActivityEntry e;
  e.sequence = sequence;
  e.local_time = local_time;
  e.last_seen = last_seen;
  if (peer_name) e.peer_name = *peer_name;
  e.repeat_count = repeat_count;
  e.running = running;
  e.connection_id = connection_id;
  const std::string_view button_text = kButtonNames[button];
  switch (fact) {
    case Fact::kMove:
      e.source = "Maus";
      e.action = fmt::format("Bewegung nach {}, {}", x, y);
      break;
    case Fact::kPressed:
      e.source = "Maus";
      e.action = fmt::format("Taste {} gedrückt bei {}, {}", button_text, x, y);
      break;
    case Fact::kReleased:
      e.source = "Maus";
      e.action = fmt::format("Taste {} losgelassen bei {}, {}", button_text, x, y);
      break;
    case Fact::kClick:
      e.source = "Maus";
      e.action = fmt::format("Klick {} bei {}, {}", button_text, x, y);
      break;
    case Fact::kScroll:
      e.source = "Maus";
      e.action = "Scrollen";
      break;
    case Fact::kSingleChar:
      e.source = "Tastatur";
      e.action = "Einzelnes Zeichen";
      break;
    case Fact::kTextLength:
      e.source = "Tastatur";
      e.action = fmt::format("Text mit {} Zeichen", x);
      break;
    case Fact::kKeyName:
      e.source = "Tastatur";
      e.action = text;
      break;
    case Fact::kCapture:
      e.source = fmt::format("Bildschirm {}", x);
      e.action = "Bildschirmaufnahme";
      break;
    case Fact::kAutomation:
      e.source = source;
      e.element = element;
      e.action = text;
      e.error = error;
      break;
  }
  return e;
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

void ActivityLog::raise_revision_locked() {
  auto& revision = signals_.revisions().activity;
  revision.store(revision.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

std::uint64_t ActivityLog::push_locked(std::int32_t conn_id, const Name& peer_name,
                                       const Facts& facts, Time now) {
  const std::size_t at = (head_ + count_) % kActivityEntryLimit;
  if (at == ring_.size()) ring_.emplace_back();
  if (count_ == kActivityEntryLimit) {
    head_ = (head_ + 1) % kActivityEntryLimit;
  } else {
    ++count_;
  }
  Slot& slot = ring_[at];
  const std::uint64_t sequence = next_sequence_++;
  slot.sequence = sequence;
  slot.local_time = clock_.coarse_wall_now();
  slot.last_seen = now;
  // A slot reused by the same connection keeps its name without a change of the count.
  if (slot.peer_name != peer_name) slot.peer_name = peer_name;
  slot.connection_id = conn_id;
  slot.repeat_count = 1;
  slot.fact = facts.fact;
  slot.button = facts.button;
  slot.running = facts.running;
  slot.x = facts.x;
  slot.y = facts.y;
  // assign() keeps the storage the slot had in its earlier round.
  slot.text.assign(facts.text);
  slot.source.assign(facts.source);
  slot.element.assign(facts.element);
  slot.error.reset();
  signals_.touch(ActivityChangeKind::kActivity);
  raise_revision_locked();
  return sequence;
}

ActivityLog::Slot* ActivityLog::recent_locked(std::int32_t conn_id, const Name& peer_name,
                                              Time now) {
  if (count_ == 0) return nullptr;
  Slot& newest = slot_locked(count_ - 1);
  if (newest.connection_id != conn_id || !same_name(newest.peer_name, peer_name)) return nullptr;
  if (!within_merge_window(newest.last_seen, now)) return nullptr;
  return &newest;
}

void ActivityLog::repeat_or_push_locked(std::int32_t conn_id, const Name& peer_name,
                                        const Facts& facts, Time now) {
  if (Slot* newest = recent_locked(conn_id, peer_name, now); newest) {
    // The fields a fact does not use are the same zeros and empty texts on both sides.
    if (newest->fact == facts.fact && newest->button == facts.button && newest->x == facts.x &&
        newest->y == facts.y && newest->text == facts.text) {
      ++newest->repeat_count;
      newest->last_seen = now;
      raise_revision_locked();
      return;
    }
  }
  push_locked(conn_id, peer_name, facts, now);
}

void ActivityLog::log_remote_mouse_action(std::int32_t conn_id, std::int32_t mask, std::int32_t x,
                                          std::int32_t y) {
  const std::int32_t type = mask & 7;
  if (type > 3) return;
  const std::uint8_t button = button_index(mask >> 3);
  const Name& name = names_.recent_peer_name(conn_id);
  const Time now = clock_.coarse_now();
  std::lock_guard lock(mutex_);
  switch (type) {
    case 0: {
      if (Slot* newest = recent_locked(conn_id, name, now); newest && newest->fact == Fact::kMove) {
        newest->x = x;
        newest->y = y;
        newest->last_seen = now;
        raise_revision_locked();
        return;
      }
      push_locked(conn_id, name, Facts(Fact::kMove, 0, x, y), now);
      return;
    }
    case 1:
      push_locked(conn_id, name, Facts(Fact::kPressed, button, x, y), now);
      return;
    case 2: {
      if (Slot* newest = recent_locked(conn_id, name, now);
          newest && newest->fact == Fact::kPressed && newest->button == button && newest->x == x &&
          newest->y == y) {
        --count_;
        repeat_or_push_locked(conn_id, name, Facts(Fact::kClick, button, x, y), now);
        return;
      }
      push_locked(conn_id, name, Facts(Fact::kReleased, button, x, y), now);
      return;
    }
    default:
      repeat_or_push_locked(conn_id, name, Facts(Fact::kScroll), now);
      return;
  }
}

void ActivityLog::log_remote_keyboard_action(std::int32_t conn_id, const vqz::KeyEvent& event) {
  if (!event.down && !event.press) return;
  using Case = vqz::KeyEvent::UnionCase;
  KeyText key_text;
  Facts facts(Fact::kKeyName);
  switch (event.union_case()) {
    case Case::kControlKey:
      if (!append_modifiers(key_text, event.modifiers)) append(key_text, "Taste ");
      append(key_text, control_key_view(static_cast<std::int32_t>(event.control_key())));
      break;
    case Case::kChr:
    case Case::kUnicode: {
      const std::uint32_t cp = event.has_chr() ? event.chr() : event.unicode();
      // With a modifier the key is a shortcut, which names the key, not typed text.
      if (unicode_scalar(cp) && append_modifiers(key_text, event.modifiers)) {
        std::string character;
        base::utf8_append(character, static_cast<char32_t>(cp));
        append(key_text, character);
      } else {
        facts.fact = Fact::kSingleChar;
      }
      break;
    }
    case Case::kSeq:
      facts = Facts(Fact::kTextLength, 0, character_count(event.seq()));
      break;
    default:
      return;
  }
  facts.text = std::string_view(key_text.data(), key_text.size());
  const Name& name = names_.recent_peer_name(conn_id);
  const Time now = clock_.coarse_now();
  std::lock_guard lock(mutex_);
  repeat_or_push_locked(conn_id, name, facts, now);
}

void ActivityLog::log_screen_capture_action(std::int32_t conn_id, std::int32_t display) {
  const Name& name = names_.recent_peer_name(conn_id);
  const Time now = clock_.coarse_now();
  std::lock_guard lock(mutex_);
  push_locked(conn_id, name, Facts(Fact::kCapture, 0, display), now);
}

std::uint64_t ActivityLog::automation_log_command(std::int32_t conn_id, std::string action) {
  const Name name = names_.shared_peer_name(conn_id);
  const Time now = clock_.coarse_now();
  std::lock_guard lock(mutex_);
  return push_locked(conn_id, name, Facts::automation("Fensterautomatisierung", {}, action), now);
}

std::uint64_t ActivityLog::automation_log_action(std::int32_t conn_id,
                                                 std::string_view window_title, std::string element,
                                                 std::string action) {
  const Name name = names_.shared_peer_name(conn_id);
  const std::string source = window_title.empty() ? std::string("Fenster ohne Titel")
                                                  : fmt::format("Fenster „{}“", window_title);
  const Time now = clock_.coarse_now();
  std::lock_guard lock(mutex_);
  return push_locked(conn_id, name, Facts::automation(source, element, action), now);
}

void ActivityLog::complete_activity_entry(std::uint64_t sequence,
                                          std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  // Sequences grow along the ring, so the entry is found by bisection.
  std::size_t low = 0, high = count_;
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (slot_locked(mid).sequence < sequence) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low == count_ || slot_locked(low).sequence != sequence) return;
  Slot& found = slot_locked(low);
  found.running = false;
  found.error = std::move(error);
  raise_revision_locked();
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

// The slots are copied under the lock and their texts made outside it, so a reader holds the
// writers up no longer than the copy takes.
std::vector<ActivityEntry> ActivityLog::entries() const {
  std::vector<Slot> slots;
  {
    std::lock_guard lock(mutex_);
    slots.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) slots.push_back(slot_locked(i));
  }
  std::vector<ActivityEntry> out;
  out.reserve(slots.size());
  for (const Slot& slot : slots) out.push_back(slot.entry());
  return out;
}

std::vector<SessionRecord> ActivityLog::sessions() const {
  std::lock_guard lock(mutex_);
  return {sessions_.begin(), sessions_.end()};
}

}  // namespace libquorvane::internal_relay
