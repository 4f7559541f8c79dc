#include "src/internal_relay/host_views/activity_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <variant>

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
using KeyBuffer = fmt::basic_memory_buffer<char, 96>;

void append(KeyBuffer& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

// "Taste Control+Alt+" of the held modifiers, without Shift and values outside the enumeration;
// false when none remains. A key the event lists again is held once: it is named once, so the
// name stays short whatever the length of the peer's list.
bool append_modifiers(KeyBuffer& out, const std::vector<vqz::ControlKey>& modifiers) {
  bool any = false;
  // The enumeration's values are all below 256.
  std::bitset<256> named;
  for (vqz::ControlKey key : modifiers) {
    if (is_shift(key)) continue;
    const std::string_view name = vqz::enum_name(key);
    if (name.empty()) continue;
    const auto value = static_cast<std::uint32_t>(key);
    if (value < named.size()) {
      if (named[value]) continue;
      named[value] = true;
    }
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

void ChangeSignals::touch(ActivityChangeKind kind, std::uint64_t changes) {
  const auto bits = static_cast<std::uint64_t>(kind) & 7;
  std::uint64_t current = marker_.load(std::memory_order_relaxed);
  while (!marker_.compare_exchange_weak(current, ((current >> 3) + changes) << 3 | bits,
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
      e.action = text();
      break;
    case Fact::kCapture:
      e.source = fmt::format("Bildschirm {}", x);
      e.action = "Bildschirmaufnahme";
      break;
    case Fact::kAutomation:
      if (const SlotTexts* t = texts.find()) {
        e.source = t->source;
        e.element = t->element;
        e.action = t->text;
        e.error = t->error;
      }
      break;
  }
  return e;
}

// An input writer's event as it waits in its ring: what the rules need, and a shortcut's name.
struct ActivityLog::Pending {
  enum class Op : std::uint8_t { kMouse, kKey };
  static constexpr std::size_t kTextRoom = 42;

  Time seen{};
  std::int32_t x = 0;
  std::int32_t y = 0;
  Op op = Op::kMouse;
  // kMouse: the event type (0 to 3); kKey: the fact.
  std::uint8_t kind = 0;
  std::uint8_t button = 0;
  std::uint8_t text_size = 0;
  std::array<char, kTextRoom> text{};
};

// The ring between one writer and the readers. The writer alone moves `tail`; the reader that
// holds the log's lock moves `head`.
struct ActivityLog::Lane {
  static constexpr std::size_t kSize = 64;

  explicit Lane(Name peer_name) : name(std::move(peer_name)), writer_name(name.get()) {}

  std::int32_t conn_id = 0;
  // Under the log's lock: the name the lane's events are entered under.
  Name name;
  // The writer's: the name it knows the lane has, and the head it last saw.
  const std::string* writer_name;
  std::size_t known_head = 0;
  alignas(64) std::atomic<std::size_t> tail{0};
  alignas(64) std::atomic<std::size_t> head{0};
  std::array<Pending, kSize> ring;
};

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
                                       const Facts& facts, const Stamp& when) {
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
  slot.local_time = when.wall;
  slot.last_seen = when.now;
  // A slot reused by the same connection keeps its name without a change of the count.
  if (slot.peer_name != peer_name) slot.peer_name = peer_name;
  slot.connection_id = conn_id;
  slot.repeat_count = 1;
  slot.fact = facts.fact;
  slot.button = facts.button;
  slot.running = facts.running;
  slot.x = facts.x;
  slot.y = facts.y;
  if (has_texts(facts.fact)) {
    // assign() keeps the storage the slot had in its earlier round.
    SlotTexts& texts = slot.texts.get();
    texts.text.assign(facts.text);
    texts.source.assign(facts.source);
    texts.element.assign(facts.element);
    texts.error.reset();
  }
  ++untouched_;
  raise_revision_locked();
  return sequence;
}

void ActivityLog::publish_locked() {
  if (untouched_ == 0) return;
  signals_.touch(ActivityChangeKind::kActivity, untouched_);
  untouched_ = 0;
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
                                        const Facts& facts, const Stamp& at) {
  const Time now = at.now;
  if (Slot* newest = recent_locked(conn_id, peer_name, now); newest) {
    // The fields a fact does not use are the same zeros and empty texts on both sides.
    if (newest->fact == facts.fact && newest->button == facts.button && newest->x == facts.x &&
        newest->y == facts.y && newest->text() == facts.text) {
      ++newest->repeat_count;
      newest->last_seen = now;
      raise_revision_locked();
      return;
    }
  }
  push_locked(conn_id, peer_name, facts, at);
}

void ActivityLog::mouse_locked(std::int32_t conn_id, const Name& name, std::int32_t type,
                               std::uint8_t button, std::int32_t x, std::int32_t y,
                               const Stamp& at) {
  const Time now = at.now;
  switch (type) {
    case 0: {
      if (Slot* newest = recent_locked(conn_id, name, now); newest && newest->fact == Fact::kMove) {
        newest->x = x;
        newest->y = y;
        newest->last_seen = now;
        raise_revision_locked();
        return;
      }
      push_locked(conn_id, name, Facts(Fact::kMove, 0, x, y), at);
      return;
    }
    case 1:
      push_locked(conn_id, name, Facts(Fact::kPressed, button, x, y), at);
      return;
    case 2: {
      if (Slot* newest = recent_locked(conn_id, name, now);
          newest && newest->fact == Fact::kPressed && newest->button == button && newest->x == x &&
          newest->y == y) {
        --count_;
        repeat_or_push_locked(conn_id, name, Facts(Fact::kClick, button, x, y), at);
        return;
      }
      push_locked(conn_id, name, Facts(Fact::kReleased, button, x, y), at);
      return;
    }
    default:
      repeat_or_push_locked(conn_id, name, Facts(Fact::kScroll), at);
      return;
  }
}

void ActivityLog::log_remote_mouse_action(std::int32_t conn_id, std::int32_t mask, std::int32_t x,
                                          std::int32_t y) {
  const std::int32_t type = mask & 7;
  if (type > 3) return;
  const Name& name = names_.recent_peer_name(conn_id);
  const Stamp at = stamp();
  std::lock_guard lock(mutex_);
  drain_locked();
  mouse_locked(conn_id, name, type, button_index(mask >> 3), x, y, at);
  publish_locked();
}

struct ActivityLog::KeyText {
  KeyBuffer buffer;
};

bool ActivityLog::key_facts(const vqz::KeyEvent& event, Fact& fact, std::int32_t& count,
                            KeyText& out) {
  if (!event.down && !event.press) return false;
  KeyBuffer& key_text = out.buffer;
  using Case = vqz::KeyEvent::UnionCase;
  fact = Fact::kKeyName;
  switch (event.union_case()) {
    case Case::kControlKey:
      if (!append_modifiers(key_text, event.modifiers)) append(key_text, "Taste ");
      append(key_text, control_key_view(static_cast<std::int32_t>(event.control_key())));
      return true;
    case Case::kChr:
    case Case::kUnicode: {
      const std::uint32_t cp = event.has_chr() ? event.chr() : event.unicode();
      // With a modifier the key is a shortcut, which names the key, not typed text.
      if (unicode_scalar(cp) && append_modifiers(key_text, event.modifiers)) {
        std::string character;
        base::utf8_append(character, static_cast<char32_t>(cp));
        append(key_text, character);
      } else {
        fact = Fact::kSingleChar;
      }
      return true;
    }
    case Case::kSeq:
      fact = Fact::kTextLength;
      count = character_count(event.seq());
      return true;
    default:
      return false;
  }
}

void ActivityLog::log_remote_keyboard_action(std::int32_t conn_id, const vqz::KeyEvent& event) {
  Fact fact = Fact::kKeyName;
  std::int32_t count = 0;
  KeyText key_text;
  if (!key_facts(event, fact, count, key_text)) return;
  Facts facts(fact, 0, count);
  facts.text = std::string_view(key_text.buffer.data(), key_text.buffer.size());
  const Name& name = names_.recent_peer_name(conn_id);
  const Stamp at = stamp();
  std::lock_guard lock(mutex_);
  drain_locked();
  repeat_or_push_locked(conn_id, name, facts, at);
  publish_locked();
}

void ActivityLog::log_screen_capture_action(std::int32_t conn_id, std::int32_t display) {
  const Name& name = names_.recent_peer_name(conn_id);
  const Stamp at = stamp();
  std::lock_guard lock(mutex_);
  drain_locked();
  push_locked(conn_id, name, Facts(Fact::kCapture, 0, display), at);
  publish_locked();
}

std::uint64_t ActivityLog::automation_log_command(std::int32_t conn_id, std::string action) {
  const Name name = names_.shared_peer_name(conn_id);
  const Stamp at = stamp();
  std::lock_guard lock(mutex_);
  drain_locked();
  const auto sequence =
      push_locked(conn_id, name, Facts::automation("Fensterautomatisierung", {}, action), at);
  publish_locked();
  return sequence;
}

std::uint64_t ActivityLog::automation_log_action(std::int32_t conn_id,
                                                 std::string_view window_title, std::string element,
                                                 std::string action) {
  const Name name = names_.shared_peer_name(conn_id);
  const std::string source = window_title.empty() ? std::string("Fenster ohne Titel")
                                                  : fmt::format("Fenster „{}“", window_title);
  const Stamp at = stamp();
  std::lock_guard lock(mutex_);
  drain_locked();
  const auto sequence = push_locked(conn_id, name, Facts::automation(source, element, action), at);
  publish_locked();
  return sequence;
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
  // Only an automation entry shows an error.
  if (found.fact == Fact::kAutomation) found.texts.get().error = std::move(error);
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
    // What the writers hold counts as entered (see the declaration).
    auto& self = const_cast<ActivityLog&>(*this);
    self.drain_locked();
    self.publish_locked();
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

void ActivityLog::flush() {
  std::lock_guard lock(mutex_);
  drain_locked();
  publish_locked();
}

void ActivityLog::apply_locked(Lane& lane, const Pending& event, const Stamp& reference) {
  // The wall time of the event, from the monotonic time it came at: the writer reads one clock.
  const Time seen = std::min(event.seen, reference.now);
  const Stamp at{seen,
                 reference.wall - std::chrono::duration_cast<Wall::duration>(reference.now - seen)};
  const std::int32_t conn_id = lane.conn_id;
  if (event.op == Pending::Op::kMouse) {
    mouse_locked(conn_id, lane.name, event.kind, event.button, event.x, event.y, at);
    return;
  }
  Facts facts(static_cast<Fact>(event.kind), 0, event.x);
  facts.text = std::string_view(event.text.data(), event.text_size);
  repeat_or_push_locked(conn_id, lane.name, facts, at);
}

void ActivityLog::drain_locked() {
  if (lanes_.empty()) return;
  // The lanes with events, each up to the end it had when looked at.
  struct Run {
    Lane* lane;
    std::size_t at;
    std::size_t end;
  };
  std::array<Run, 8> few;
  std::vector<Run> many;
  std::size_t runs = 0;
  auto add = [&](const Run& run) {
    if (runs < few.size() && many.empty()) {
      few[runs++] = run;
      return;
    }
    if (many.empty()) many.assign(few.begin(), few.begin() + static_cast<std::ptrdiff_t>(runs));
    many.push_back(run);
    ++runs;
  };
  for (Lane* lane : lanes_) {
    const std::size_t head = lane->head.load(std::memory_order_relaxed);
    const std::size_t tail = lane->tail.load(std::memory_order_acquire);
    if (head != tail) add({lane, head, tail});
  }
  if (runs == 0) return;
  Run* first = many.empty() ? few.data() : many.data();
  Run* last = first + runs;
  const Stamp reference = stamp();
  if (runs == 1) {
    for (; first->at != first->end; ++first->at) {
      apply_locked(*first->lane, first->lane->ring[first->at % Lane::kSize], reference);
    }
  } else {
    // Oldest first across the lanes (a lane's own events are in order already).
    for (;;) {
      Run* oldest = nullptr;
      for (Run* run = first; run != last; ++run) {
        if (run->at == run->end) continue;
        if (!oldest || run->lane->ring[run->at % Lane::kSize].seen <
                           oldest->lane->ring[oldest->at % Lane::kSize].seen) {
          oldest = run;
        }
      }
      if (!oldest) break;
      apply_locked(*oldest->lane, oldest->lane->ring[oldest->at % Lane::kSize], reference);
      ++oldest->at;
    }
  }
  for (Run* run = first; run != last; ++run) {
    run->lane->head.store(run->end, std::memory_order_release);
  }
}

std::unique_ptr<ActivityLog::InputWriter> ActivityLog::input_writer(
    std::int32_t conn_id, std::shared_ptr<const void> owner) {
  return std::make_unique<InputWriter>(*this, conn_id, std::move(owner));
}

ActivityLog::InputWriter::InputWriter(ActivityLog& log, std::int32_t conn_id,
                                      std::shared_ptr<const void> owner)
    : owner_(std::move(owner)),
      log_(log),
      conn_id_(conn_id),
      generation_(log.names_.generation()),
      // Read before the name, so that a registration in between is followed at the next event.
      known_generation_(generation_.load(std::memory_order_acquire)) {
  lane_ = std::make_unique<Lane>(log_.names_.shared_peer_name(conn_id));
  lane_->conn_id = conn_id;
  std::lock_guard lock(log_.mutex_);
  log_.lanes_.push_back(lane_.get());
}

ActivityLog::InputWriter::~InputWriter() {
  std::lock_guard lock(log_.mutex_);
  log_.drain_locked();
  log_.publish_locked();
  std::erase(log_.lanes_, lane_.get());
}

void ActivityLog::InputWriter::log(const server::interfaces::ActivityAction& action) {
  namespace interfaces = server::interfaces;
  if (const auto* mouse = std::get_if<interfaces::MouseAction>(&action.action)) {
    log_remote_mouse_action(mouse->mask, mouse->x, mouse->y);
  } else if (const auto* key = std::get_if<interfaces::KeyAction>(&action.action)) {
    if (key->event) log_remote_keyboard_action(*key->event);
  } else if (const auto* capture = std::get_if<interfaces::ScreenCapture>(&action.action)) {
    log_.log_screen_capture_action(conn_id_, capture->display);
  }
}

void ActivityLog::InputWriter::follow_changed_name() {
  known_generation_ = generation_.load(std::memory_order_acquire);
  const Name& name = log_.names_.recent_peer_name(conn_id_);
  if (name.get() == lane_->writer_name) return;
  Name changed = name;
  std::lock_guard lock(log_.mutex_);
  log_.drain_locked();
  log_.publish_locked();
  lane_->name = std::move(changed);
  lane_->writer_name = lane_->name.get();
}

ActivityLog::Pending& ActivityLog::InputWriter::room() {
  Lane& lane = *lane_;
  const std::size_t tail = lane.tail.load(std::memory_order_relaxed);
  if (tail - lane.known_head == Lane::kSize) {
    lane.known_head = lane.head.load(std::memory_order_acquire);
    if (tail - lane.known_head == Lane::kSize) {
      // Nobody read the log for a ring's worth of events: they go in now.
      log_.flush();
      lane.known_head = lane.head.load(std::memory_order_acquire);
    }
  }
  return lane.ring[tail % Lane::kSize];
}

void ActivityLog::InputWriter::commit() {
  Lane& lane = *lane_;
  lane.tail.store(lane.tail.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void ActivityLog::InputWriter::log_remote_mouse_action(std::int32_t mask, std::int32_t x,
                                                       std::int32_t y) {
  const std::int32_t type = mask & 7;
  if (type > 3) return;
  follow_name();
  // Filled in its place in the ring.
  Pending& event = room();
  event.seen = log_.clock_.coarse_now();
  event.x = x;
  event.y = y;
  event.op = Pending::Op::kMouse;
  event.kind = static_cast<std::uint8_t>(type);
  event.button = button_index(mask >> 3);
  commit();
}

void ActivityLog::InputWriter::log_remote_keyboard_action(const vqz::KeyEvent& event) {
  // Typing, the most frequent: a character without a modifier names nothing.
  if ((event.down || event.press) && event.modifiers.empty() &&
      (event.has_chr() || event.has_unicode())) {
    follow_name();
    Pending& pending = room();
    pending.text_size = 0;
    pending.seen = log_.clock_.coarse_now();
    pending.op = Pending::Op::kKey;
    pending.kind = static_cast<std::uint8_t>(Fact::kSingleChar);
    pending.x = 0;
    commit();
    return;
  }
  Fact fact = Fact::kKeyName;
  std::int32_t count = 0;
  KeyText key_text;
  if (!key_facts(event, fact, count, key_text)) return;
  const KeyBuffer& text = key_text.buffer;
  if (text.size() > Pending::kTextRoom) {
    // A long shortcut's name: entered at once, under the lock.
    log_.log_remote_keyboard_action(conn_id_, event);
    return;
  }
  follow_name();
  Pending& pending = room();
  std::copy(text.begin(), text.end(), pending.text.begin());
  pending.text_size = static_cast<std::uint8_t>(text.size());
  pending.seen = log_.clock_.coarse_now();
  pending.op = Pending::Op::kKey;
  pending.kind = static_cast<std::uint8_t>(fact);
  pending.x = count;
  commit();
}

}  // namespace libquorvane::internal_relay
