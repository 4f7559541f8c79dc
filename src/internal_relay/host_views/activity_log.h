#pragma once

// The host's record of what its peers do to this computer, for the local user's protocol: the
// peers' input, screenshots and automation actions (a bounded ring of entries), the sessions,
// the agents' titles, and the change signalling every host view shares (one change
// marker and five revision counters). Nothing of it reaches a log file or the disk: the texts
// say what kind of input came, never which characters were typed.
//
// The terminals' owner names stay with the terminal services (set_agent_terminal).
//
// Lock order: the peer names' lock alone, before the log's; the log's lock before the marker's.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/clock.h"
#include "proto/message.pb.h"
#include "src/server/interfaces/host_views.h"
#include "src/server/interfaces/logon_host.h"

namespace libquorvane::internal_relay {

inline constexpr std::size_t kActivityEntryLimit = 500;
inline constexpr std::size_t kSessionRecordLimit = 100;
// Movements, clicks and repeats closer together than this join the previous entry.
inline constexpr std::chrono::milliseconds kMergeWindow{1500};

// What the last change of the host views was.
enum class ActivityChangeKind : std::uint64_t {
  kTerminalOutput = 0,
  kFileTransfer = 1,
  kProcess = 2,
  kActivity = 3,
  kSession = 4,
};

struct ChangeMarker {
  std::uint64_t counter = 0;
  ActivityChangeKind kind = ActivityChangeKind::kTerminalOutput;
};

// Raised by one with every change of their list; readers load them without a lock.
struct Revisions {
  std::atomic<std::uint64_t> terminal_output{0};
  std::atomic<std::uint64_t> file_transfers{0};
  std::atomic<std::uint64_t> processes{0};
  std::atomic<std::uint64_t> activity{0};
  std::atomic<std::uint64_t> sessions{0};
};

struct ActivityEntry {
  std::uint64_t sequence = 0;
  std::chrono::system_clock::time_point local_time{};
  std::chrono::steady_clock::time_point last_seen{};
  std::string peer_name;
  std::string source;
  std::string element;
  std::string action;
  std::optional<std::string> error;
  std::uint32_t repeat_count = 1;
  bool running = false;
  // Entries merge only within one connection, so two peers that share a name never do.
  std::int32_t connection_id = 0;
};

struct SessionRecord {
  std::string peer_name;
  std::string kind;
  std::string peer_label;
  std::chrono::system_clock::time_point started{};
  std::optional<std::chrono::system_clock::time_point> ended;
  std::int32_t connection_id = 0;
};

// (display name, title) of an agent, in the order agents first logged in.
struct AgentTitle {
  std::string name;
  std::string title;
};

// The change marker and revisions, shared by the activity log and the lists beside it.
class ChangeSignals {
 public:
  // Raises the counter by `changes` (one change each) and stores `kind`.
  void touch(ActivityChangeKind kind, std::uint64_t changes = 1);
  ChangeMarker marker() const;
  Revisions& revisions() { return revisions_; }
  const Revisions& revisions() const { return revisions_; }

 private:
  // The counter above the kind's three bits, so that both change together without a lock on
  // the writers' path.
  std::atomic<std::uint64_t> marker_{0};
  Revisions revisions_;
};

class ActivityLog {
 public:
  class InputWriter;

  // `names` is the peer-name registry the connections read (copies share it); `clock` gives
  // both the wall time of the entries and the monotonic time of the merge window (its coarse
  // times, read once per call: the input path reads no exact clock).
  ActivityLog(ChangeSignals& signals, server::interfaces::AgentActivity names,
              const base::Clock& clock = base::system_clock());

  // ---- names
  std::string peer_name(std::int32_t conn_id) const { return names_.peer_name(conn_id); }
  std::optional<std::string> agent_title(std::string_view name) const;
  std::vector<AgentTitle> agent_titles() const;

  // ---- the peers' actions
  void log_remote_mouse_action(std::int32_t conn_id, std::int32_t mask, std::int32_t x,
                               std::int32_t y);
  void log_remote_keyboard_action(std::int32_t conn_id, const vqz::KeyEvent& event);
  void log_screen_capture_action(std::int32_t conn_id, std::int32_t display);
  // Automation: logged running before the action runs, completed when it ends.
  std::uint64_t automation_log_command(std::int32_t conn_id, std::string action);
  std::uint64_t automation_log_action(std::int32_t conn_id, std::string_view window_title,
                                      std::string element, std::string action);
  void complete_activity_entry(std::uint64_t sequence, std::optional<std::string> error);

