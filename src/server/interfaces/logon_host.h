#pragma once

// What the logon of a connection asks of this host: who is logged in at the desktop, which
// display server runs, the host name, the encoder's abilities and negotiation, the video quality
// controller, the display and camera lists, the wallpaper, and the agent tables with the
// activity log.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "proto/message.pb.h"
#include "src/ipc/ipc_auth.h"

namespace libquorvane::server::interfaces {

// One display of the capture's list, with whether the desktop calls it the primary one.
struct DisplayEntry {
  vqz::DisplayInfo info;
  bool primary = false;
};

// What an agent's logon writes to the agent tables and the activity log, in one call.
struct AgentLogon {
  std::int32_t conn_id = 0;
  // Already cleaned of control characters and cut to length; an empty label adds no table
  // entries, but the activity-log entry is still written.
  std::string label;
  std::string title;
  // "Dateiübertragung", "Terminal" or "Desktop".
  std::string category;
  // "{name} ({id})" of the peer.
  std::string text;
  std::chrono::system_clock::time_point at{};
};

// Where an agent's logon is recorded, in one call: its name for the connection, its title and
// the session record of the activity log.
class AgentLogonRecord {
 public:
  virtual ~AgentLogonRecord() = default;
  virtual void record_agent_logon(const AgentLogon& logon) = 0;
};

class LogonHost {
 public:
  virtual ~LogonHost() = default;

  // ---- the desktop
  // The active desktop user's name ("" when none).
  virtual std::string active_username() = 0;
  // The server runs under an account whose login shell is a no-login shell.
  virtual bool is_nologin_shell_user() = 0;
  // "x11", "wayland", or what else the desktop runs (a text console: "tty").
  virtual std::string display_server() = 0;
  // The active session belongs to a greeter user ("gdm", "sddm") and runs on Wayland.
  virtual bool is_login_screen_wayland() = 0;
  // The system host name; none when it cannot be read.
  virtual std::optional<std::string> host_name() = 0;

  // ---- video
  virtual vqz::SupportedEncoding supported_encoding() = 0;
  // Tells the encoder negotiation about a connection: the peer's decodings ("Update"), or none
  // ("NewOnlyVP9").
  virtual void encoder_update_format(std::int32_t conn_id,
                                     std::optional<vqz::SupportedDecoding> decoding) = 0;
  // Registers a connection with the video quality controller.
  virtual void register_video_quality(std::int32_t conn_id, bool adaptive_bitrate) = 0;

  // ---- displays and cameras
  // Sets the capture of a desktop that is not X11 up for the new session (its screen cast and the
  // virtual mouse's range), before its display list is read; its error text is the peer's
  // answer. Nothing to do on X11.
  virtual boost::asio::awaitable<base::Result<void>> capture_session_setup() {
    co_return base::Result<void>{};
  }
  // The display list of the desktop; its error text is the peer's answer.
  virtual base::Result<std::vector<DisplayEntry>> display_list() = 0;
  // Hands the capture the list a logon obtained; the displays to announce.
  virtual std::vector<vqz::DisplayInfo> display_list_update(std::vector<DisplayEntry> list) = 0;
  // The resolutions of a display by its name; none when they cannot be read.
  virtual std::optional<std::vector<vqz::Resolution>> resolutions(std::string_view name) = 0;
  // The camera list (refreshed) and the resolution of the first camera.
  virtual std::vector<vqz::DisplayInfo> cameras() = 0;
  virtual std::optional<vqz::Resolution> camera_resolution(std::size_t index) = 0;
  // The notice a Wayland desktop shows until the screen to share is chosen; none otherwise.
  virtual std::optional<vqz::MessageBox> wayland_screen_notice() = 0;

  // ---- the rest
  // Replaces the wallpaper by a solid colour once per process while sessions run (the option
  // "allow-remove-wallpaper" is checked by the caller).
  virtual void remove_wallpaper() = 0;
  // The agent tables and the activity log's session record.
  virtual void record_agent_logon(const AgentLogon& logon) = 0;
};

// The peers' display names by connection (names of past connections stay): the connection reads
// them for its terminals, the activity log for its entries. Copies share one registry (the
// program builds one per process).
class AgentActivity {
 public:
  // The name registered for a connection ("" when none).
  std::string peer_name(std::int32_t conn_id) const;
  // The same, shared with the registry (none when nothing is registered): a writer on the input
  // path takes it without copying the text.
  std::shared_ptr<const std::string> shared_peer_name(std::int32_t conn_id) const;
  // The same without touching its reference count: valid until this thread's next lookup.
  const std::shared_ptr<const std::string>& recent_peer_name(std::int32_t conn_id) const;
  void register_peer_name(std::int32_t conn_id, std::string name);
  // Changes with every registration here (never back to an earlier value): a writer that saw
  // the same value last time has the same names. Lives as long as a copy of the registry.
  const std::atomic<std::uint64_t>& generation() const;

 private:
  struct State;
  std::shared_ptr<State> state_ = make_state();
  static std::shared_ptr<State> make_state();
};

// The program's host: the desktop facts of the platform, and for the capture and video parts
// not built yet their "not built" answers (a display list error, no cameras, no encodings).
class ProgramLogonHost final : public LogonHost {
 public:
  // The active user and the login screen are those `desktop` names; it outlives this. Agents'
  // logons go to `record`; without one only their names are registered (the activity log's
  // absence is logged once).
  ProgramLogonHost(AgentActivity activity, ipc::DesktopSessionSource& desktop,
                   std::shared_ptr<AgentLogonRecord> record = nullptr)
      : activity_(std::move(activity)), desktop_(desktop), record_(std::move(record)) {}

  std::string active_username() override;
  bool is_nologin_shell_user() override;
  std::string display_server() override;
  bool is_login_screen_wayland() override;
  std::optional<std::string> host_name() override;
  vqz::SupportedEncoding supported_encoding() override;
  void encoder_update_format(std::int32_t conn_id,
                             std::optional<vqz::SupportedDecoding> decoding) override;
  void register_video_quality(std::int32_t conn_id, bool adaptive_bitrate) override;
  base::Result<std::vector<DisplayEntry>> display_list() override;
  std::vector<vqz::DisplayInfo> display_list_update(std::vector<DisplayEntry> list) override;
  std::optional<std::vector<vqz::Resolution>> resolutions(std::string_view name) override;
  std::vector<vqz::DisplayInfo> cameras() override;
  std::optional<vqz::Resolution> camera_resolution(std::size_t index) override;
  std::optional<vqz::MessageBox> wayland_screen_notice() override;
  void remove_wallpaper() override;
  void record_agent_logon(const AgentLogon& logon) override;

 private:
  AgentActivity activity_;
  ipc::DesktopSessionSource& desktop_;
  std::shared_ptr<AgentLogonRecord> record_;
};

// The error text the program's display list gives while capture is not built.
inline constexpr std::string_view kDisplayListNotBuilt =
    "the display list is not built in this program yet";

}  // namespace libquorvane::server::interfaces
