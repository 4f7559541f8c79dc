#pragma once

// The process's terminal services (kept by one TerminalHost): one per service id, each holding the
// terminals (a shell on a pseudo-terminal with its writer and reader threads) that a peer opened
// under its own ids. A persistent service outlives its connection; a later connection with the same
// id takes it over. The clean-up thread reaps ended shells and retires idle services.
//
// Lock order: registry, service, session, then an output queue, the views or the reaping list.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/result.h"
#include "src/internal_relay/terminal_screen/terminal_screen.h"
#include "src/server/terminal_service/output_buffer.h"
#include "src/server/terminal_service/output_queue.h"
#include "src/server/terminal_service/pty.h"

namespace libquorvane::server::terminal_service {

inline constexpr std::size_t kMaxTerminalServices = 100;
// Terminals one service may hold.
inline constexpr std::size_t kMaxTerminalsPerService = 32;
inline constexpr std::size_t kMaxTerminalViews = 8;
inline constexpr std::size_t kInputChannelChunks = 500;
inline constexpr std::size_t kMaxInputRecords = 2000;

// A bounded channel of input chunks: senders wait while it is full.
class InputChannel {
 public:
  // False when the receiver is gone.
  bool send(std::string chunk);
  // None once every sender is gone and nothing is left.
  std::optional<std::string> receive(const std::atomic<bool>& stop);
  void add_sender();
  void drop_sender();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  std::size_t senders_ = 0;
  bool receiver_gone_ = false;
};

// The sending end; copies are further senders.
class InputSender {
 public:
  explicit InputSender(std::shared_ptr<InputChannel> channel);
  InputSender(const InputSender& other);
  InputSender& operator=(const InputSender&) = delete;
  ~InputSender();
  bool send(std::string chunk) const { return channel_->send(std::move(chunk)); }

 private:
  std::shared_ptr<InputChannel> channel_;
};

// The host's view of a terminal: its screen model, fed one character at a time.
using internal_relay::TerminalScreen;

struct InputRecord {
  std::string text;
  std::string prompt;
  std::string shell;
  std::uint64_t printable_chars = 0;
  std::uint32_t kind = 1;
  std::uint32_t time_of_day = 0;
  std::uint32_t nanos = 0;
  std::uint32_t sequence = 0;
  bool has_prompt = false;
  // Whether the terminal showed the input, judged on the row it was entered on when the next
  // input comes; none when that row had gone by then.
  std::optional<bool> echoed;
};

struct TerminalView {
  std::string service_id;
  std::string opened_at;
  TerminalScreen screen;
  std::string last_output_time;
  std::string utf8_pending;
  std::deque<InputRecord> input_log;
  std::uint32_t last_input_sequence = 0;
  std::optional<std::size_t> input_line;
  std::int32_t terminal_id = 0;
  bool closed = false;
};

struct TerminalViews {
  std::mutex mutex;
  std::deque<TerminalView> views;
};
// Caller holds views.mutex.
TerminalView& terminal_view_get_or_create(TerminalViews& views, const std::string& service_id,
                                          std::int32_t terminal_id, std::uint16_t rows,
                                          std::uint16_t cols);
// Feeds output (UTF-8, an unfinished character carried to the next chunk) to the view's screen.
void terminal_view_feed(TerminalView& view, std::string_view chunk);

struct PendingReplay {
  enum class State { kDetached, kAttached, kReplay } state = State::kAttached;
  std::string bytes;
};

class TerminalHost;

struct TerminalSession {
  TerminalSession() = default;
  TerminalSession(const TerminalSession&) = delete;
  ~TerminalSession();

