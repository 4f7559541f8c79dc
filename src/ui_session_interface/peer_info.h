#pragma once

// The peer's information, received once the login succeeded, turned into the state of the session
// window: permissions an old peer cannot honour, the first display, the initial resolution, the
// automatic OS login, the peer record, the page's peer information, the keyboard grab and the
// choice of the peer's desktop session.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/clock.h"
#include "libs/vqz_common/config/peer_config.h"
#include "proto/message.pb.h"
#include "src/client/login_config.h"
#include "src/client/session.h"

namespace libquorvane::ui_session_interface {

// What the handling asks of the session object and, through it, of the page. Called from the
// session loop's task, and `send_activation_input` and `send_message` also from the OS-login
// thread.
class PeerInfoSession {
 public:
  virtual ~PeerInfoSession() = default;
  // The page function `name` with its arguments (a JSON array); nothing without a page.
  virtual void call(std::string_view name, const nlohmann::json& args) = 0;
  // A message box of four texts, through the retry classification.
  virtual void msgbox(std::string_view type, std::string_view title, std::string_view text,
                      std::string_view link) = 0;
  // "setDisplay" for one display of the peer.
  virtual void set_display(const vqz::DisplayInfo& display) = 0;
  // "updatePi" with the page's map of the peer's information.
  virtual void update_pi(const vqz::PeerInfo& info) = 0;
  // Into the live session loop as a message for the peer (dropped when none runs).
  virtual void send_message(vqz::Message msg) = 0;
  // The resolution change this side last asked the peer for.
  virtual void set_last_display_change(const client::LastDisplayChange& change) = 0;
  // Empties the second text slot, then the note.
  virtual void clear_note() = 0;
  // Types `password` on the peer, after the waking input when `activate` is set.
  virtual void input_os_password(std::string password, bool activate) = 0;
  // The mouse input that wakes the peer's screen before a login.
  virtual void send_activation_input() = 0;
  // Selects the peer's desktop session again (its number as decimal text).
  virtual void select_windows_session(std::string sid) = 0;
};

// The keyboard grab of the controlling side is started at most once per process, whichever
// session asks first: the composition root makes one of these and hands it to every session.
// `start` reports its own failure (the keyboard's log); the session goes on without a grab.
class KeyboardGrabOnce {
 public:
  explicit KeyboardGrabOnce(std::function<void()> start) : start_(std::move(start)) {}
  void start();
  bool started() const;

 private:
  mutable std::mutex mutex_;
  bool started_ = false;
  std::function<void()> start_;
};

struct PeerInfoDeps {
  std::shared_ptr<client::LoginConfigCell> lc;
  // Kept alive by the OS-login thread while it runs.
  std::shared_ptr<PeerInfoSession> session;
  KeyboardGrabOnce* keyboard_grab = nullptr;
  const base::Clock* clock = &base::system_clock();
  // Runs the body on a new thread of the platform's default stack size; empty: a detached
  // std::thread.
  std::function<void(std::function<void()>)> start_thread;
  // Waits on the OS-login thread; empty: std::this_thread::sleep_for.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// How long the OS-login thread lets the woken screen settle before it logs in.
inline constexpr std::chrono::milliseconds kOsLoginDelay{1200};

// The stored custom resolution (width, height) of `display`; none when there is none.
std::optional<vqz_common::config::Resolution> custom_resolution_lookup(
    const vqz_common::config::PeerConfig& config, std::int32_t display);

// Once per `PeerInfo` of an attempt, on the session loop's task. The login configuration's lock is
// taken for each read or write alone and never across a page call or a send.
void session_handle_peer_info(const PeerInfoDeps& deps, vqz::PeerInfo info);

}  // namespace libquorvane::ui_session_interface
