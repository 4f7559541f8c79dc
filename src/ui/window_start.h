#pragma once

// The window start: one top-level window, the page and handler the first argument picks, the GTK
// main loop until the window closes.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/ui/engine/engine_api.h"
#include "src/ui/handler.h"

namespace libquorvane::ui {

inline constexpr uint32_t kWindowFlags =
    QV_WINDOW_TITLEBAR | QV_WINDOW_RESIZEABLE | QV_WINDOW_CONTROLS | QV_WINDOW_MAIN;  // 0x96
inline constexpr intptr_t kAllRuntimeFeatures = 15;

// The page with the shared style sheet and script library put in place of their markers, each
// occurrence, left to right; invalid UTF-8 in any of the three is replaced.
std::string compose_page_html(std::string_view page, std::string_view common_css,
                              std::string_view common_tis);

// Answers the text of a page part by file name ("common.css", "index_settings.tis", ...), or
// nothing for a name it does not hold.
using PagePartLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The page with each part it names put in place of its marker (`@import url(NAME.css);`,
// `include "NAME.tis";`), every occurrence, left to right; then `compose_page_html` with the
// shared style sheet and library `part` holds. Markers of parts `part` does not hold stay as
// written, and a page part's own markers are not expanded (no part can include itself), except
// the shared two's. Invalid UTF-8 in the page or a part is replaced.
std::string compose_page_parts(std::string_view page, const PagePartLookup& part);

// The file stem "--play" takes as the peer: the last component up to its last dot; a component
// whose only dot leads gives itself, one that is no name ("..", a trailing "/") the empty text.
std::string play_file_stem(std::string_view path);

// What a session window's handler is made from.
struct SessionRecord {
  std::string command;
  std::string peer_id;
  std::string password;
  std::vector<std::string> rest;
  bool operator==(const SessionRecord&) const = default;
};
SessionRecord session_record(const std::vector<std::string>& args);

// What the engine asks of the program for one window while its page lives: the behaviours its
// elements name, each made by its factory, and the window's resource archive, bytes by path under
// the page's origin ("parts/x.css"). The program's windows have no archive: their composed pages
// carry their shared texts inline.
struct WindowResources {
  std::vector<std::pair<std::string, std::function<std::unique_ptr<Handler>()>>> behaviors;
  std::function<std::optional<std::string>(std::string_view path)> archive;
};

// Installs the program's host on `window` in place of the one it had: behaviours by exact name
// (the first entry of that name); an application URL the page loads from the archive, when the
// window has one ("[sciter] error: can't load PATH" on standard error when it does not hold it),
// else as the engine loads it; a failed renderer logged as an error.
void new_engine_host_handler(const qv_engine_api* api, qv_window* window,
                             std::shared_ptr<WindowResources> resources);

// The program's parts of each window; one left empty is not offered to the page.
struct WindowRoles {
  // The embedded texts by name ("index.html", "common.css", ...).
  std::function<std::optional<std::string>(std::string_view name)> embedded;
  std::function<std::unique_ptr<Handler>()> main_window_handler;
  std::function<std::unique_ptr<Handler>()> connection_manager_handler;
  std::function<std::unique_ptr<Handler>(const SessionRecord&)> session_handler;
  // The main window's own threads (child reaper, update check, audio endpoint), before it loads.
  std::function<void()> main_window_threads;
  // The connection manager's hide flag; answers whether the window stays hidden.
  std::function<bool()> hide_connection_manager;
};

// The engine's console lines as the program writes them: "SEVERITY:SUBSYSTEM: message".
void write_engine_debug(int severity, const char* subsystem, const char* message);

// Runs the window `args` ask for on `api` (the loaded engine, already initialised) and returns
// the exit status once its main loop ends: 0, or 1 when no window could be made.
int window_start(const qv_engine_api* api, std::vector<std::string> args, const WindowRoles& roles);

}  // namespace libquorvane::ui