  // Where an ended shell goes to be reaped; none for a session no host made (its shell is
  // killed and dropped).
  TerminalHost* host = nullptr;
  std::mutex mutex;
  std::optional<InputSender> input_tx;
  OutputBuffer output_buffer;
  std::string title;
  PendingReplay pending_replay;
  std::uint8_t redraw_phase = 0;
  std::uint8_t redraw_attempts = 0;
  std::chrono::steady_clock::time_point created_at{};
  std::chrono::steady_clock::time_point last_activity{};
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::optional<PtyPair> pty;
  std::unique_ptr<ChildProcess> child;
  std::shared_ptr<TerminalOutputQueue> output_queue;
  std::optional<std::thread> reader_thread;
  std::optional<std::thread> writer_thread;
  std::shared_ptr<std::atomic<bool>> reader_done = std::make_shared<std::atomic<bool>>(false);
  std::uint32_t pid = 0;
  std::uint16_t rows = 0, cols = 0;
  bool exited = false;
  bool closed = false;
  // When the shell's exit was first seen while its reader thread still ran.
  std::optional<std::chrono::steady_clock::time_point> shell_exit_seen;
};
using SessionPtr = std::shared_ptr<TerminalSession>;

struct TerminalService {
  std::mutex mutex;
  std::string service_id;
  std::chrono::steady_clock::time_point created_at{};
  std::chrono::steady_clock::time_point last_activity{};
  std::map<std::int32_t, SessionPtr> sessions;
  bool is_persistent = false;
  bool needs_session_sync = false;
  bool service_is_user = false;
  // The peer id that made the service; a login of another peer never takes it over.
  std::string owner;
};
using ServicePtr = std::shared_ptr<TerminalService>;

// What the terminals need from the rest of the process; set before the first service.
struct TerminalDeps {
  const base::Clock* clock = &base::system_clock();
  // The active desktop user, for a server that runs as root (seat0's active session).
  std::function<std::optional<std::string>()> active_user{};
  // The display name of an agent terminal (input is recorded only when it is not empty).
  std::function<std::string(const std::string& service_id)> activity_name{};
  // The shell path, default_shell() when empty.
  std::function<std::string()> shell{};
};

// The active session's user name on seat0 (by loginctl), none when there is none.
std::optional<std::string> seat0_active_user();

// The terminal services of a process with everything they share: the registry of services, the
// shells still to be reaped, the clean-up thread, the host's views of the terminals. The program
// builds one and never destroys it (its threads may run while the process exits); another owner
// destroys it only after every loop and action on it has ended.
class TerminalHost {
 public:
  explicit TerminalHost(TerminalDeps deps = {});
  TerminalHost(const TerminalHost&) = delete;
  TerminalHost& operator=(const TerminalHost&) = delete;
  // Stops the clean-up thread, closes the terminals left and kills the shells not yet reaped.
  ~TerminalHost();

  TerminalDeps deps;
  TerminalViews views;
  // Counts every change of the views.
  std::atomic<std::uint64_t> view_version{0};

 private:
  friend ServicePtr terminal_service_get(TerminalHost&, const std::string&);
  friend base::Result<ServicePtr> terminal_service_get_or_create(TerminalHost&, const std::string&,
                                                                 bool, const std::string&);
  friend void terminal_service_remove(TerminalHost&, const std::string&);
  friend std::size_t terminal_session_count(TerminalHost&);
  friend void reap_child_later(TerminalHost&, std::unique_ptr<ChildProcess>);
  friend std::size_t children_to_reap(TerminalHost&);
  friend void terminal_cleanup_step(TerminalHost&, bool);
  friend void terminal_view_record_input(TerminalHost&, const std::string&, std::int32_t,
                                         std::uint16_t, std::uint16_t, std::string_view);

  void start_cleanup_thread();

  std::mutex registry_mutex_;
  std::map<std::string, ServicePtr> services_;
  std::mutex reaping_mutex_;
  std::vector<std::unique_ptr<ChildProcess>> children_;
  std::mutex cleanup_mutex_;
  std::condition_variable cleanup_cv_;
  bool cleanup_stop_ = false;
  std::optional<std::thread> cleanup_thread_;
  std::chrono::steady_clock::time_point last_scan_{};
  std::atomic<std::uint32_t> input_sequence_{0};
};

ServicePtr terminal_service_get(TerminalHost& host, const std::string& service_id);
base::Result<ServicePtr> terminal_service_get_or_create(TerminalHost& host,
                                                        const std::string& service_id,
                                                        bool persistent,
                                                        const std::string& owner = {});
// The peer id that made the service, none when it is not registered.
std::optional<std::string> terminal_service_owner(TerminalHost& host,
                                                  const std::string& service_id);
void terminal_service_remove(TerminalHost& host, const std::string& service_id);
std::size_t terminal_session_count(TerminalHost& host);
void reap_child_later(TerminalHost& host, std::unique_ptr<ChildProcess> child);
// Caller holds the session's lock.
void terminal_session_close(TerminalSession& session);
// Handles in the reaping list (for tests and the count).
std::size_t children_to_reap(TerminalHost& host);
// One reaping step and, when due (or `force_scan`), one scan of idle services.
void terminal_cleanup_step(TerminalHost& host, bool force_scan);

std::string default_shell();
std::vector<std::int32_t> collect_session_ids(const std::map<std::int32_t, SessionPtr>& sessions);
// The peer's input as the host's view labels it.
std::string label_input(std::string_view input, std::uint64_t* printable = nullptr);
void terminal_view_record_input(TerminalHost& host, const std::string& service_id,
                                std::int32_t terminal_id, std::uint16_t rows, std::uint16_t cols,
                                std::string_view input);

}  // namespace libquorvane::server::terminal_service
