#pragma once

// Test support for the role's dialogs: a private X display with a window manager (openbox, so
// that windows take the focus xdotool gives them) and a user's hands through xdotool.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "tests/support/child_process.h"
#include "tests/support/dbus_session.h"
#include "tests/support/xvfb.h"

namespace libquorvane::platform::gtk_sudo {

// Why the dialog tests cannot run here (a missing openbox or xdotool), or nothing.
std::optional<std::string> dialog_desktop_missing();

class DialogDesktop;

// The one desktop of a test program, started on the first call and kept until the program ends;
// null when the tests cannot run here (`why` says why: a missing tool, see
// dialog_desktop_missing, or a failed start).
DialogDesktop* shared_dialog_desktop(std::string& why);

// Xvfb with openbox on it, and a session bus: without one, GLib would start a bus of its own
// for the X display (dbus-launch --autolaunch) and a GTK application could hang in it.
class DialogDesktop {
 public:
  static base::Result<std::unique_ptr<DialogDesktop>> start();
  ~DialogDesktop();

  // DISPLAY, XAUTHORITY and DBUS_SESSION_BUS_ADDRESS for a client.
  std::map<std::string, std::string> env() const;

  // The X window of a mapped top-level titled exactly `title`, waiting up to `wait`.
  base::Result<std::string> find_window(const std::string& title,
                                        std::chrono::milliseconds wait = std::chrono::seconds(30));
  // Whether a window titled `title` is mapped now.
  bool window_shown(const std::string& title);
  // Gives `window` the focus and types `text` into it; the text travels on xdotool's standard
  // input, never its command line.
  base::Result<void> type(const std::string& window, const std::string& text);
  // Presses a key ("Return", "Tab") in `window`.
  base::Result<void> key(const std::string& window, const std::string& key_name);
  // Clicks at (x, y) of `window`.
  base::Result<void> click(const std::string& window, int x, int y);
  // Asks the window manager to close `window` (the title bar's close button).
  base::Result<void> close(const std::string& window);
  // Destroys `window` behind its program's back (XDestroyWindow).
  base::Result<void> destroy(const std::string& window);

 private:
  DialogDesktop() = default;
  base::Result<std::string> xdotool(const std::vector<std::string>& args,
                                    const std::optional<std::string>& input = std::nullopt);

  std::unique_ptr<test_support::Xvfb> xvfb_;
  std::unique_ptr<test_support::DbusSession> bus_;
  test_support::ChildProcess openbox_;
};

// In a GTK process: every 100 ms writes what the mapped top-level windows show to `path`
// (replacing the file), one line per mapped widget: its name (the type name when it has none),
// its centre in its window's coordinates and its text (a label's markup, a button's label, an
// entry's placeholder: never an entry's text) and a label's text without markup (an entry's
// length), separated by tabs. So a test can click a widget
// of another process by name and read what it shows.
void publish_widgets(const std::filesystem::path& path);

struct ShownWidget {
  std::string name;
  int x = 0;
  int y = 0;
  std::string text;        // a label's markup
  std::string plain_text;  // a label's text as shown; the number of characters in an entry
};
// The widgets publish_widgets last wrote; empty when none are shown.
std::vector<ShownWidget> read_widgets(const std::filesystem::path& path);
// The widget `name` once it is shown in one place (seen there twice), waiting up to `wait`.
std::optional<ShownWidget> wait_for_widget(
    const std::filesystem::path& path, const std::string& name,
    std::chrono::milliseconds wait = std::chrono::seconds(30));

}  // namespace libquorvane::platform::gtk_sudo
