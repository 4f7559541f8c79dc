#include "src/platform/linux/desktop_session.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "libs/base/atomic_file.h"
#include "libs/base/platform/proc_snapshot.h"
#include "libs/base/platform/user_database.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/log/log.h"
#include "src/platform/linux/process_env.h"

namespace libquorvane::platform::linux {
namespace {

namespace fs = std::filesystem;
namespace bpl = base::platform::linux;

constexpr const char* kTarget = "libquorvane::platform::linux::desktop";

// The processes a session starts early, whose environment holds its DISPLAY.
constexpr std::array<const char*, 6> kDisplayNames = {"Xwayland",   "ibus-daemon", "goa-daemon",
                                                      "kded[0-9]+", "xfce4-panel", "sddm-greeter"};
constexpr std::array<const char*, 5> kWaylandNames = {"xdg-desktop-portal", "Xwayland",
                                                      "ibus-daemon", "goa-daemon", "kded[0-9]+"};
constexpr const char* kTrayPattern = " +--tray";

std::vector<std::string> xauth_names(const DesktopMachine& machine) {
  std::vector<std::string> names(kDisplayNames.begin(), kDisplayNames.end());
  names.push_back(machine.app_name() + kTrayPattern);
  return names;
}

std::vector<std::string> wayland_names(const DesktopMachine& machine) {
  std::vector<std::string> names(kWaylandNames.begin(), kWaylandNames.end());
  names.push_back(machine.app_name() + kTrayPattern);
  return names;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

std::string remove_all(std::string s, std::string_view what) {
  if (what.empty()) return s;
  for (std::size_t at; (at = s.find(what)) != std::string::npos;) s.erase(at, what.size());
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string_view s) {
  const auto* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::string trim_end(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

fs::path on_disk(const DesktopMachine& machine, const std::string& path) {
  if (machine.root == "/" || path.empty() || path.front() != '/') return path;
  return machine.root / path.substr(1);
}

bool exists(const DesktopMachine& machine, const std::string& path) {
  std::error_code ec;
  return fs::exists(on_disk(machine, path), ec);
}

bool is_dir(const DesktopMachine& machine, const std::string& path) {
  std::error_code ec;
  return fs::is_directory(on_disk(machine, path), ec);
}

// The user's home folder from the user database, when it is a folder.
std::optional<std::string> existing_home(const DesktopMachine& machine, std::string_view user) {
  auto home = machine.home_of(user);
  if (!home || home->empty() || !is_dir(machine, *home)) return std::nullopt;
  return home;
}

std::string host_name_lower(const DesktopMachine& machine) {
  return lower(machine.host_name().value_or("LocalHost"));
}

// The first value `key` holds among the newest processes matching each of `names`, asked
// `kSessionSearchAttempts` times with a pause after each try that found nothing.
std::string search_process_value(const DesktopSession& session, const DesktopMachine& machine,
                                 const std::vector<std::string>& names, const std::string& key) {
  for (int attempt = 0; attempt < kSessionSearchAttempts; ++attempt) {
    for (const std::string& name : names) {
      std::string value = get_env_of_user_process(session.uid, name, {key}, machine.proc)[key];
      if (!value.empty()) return value;
    }
    machine.sleep(kSessionSearchPause);
  }
  return {};
}

// What the login manager names as the session's display, when it is a local one.
std::string display_from_login_manager(const DesktopSession& session, bpl::LoginSessions& sessions,
                                       const DesktopMachine& machine) {
  // Directly, not through Flatpak: the root service never runs inside a sandbox.
  auto done =
      machine.runner->run(sessions.loginctl_path(), {"show-session", "-p", "Display", session.sid});
  if (!done) {
    LOG_DEBUG(kTarget, "Failed to get display for session {}: {}", session.sid,
              done.error().message());
    return {};
  }
  if (done->status != 0) {
    LOG_DEBUG(kTarget, "Failed to get display for session {}: {}", session.sid,
              "exit status " + std::to_string(done->status));
    return {};
  }
  const std::string text = trim(base::utf8_lossy(done->out));
  std::string candidate = text.starts_with("Display=") ? text.substr(8) : std::string();
  candidate = remove_all(candidate, host_name_lower(machine));
  if (candidate.size() >= 2 && candidate[0] == ':' &&
      std::isdigit(static_cast<unsigned char>(candidate[1])))
    return candidate;
  return {};
}

std::string find_display(const DesktopSession& session, bpl::LoginSessions& sessions,
                         const DesktopMachine& machine) {
  const std::vector<std::string> names(kDisplayNames.begin(), kDisplayNames.end());
  std::string display = search_process_value(session, machine, names, "DISPLAY");
  if (display.empty()) display = display_from_login_manager(session, sessions, machine);
  if (display.empty()) {
    if (auto w = machine.runner->run("w", {session.username}))
      display = display_from_w_output(base::utf8_lossy(w->out)).value_or("");
  }
  if (display.empty()) {
    auto ls = machine.runner->run("ls", {"-l", "/tmp/.X11-unix/"});
    display = (ls ? display_from_x11_socket_listing(base::utf8_lossy(ls->out), session.username)
                  : std::nullopt)
                  .value_or(":0");
  }
  return remove_all(remove_all(display, host_name_lower(machine)), "localhost");
}

// The -auth file of the user's own X server, read from its command line in /proc.
std::string xauth_from_xorg(const DesktopSession& session, const DesktopMachine& machine) {
  const auto uid = parse_uid_text(session.uid);
  if (!uid) return {};
  auto processes = base::platform::process_snapshot_in(machine.proc);
  std::sort(processes.begin(), processes.end(),
            [](const auto& a, const auto& b) { return a.pid < b.pid; });
  for (const auto& process : processes) {
    if (process.uid != uid) continue;
    std::string line;
    for (const std::string& arg : process.args) line += (line.empty() ? "" : " ") + arg;
    if (line.find("Xorg") == std::string::npos || line.find("grep") != std::string::npos) continue;
    const auto auth = std::find(process.args.begin(), process.args.end(), "-auth");
    if (auth == process.args.end()) continue;
    // Only the first server that names an authority file counts.
    const std::string path =
        std::next(auth) == process.args.end() ? std::string() : base::utf8_lossy(*std::next(auth));
    if (path.starts_with('/') && exists(machine, path)) return path;
    // A relative file lies in the home folder that server was started with. An environment
    // that cannot be read (the server ended meanwhile) names none.
    std::string home;
    const auto environ = base::read_file(machine.proc / std::to_string(process.pid) / "environ");
    for (const std::string& entry :
         base::platform::split_command_line(environ ? *environ : std::string()))
      if (entry.starts_with("HOME=")) home = trim_end(base::utf8_lossy(entry.substr(5)));
    if (home.empty()) home = existing_home(machine, session.username).value_or("/home");
    if (is_dir(machine, home)) return home + "/" + path;
    return {};
  }
  return {};
}

std::string find_xauth(const DesktopSession& session, const DesktopMachine& machine) {
  std::string xauth = search_process_value(session, machine, xauth_names(machine), "XAUTHORITY");
  if (!xauth.empty()) return xauth;
  xauth = xauth_from_xorg(session, machine);
  if (!xauth.empty()) return xauth;
  if (const std::string gdm = "/run/user/" + session.uid + "/gdm/Xauthority"; exists(machine, gdm))
    return gdm;
  if (auto home = existing_home(machine, session.username)) return *home + "/.Xauthority";
  if (session.username == "root") return "/root/.Xauthority";
  if (const std::string in_home = "/home/" + session.username + "/.Xauthority";
      exists(machine, in_home))
    return in_home;
  return "/var/lib/" + session.username + "/.Xauthority";
}

void fill_wayland(DesktopSession& session, const DesktopMachine& machine) {
  if (xwayland_runs_for_uid(parse_uid_text(session.uid), machine.proc))
    fill_wayland_env_from_processes(session, machine);
  else
    fill_wayland_env_from_portal(session, machine);
}

}  // namespace

DesktopMachine system_desktop_machine(DesktopMachine machine) {
  if (!machine.home_of)
    machine.home_of = [](std::string_view user) -> std::optional<std::string> {
      auto entry = base::platform::user_by_name(user);
      if (!entry) return std::nullopt;
      return entry->home;
    };
  if (!machine.host_name)
    machine.host_name = []() -> std::optional<std::string> {
      char name[256] = {};
      if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
      return std::string(name);
    };
  if (!machine.sleep)
    machine.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!machine.app_name) machine.app_name = [] { return vqz_common::config::app_name(); };
  return machine;
}

std::optional<std::string> display_from_w_output(std::string_view text) {
  for (const std::string& line : lines_of(text)) {
    const auto tokens = bpl::split_unicode_whitespace(line);
    if (tokens.size() > 2 && tokens[2].starts_with(':')) return tokens[2];
  }
  return std::nullopt;
}

std::optional<std::string> display_from_x11_socket_listing(std::string_view text,
                                                           std::string_view user) {
  std::optional<std::string> last;
  for (const std::string& line : lines_of(text)) {
    const auto tokens = bpl::split_unicode_whitespace(line);
    if (tokens.empty() || !tokens.back().starts_with('X')) continue;
    std::string display = tokens.back();
    std::replace(display.begin(), display.end(), 'X', ':');
    if (tokens.size() > 2 && tokens[2] == user) return display;
    last = std::move(display);
  }
  return last;
}

void fill_wayland_env_from_portal(DesktopSession& session, const DesktopMachine& machine) {
  for (int attempt = 0; attempt < kSessionSearchAttempts; ++attempt) {
    auto env = get_portal_env(session.uid, machine.proc);
    session.display = env["DISPLAY"];
    session.xauth = env["XAUTHORITY"];
    session.wayland_display = env["WAYLAND_DISPLAY"];
    session.dbus_session_bus_address = env["DBUS_SESSION_BUS_ADDRESS"];
    if (!session.wayland_display.empty() && !session.dbus_session_bus_address.empty()) return;
    machine.sleep(kSessionSearchPause);
  }
}

void fill_wayland_env_from_processes(DesktopSession& session, const DesktopMachine& machine) {
  const std::vector<std::string> keys{"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY",
                                      "DBUS_SESSION_BUS_ADDRESS"};
  const auto names = wayland_names(machine);
  int best = 0;
  for (int attempt = 0; attempt < kSessionSearchAttempts; ++attempt) {
    for (const std::string& name : names) {
      auto env = get_env_of_user_process(session.uid, name, keys, machine.proc);
      const bool wayland =
          !env["WAYLAND_DISPLAY"].empty() && !env["DBUS_SESSION_BUS_ADDRESS"].empty();
      const bool complete = !env["DISPLAY"].empty() && (!env["XAUTHORITY"].empty() || wayland);
      const int score = wayland ? 2 : !env["DISPLAY"].empty() ? 1 : 0;
      if (complete || score > best) {
        session.display = env["DISPLAY"];
        session.xauth = env["XAUTHORITY"];
        session.wayland_display = env["WAYLAND_DISPLAY"];
        session.dbus_session_bus_address = env["DBUS_SESSION_BUS_ADDRESS"];
        if (complete) return;
        best = score;
      }
    }
    if (best == 2) return;
    machine.sleep(kSessionSearchPause);
  }
}

void find_active_desktop_session(DesktopSession& session, bpl::LoginSessions& sessions,
                                 const DesktopMachine& machine) {
  if (!session.sid.empty()) {
    if (auto done = sessions.run_loginctl({"show-session", session.sid})) {
      const std::string text = base::utf8_lossy(done->out);
      if (text.find("State=active") != std::string::npos &&
          text.find("Seat=seat0") != std::string::npos) {
        if (session.protocol == "wayland") {
          if (session.is_greeter())
            fill_wayland_env_from_portal(session, machine);
          else
            fill_wayland(session, machine);
        }
        return;
      }
    }
  }
  // A session list loginctl left unanswered (it could not be started, or it failed as a request
  // that timed out does) does not say that nobody is at the desktop: the record stays as it was
  // and the next pass asks again. An emptied record would have the loop kill the user's server
  // and its connections, only to start it again on the next pass.
  const auto answered = sessions.answered_seat0_session_values({0, 1, 2}, false);
  if (!answered) return;
  const auto& values = *answered;
  if (values[0].empty()) {
    session = DesktopSession{};
    return;
  }
  // A type question loginctl left unanswered (a request that timed out under load, a session
  // gone meanwhile) decides nothing: the record stays as it was and the next pass asks again.
  // Its fall-back "x11" would make a login screen on Wayland a user's X11 desktop for as long
  // as that session stays active.
  auto protocol = sessions.answered_display_server_of_session(values[0]);
  if (!protocol) return;
  // The Wayland values were read in the session recorded so far. Another session finds its own
  // or has none: an X11 session never looks, and the searches below may find nothing yet, so
  // kept values would hand its server the previous user's session bus and display.
  if (values[0] != session.sid) {
    session.wayland_display.clear();
    session.dbus_session_bus_address.clear();
  }
  session.sid = values[0];
  session.uid = values[1];
  session.username = values[2];
  session.protocol = std::move(*protocol);
  if (session.is_greeter() && session.protocol == "wayland") {
    session.display.clear();
    session.xauth.clear();
    return;
  }
  // The user database's entry, as getent would print it; none gives no home.
  session.home = machine.home_of(session.username).value_or("");
  if (session.protocol == "wayland") {
    fill_wayland(session, machine);
    return;
  }
  session.display = find_display(session, sessions, machine);
  session.xauth = find_xauth(session, machine);
}

void find_active_desktop_session(DesktopSession& session) {
  static const DesktopMachine machine = system_desktop_machine();
  static bpl::LoginSessions sessions(*machine.runner);
  find_active_desktop_session(session, sessions, machine);
}

}  // namespace libquorvane::platform::linux
