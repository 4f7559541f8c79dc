#pragma once

// The session object of a session window: the client's session record (login configuration,
// sender into the live session loop, permission flags, attempt record) with what only the window
// needs besides — the thread of the current connection attempt, the page element, the printer
// choices and the note. A `Session` is a bundle of shared handles: copies see the same state.
// The window's handler methods call its operations on the engine's thread; the keyboard capture
// reaches it through the keyboard's current-session slot.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/base/clock.h"
#include "libs/base/result.h"
#include "proto/message.pb.h"
#include "src/client/interfaces/session_ui.h"
#include "src/client/session.h"
#include "src/keyboard/keyboard.h"
#include "src/ui_session_interface/message_box.h"
#include "src/ui_session_interface/peer_info.h"

namespace vqz_common::transport {
class StreamThreads;
class TlsMemory;
}  // namespace vqz_common::transport

namespace libquorvane::ui_session_interface {

class Session;

// The body of a connection attempt's thread (the session runner): a copy of the session and the
// attempt number.
using SessionRunner = std::function<void(Session session, std::uint32_t attempt)>;

// The page element: every page call and message box of the session goes to the page attached
// here, one at a time; without a page they are dropped. A message box reaches the page as
// "msgbox_retry" with the retry classification's answer.
class PageSlot final : public client::interfaces::SessionUi {
 public:
  PageSlot(client::SharedLoginConfig lc, OptionReader option)
      : lc_(std::move(lc)), option_(std::move(option)) {}
  void attach(std::shared_ptr<client::interfaces::SessionUi> page);
  void detach();
  bool attached() const;

  void call(std::string_view name, const nlohmann::json& args) override;
  void msgbox(std::string_view type, std::string_view title, std::string_view text,
              std::string_view link) override;
  // False without a page: nobody can answer the prompt.
  bool login_prompt(std::string_view error) override;

 private:
  client::SharedLoginConfig lc_;
  OptionReader option_;
  mutable std::mutex mutex_;
  std::shared_ptr<client::interfaces::SessionUi> page_;
};

// The thread of the current connection attempt. A replaced handle, and the last one when the
// session goes, is detached: an attempt's thread is never joined (it may itself hold the last
// copy of the session).
class AttemptThread {
 public:
  AttemptThread() = default;
  AttemptThread(const AttemptThread&) = delete;
  AttemptThread& operator=(const AttemptThread&) = delete;
  ~AttemptThread();

  std::mutex mutex;
  // Under `mutex`.
  bool stored() const { return thread_.has_value(); }
  void replace(std::thread thread);

 private:
  std::optional<std::thread> thread_;
};

// The printer chosen for each incoming print job.
struct PrinterJobs {
  std::shared_mutex mutex;
  std::map<std::int32_t, std::string> printers;
};

// What a session gets from the program: made once by the composition root and handed to each.
struct SessionDeps {
  const base::Clock* clock = &base::system_clock();
  // The keyboard whose current-session slot the keyboard capture sends through; null: no slot.
  keyboard::Keyboard* keyboard = nullptr;
  // Runs an attempt; empty: an attempt ends at once.
  SessionRunner runner;
  // Draws the session number; empty: random bytes.
  std::function<std::uint64_t()> random;
  // The main options (the message box's "allow-websocket"); empty: the configuration store's.
  OptionReader option;
  // The waits between the inputs that wake the peer's screen; empty: sleep_for.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Posts a JSON body to the audit service at `url`; empty: the API request that falls back to
  // the rendezvous connection, on a runtime of its own.
  std::function<base::Result<std::string>(std::string url, std::string body)> post;
  // The program's TLS memory, for that API request; null: the request remembers nothing.
  vqz_common::transport::TlsMemory* tls_memory = nullptr;

  // The process's stream threads, for that API request's tunnel; null: a tunnel that must be
  // keyed fails.
  vqz_common::transport::StreamThreads* stream_threads = nullptr;
};

class Session final : public keyboard::KeyboardSession, public PeerInfoSession {
 public:
  // The window's behaviour factory: the connection kind, forced relay and login configuration
  // from the opening arguments; the new session takes the keyboard's current-session slot.
  static Session create(std::string_view mode, std::string_view id, std::string_view password,
                        std::vector<std::string> args, std::shared_ptr<const SessionDeps> deps);

