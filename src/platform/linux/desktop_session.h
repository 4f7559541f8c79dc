#pragma once

// The root service's picture of the desktop session that owns the local screen: refreshed on
// every turn of the service's watch loop, read when the per-user server is started inside it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/platform/linux/command_runner.h"
#include "libs/base/platform/linux/display_server.h"

namespace libquorvane::platform::linux {

struct DesktopSession {
  std::string sid;       // login session id; empty while no graphical session is active
  std::string username;  // the session's user
  std::string uid;       // that user's id, as text
  std::string protocol;  // display-server kind: "x11", "wayland" or what loginctl names
  std::string display;   // DISPLAY, such as ":0"
  std::string xauth;     // XAUTHORITY
  std::string home;      // the user's home folder
  std::string dbus_session_bus_address;  // DBUS_SESSION_BUS_ADDRESS (Wayland sessions)
  std::string wayland_display;           // WAYLAND_DISPLAY (Wayland sessions)

  // The display manager's own login screen rather than a user's desktop.
  bool is_greeter() const { return username == "gdm" || username == "sddm"; }
};

// A search for values that appear only once a session has started asks this often, pausing this
// long after each try that found nothing.
inline constexpr int kSessionSearchAttempts = 10;
inline constexpr std::chrono::milliseconds kSessionSearchPause{300};

// What a refresh reads of the machine. Every member has the real machine's answer; tests hand
// in a scripted runner, a proc tree and a file tree under a temporary folder, and a sleeper
// that only counts.
struct DesktopMachine {
  // loginctl, and the programs run by argv ("w", "ls"); outlives this.
  base::platform::linux::CommandRunner* runner = &base::platform::linux::system_command_runner();
  // The folder laid out as /proc.
  std::filesystem::path proc = "/proc";
  // Where the absolute paths that are probed (X authority files, home folders) are looked up:
  // `root`/path. The paths stored in the record stay as the session names them.
  std::filesystem::path root = "/";
  // The home folder of a user in the user database; none when the database has no entry.
  std::function<std::optional<std::string>(std::string_view user)> home_of;
  // The system's host name; none when it cannot be read.
  std::function<std::optional<std::string>()> host_name;
  std::function<void(std::chrono::milliseconds)> sleep;
  // The application name, as the processes of its tray carry it on their command line.
  std::function<std::string()> app_name;
};

// The machine's own answers in each member left empty.
DesktopMachine system_desktop_machine(DesktopMachine machine = {});

// Refreshes `session`: a session still active on seat0 keeps its record (a Wayland one reads its
// variables again); otherwise the session is chosen afresh and its values searched. A chosen
// session whose type loginctl leaves unanswered, or a session list it leaves unanswered, changes
// nothing: the next refresh asks again.
void find_active_desktop_session(DesktopSession& session,
                                 base::platform::linux::LoginSessions& sessions,
                                 const DesktopMachine& machine);
// The same with the machine's own commands and files.
void find_active_desktop_session(DesktopSession& session);

// Wayland values from the user's desktop portal process.
void fill_wayland_env_from_portal(DesktopSession& session, const DesktopMachine& machine);
// Wayland values from the user's session processes while Xwayland runs: the first complete set,
// else the best partial one.
void fill_wayland_env_from_processes(DesktopSession& session, const DesktopMachine& machine);

// The display of the first line of `w <user>` whose third column starts with ":".
std::optional<std::string> display_from_w_output(std::string_view text);
// The display of the X socket listing `ls -l /tmp/.X11-unix/` gives: the first socket of `user`,
// else the last socket listed; none when no line names a socket.
std::optional<std::string> display_from_x11_socket_listing(std::string_view text,
                                                           std::string_view user);

}  // namespace libquorvane::platform::linux