  // ---- sessions
  // A login: the peer's name (when not empty) and agent title are registered, then the session
  // record is appended.
  void record_logon(const server::interfaces::AgentLogon& logon);
  // The oldest record of the connection without an end gets `at`.
  void end_session(std::int32_t conn_id, std::chrono::system_clock::time_point at);

  // ---- one connection's input without the log's lock
  // A writer of connection `conn_id`'s mouse and key events for that connection's task alone;
  // the log outlives it.
  // `owner` keeps the log alive while the writer lives.
  std::unique_ptr<InputWriter> input_writer(std::int32_t conn_id,
                                            std::shared_ptr<const void> owner = {});
  // Takes what the input writers hold into the entries (every reader of the entries does so
  // first; whoever watches the change signals calls this before reading them).
  void flush();

  // ---- readers: copies taken under the lock
  // The events the input writers hold are entries already: taking them in changes no content.
  std::vector<ActivityEntry> entries() const;
  std::vector<SessionRecord> sessions() const;

 private:
  friend class InputWriter;

  // What an entry says, kept as the facts of the event: the texts are made when the log is
  // read, so the input path formats nothing and a slot reused in the ring keeps its storage.
  enum class Fact : std::uint8_t {
    kMove,        // Maus: "Bewegung nach {x}, {y}"
    kPressed,     // Maus: "Taste {button} gedrückt bei {x}, {y}"
    kReleased,    // Maus: "Taste {button} losgelassen bei {x}, {y}"
    kClick,       // Maus: "Klick {button} bei {x}, {y}"
    kScroll,      // Maus: "Scrollen"
    kSingleChar,  // Tastatur: "Einzelnes Zeichen"
    kTextLength,  // Tastatur: "Text mit {x} Zeichen"
    kKeyName,     // Tastatur: `text` ("Taste Control+c")
    kCapture,     // "Bildschirm {x}": "Bildschirmaufnahme"
    kAutomation,  // `source`: `text`, with `element` and `error`
  };
  // The texts only a shortcut's entry (`text`) and an automation entry have: kept apart, so
  // that the ring's slots stay small, and kept allocated once a slot had them.
  struct SlotTexts {
    std::string text;
    std::string source;
    std::string element;
    std::optional<std::string> error;
  };
  class Texts {
   public:
    Texts() = default;
    Texts(const Texts& other) : texts_(copy(other)) {}
    Texts& operator=(const Texts& other) {
      if (this != &other) texts_ = copy(other);
      return *this;
    }
    Texts(Texts&&) noexcept = default;
    Texts& operator=(Texts&&) noexcept = default;
    SlotTexts& get() {
      if (!texts_) texts_ = std::make_unique<SlotTexts>();
      return *texts_;
    }
    const SlotTexts* find() const { return texts_.get(); }

   private:
    static std::unique_ptr<SlotTexts> copy(const Texts& other) {
      return other.texts_ ? std::make_unique<SlotTexts>(*other.texts_) : nullptr;
    }
    std::unique_ptr<SlotTexts> texts_;
  };
  static constexpr bool has_texts(Fact fact) {
    return fact == Fact::kKeyName || fact == Fact::kAutomation;
  }

  struct Slot {
    std::uint64_t sequence = 0;
    std::chrono::system_clock::time_point local_time{};
    std::chrono::steady_clock::time_point last_seen{};
    // Shared with the peer-name registry; none for an unregistered connection.
    std::shared_ptr<const std::string> peer_name;
    std::int32_t connection_id = 0;
    std::uint32_t repeat_count = 1;
    Fact fact = Fact::kMove;
    // The button's name, as an index of the names (so buttons with one name compare equal).
    std::uint8_t button = 0;
    bool running = false;
    std::int32_t x = 0;
    std::int32_t y = 0;
    // Of the facts that have texts (has_texts); stale or none otherwise.
    Texts texts;

    // The shortcut's name or automation action; empty for the other facts.
    std::string_view text() const {
      const SlotTexts* t = has_texts(fact) ? texts.find() : nullptr;
      return t ? std::string_view(t->text) : std::string_view();
    }
    ActivityEntry entry() const;
  };
  // The fields of a new entry besides its sequence and times.
  struct Facts {
    explicit Facts(Fact f, std::uint8_t b = 0, std::int32_t at_x = 0, std::int32_t at_y = 0)
        : fact(f), button(b), x(at_x), y(at_y) {}
    // Logged before it runs, so it starts running.
    static Facts automation(std::string_view source, std::string_view element,
                            std::string_view action) {
      Facts facts(Fact::kAutomation);
      facts.source = source;
      facts.element = element;
      facts.text = action;
      facts.running = true;
      return facts;
    }

    Fact fact;
    std::uint8_t button;
    std::int32_t x;
    std::int32_t y;
    std::string_view text;
    std::string_view source;
    std::string_view element;
    bool running = false;
  };
  using Name = std::shared_ptr<const std::string>;

