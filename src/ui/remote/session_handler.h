#pragma once

// The session window's handler: the behaviour "native-remote" of the page "remote.html". It owns
// the window's session, keeps the page element and the video destination the page binds, and
// answers every method the page calls by name with the dispatcher's calling convention. Binding
// the video element starts the first connection attempt; the page going away closes the session
// loop.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "src/ui/handler.h"
#include "src/ui/window_start.h"
#include "src/ui_session_interface/session.h"
#include "src/ui_session_interface/session_control.h"
#include "src/ui_session_interface/session_runner.h"

namespace libquorvane::ui::remote {

// What a session window's handler takes from the program: the composition root builds one and
// hands it to every session window of the process. An empty member falls back to the
// configuration store or the system, as its comment says.
struct SessionHandlerDeps {
  std::shared_ptr<const ui_session_interface::SessionDeps> session;
  // The runner of the window's attempts, given the window's page as the video they draw on;
  // empty: `session`'s own runner.
  std::function<ui_session_interface::SessionRunner(
      std::shared_ptr<ui_session_interface::SessionWindow> window)>
      runner;
  ui_session_interface::ControlDeps control;
  // The process's next file-transfer job number, shared by all session windows; starts at 1.
  std::shared_ptr<std::atomic<std::int32_t>> next_job_id =
      std::make_shared<std::atomic<std::int32_t>>(1);
  // Starts another process of the program with these arguments; empty: this executable.
  std::function<base::Result<void>(const std::vector<std::string>& args)> spawn;
  // Starts a program that is no child of the window (the browser for a box's link); empty: the
  // program is spawned and reaped when it ends.
  std::function<base::Result<void>(const std::vector<std::string>& args)> start_detached;
  // The page's translation of a key; empty: the key itself.
  std::function<std::string(std::string_view key)> translate;
  // The main window's normalising read of a local option; empty: the stored local option.
  std::function<std::string(std::string_view key)> local_option;
  // An option of the layered configuration ("api-server", ...); empty: the configuration store.
  std::function<std::string(std::string_view key)> option;
  // The embedded texts by name ("chatbox.html", "common.css", "common.tis").
  std::function<std::optional<std::string>(std::string_view name)> embedded;
  // The file browser's icons folder; empty: "icons" in the configuration folder.
  std::filesystem::path icons_dir;
  // An environment variable; empty: the process environment.
  std::function<std::optional<std::string>(const char* name)> env;
  // This device's identifier for a trusted device; empty: SHA-256 over the stored key pair.
  std::function<std::vector<std::uint8_t>()> device_id;
};

// The program icon as a PNG data URL.
extern const std::string_view kIconDataUrl;

// The character a key of the page gives: the key-name table's character (a control key gives
// ""), else the unshifted US-keyboard character of `code`; lock and modifier key codes, and
// codes of no such character, give "" (the latter logged as "Unknown key code {}").
std::string get_char(std::string_view name, std::int32_t code);

// The mask "send_mouse" sends: the right and left button bits exchanged when exactly one is set
// and `swap` is on.
std::int32_t swap_mouse_buttons(std::int32_t mask, bool swap);

// The icons folder's entry for a file type: 2 "dir_link" (a link to the folder), 4 "file.<ext>"
// or "file" for an empty or unsafe `ext` (one holding "/" or NUL, or "." or ".."), 5 "file_link"
// (a link to "file"), any other type the folder itself; the entry is made when missing (failures
// logged) and its path is returned all the same.
std::string icon_path(const std::filesystem::path& icons_dir, std::int32_t file_type,
                      std::string_view ext);

// The session window's handler for one window's opening record.
std::unique_ptr<Handler> make_session_handler(const qv_engine_api* api, const SessionRecord& record,
                                              SessionHandlerDeps deps);

}  // namespace libquorvane::ui::remote