  // The client's record: password, arguments, login configuration, sender, close state,
  // permission flags, last display change, attempt record, reconnect count. Its page is `page`.
  client::Session core;
  std::shared_ptr<PageSlot> page;
  std::shared_ptr<AttemptThread> thread = std::make_shared<AttemptThread>();
  std::shared_ptr<PrinterJobs> printer_jobs = std::make_shared<PrinterJobs>();
  std::shared_ptr<client::Guarded<std::string>> note =
      std::make_shared<client::Guarded<std::string>>();
  // Kept for callers outside the window; nothing here fills it.
  std::shared_ptr<client::Guarded<std::string>> second_text =
      std::make_shared<client::Guarded<std::string>>();
  std::shared_ptr<const SessionDeps> deps = std::make_shared<SessionDeps>();

  // Into the live session loop; dropped when none runs (also before the first attempt's loop
  // has stored its sender).
  void send_data(client::SessionData item) const { core.send_data(std::move(item)); }
  void send_message(vqz::Message msg) override { core.send_message(std::move(msg)); }

  // Starts a connection attempt unless one is still connecting; a running loop is closed first.
  // `force_relay` makes this and every later attempt relayed.
  void reconnect(bool force_relay) const;
  // The window closes: the sender is taken out, the loop told to close, the sender dropped.
  void close() const;

  // Keyboard mode and input.
  bool is_keyboard_mode_supported(std::string_view mode) const;
  std::string get_keyboard_mode() const;
  void save_keyboard_mode(std::string_view mode) const;
  // Flags in the page's order: alt, control, shift, command.
  void send_mouse(std::int32_t mask, std::int32_t x, std::int32_t y, bool alt, bool ctrl,
                  bool shift, bool command) const;
  // A finished key event (keyboard capture, "lock_screen", "ctrl_alt_del").
  void send_key_event(const vqz::KeyEvent& event) override;
  std::string keyboard_mode() override { return get_keyboard_mode(); }
  std::string peer_platform() override;

  // Per-peer view settings.
  bool get_toggle_option(std::string_view name) const;
  void toggle_option(std::string_view name) const;
  std::string get_view_style() const;
  void save_view_style(std::string_view style) const;
  std::string get_image_quality() const;
  void save_image_quality(std::string_view name) const { core.save_image_quality(name); }
  std::vector<std::int32_t> get_custom_image_quality() const;
  void save_custom_image_quality(std::int32_t quality) const {
    core.save_custom_image_quality(quality);
  }
  void save_size(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) const;
  void add_port_forward(std::int32_t local_port, std::string_view remote_host,
                        std::int32_t remote_port) const;
  // The folder remembered for the peer's user name; empty when none.
  std::string remembered_remote_dir() const;

  // Queries.
  std::string get_platform(bool is_remote) const;
  std::string get_path_sep(bool is_remote) const;
  bool get_remember() const;
  bool is_recording() const;
  bool is_file_transfer() const { return core.is_file_transfer(); }
  bool is_screenshot_supported() const;
  bool is_privacy_mode_supported() const;
  const std::vector<std::string>& get_args() const { return core.args; }

  // What the peer-information handling asks of the session.
  void call(std::string_view name, const nlohmann::json& args) override { page->call(name, args); }
  void msgbox(std::string_view type, std::string_view title, std::string_view text,
              std::string_view link) override {
    page->msgbox(type, title, text, link);
  }
  void set_display(const vqz::DisplayInfo& display) override;
  void update_pi(const vqz::PeerInfo& info) override;
  void set_last_display_change(const client::LastDisplayChange& change) override;
  void clear_note() override;
  // Starts a thread that types the password on the peer (after waking its screen when
  // `activate` is set).
  void input_os_password(std::string password, bool activate) override;
  // Wakes the peer's screen ending with a left click, as before a password.
  void send_activation_input() override { wake_screen(true); }
  // The peer's desktop session by its number as decimal text; an invalid text is logged.
  void select_windows_session(std::string sid) override;

  // The audit note upload ({"id", "session_id", "note"} to `url`); blocks, so the page's handler
  // runs it on a thread of its own. A failed post is logged.
  void upload_note(std::string url, std::string_view note) const;

 private:
  bool swap_keys() const;
  void wait(std::chrono::milliseconds ms) const;
  // Mouse input that wakes the peer's screen: a left click when a password follows, else a right
  // click.
  void wake_screen(bool password_follows) const;
};

// The protocol window's switch: the local option "internal-protocol-follow-actions" is "Y" when
// on and removed when off.
void set_protocol_follow_actions(bool on);

// This computer's platform name as the page shows it.
inline constexpr std::string_view kLocalPlatform = "Linux";

// `chr` of a key event for the peer `platform` with Control and Meta exchanged: read as that
// platform's code (Windows scan code, macOS key code, otherwise an X key code), either Control
// becomes the left Meta and either Meta the left Control; 0 when the key has no code there.
std::uint32_t swap_control_meta_code(std::string_view platform, std::uint32_t code);

}  // namespace libquorvane::ui_session_interface