  using Time = std::chrono::steady_clock::time_point;
  using Wall = std::chrono::system_clock::time_point;
  // When an event came: the coarse monotonic time (the merge window's) and the wall time.
  struct Stamp {
    Time now;
    Wall wall;
  };
  struct Lane;
  struct Pending;
  struct KeyText;

  // What a key event enters: its fact, the count of a text's characters and a shortcut's name
  // in `text`; false when it enters nothing.
  static bool key_facts(const vqz::KeyEvent& event, Fact& fact, std::int32_t& count, KeyText& text);

  Stamp stamp() const { return {clock_.coarse_now(), clock_.coarse_wall_now()}; }

  // The caller holds mutex_. New entries raise the change marker when the call publishes.
  std::uint64_t push_locked(std::int32_t conn_id, const Name& peer_name, const Facts& facts,
                            const Stamp& at);
  void repeat_or_push_locked(std::int32_t conn_id, const Name& peer_name, const Facts& facts,
                             const Stamp& at);
  // A mouse event by its type (0 move, 1 down, 2 up, 3 wheel) and button index.
  void mouse_locked(std::int32_t conn_id, const Name& peer_name, std::int32_t type,
                    std::uint8_t button, std::int32_t x, std::int32_t y, const Stamp& at);
  // Takes the input writers' events into the entries, oldest first across the connections.
  void drain_locked();
  void apply_locked(Lane& lane, const Pending& event, const Stamp& reference);
  // One touch of the change marker for the entries added since the last.
  void publish_locked();
  // The newest entry, when it belongs to the connection under the same name and was seen within
  // the merge window.
  Slot* recent_locked(std::int32_t conn_id, const Name& peer_name, Time now);
  // The activity revision has one writer at a time (under mutex_): a plain store raises it.
  void raise_revision_locked();
  Slot& slot_locked(std::size_t index) { return ring_[(head_ + index) % kActivityEntryLimit]; }
  const Slot& slot_locked(std::size_t index) const {
    return ring_[(head_ + index) % kActivityEntryLimit];
  }

  ChangeSignals& signals_;
  server::interfaces::AgentActivity names_;
  const base::Clock& clock_;

  mutable std::mutex mutex_;
  // The entries, oldest first from head_: a ring of slots that grows to the limit once and is
  // reused from then on, so an eviction frees nothing and a new entry allocates nothing.
  std::vector<Slot> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint64_t untouched_ = 0;
  // The input writers' rings, while their writers live.
  std::vector<Lane*> lanes_;
  std::deque<SessionRecord> sessions_;
  std::vector<AgentTitle> agents_;
  std::uint64_t next_sequence_ = 1;
};

// One connection's mouse and key events on their way into the log without its lock: the
// connection's task puts them into a ring of its own (one writer), and whoever next reads the
// log takes them in under the log's lock by the same rules, in the order of their time stamps
// across the connections. A full ring is taken in by the writer itself; so is what is left when
// the writer goes. A shortcut whose name does not fit an event's room goes in under the lock.
class ActivityLog::InputWriter final : public server::interfaces::ActivityWriter {
 public:
  // `owner` keeps the log alive while the writer lives (none: the caller sees to it).
  InputWriter(ActivityLog& log, std::int32_t conn_id, std::shared_ptr<const void> owner = {});
  ~InputWriter() override;
  InputWriter(const InputWriter&) = delete;
  InputWriter& operator=(const InputWriter&) = delete;

  // The connection's action as the host views hand it (a screenshot goes in under the lock).
  void log(const server::interfaces::ActivityAction& action) override;
  void log_remote_mouse_action(std::int32_t mask, std::int32_t x, std::int32_t y);
  void log_remote_keyboard_action(const vqz::KeyEvent& event);

 private:
  // The lane's name, when the registry changed since the last event and its name for the
  // connection differs from the lane's, after the lane's events are taken in.
  void follow_name() {
    if (generation_.load(std::memory_order_acquire) != known_generation_) follow_changed_name();
  }
  void follow_changed_name();
  // The next free event of the ring (entering the ring first when it is full), and its
  // publication once filled.
  Pending& room();
  void commit();

  std::shared_ptr<const void> owner_;
  ActivityLog& log_;
  std::int32_t conn_id_;
  const std::atomic<std::uint64_t>& generation_;
  std::uint64_t known_generation_;
  std::unique_ptr<Lane> lane_;
};

// The text of a `ControlKey` wire value: its schema name, "Unknown" outside the enumeration.
std::string control_key_name(std::int32_t value);

}  // namespace libquorvane::internal_relay
