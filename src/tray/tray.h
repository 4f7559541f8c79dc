#pragma once

// The tray icon: the program's mark in the desktop's status area with a menu of "Open" (a new
// main window) and "Stop service" (the system service removed). The process has no window, no
// IPC and no state beyond the icon and the menu; it runs until killed or until the stop entry
// ends it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "libs/base/image/png.h"
#include "libs/base/result.h"

namespace libquorvane::tray {

// The built-in settings the tray reads at start; a setting counts only when it is exactly "Y".
struct TraySettings {
  bool hide_tray = false;
  bool hide_stop_service = false;
  static TraySettings read(const std::function<std::string(std::string_view)>& builtin_setting);
};

// What the loop answers after each event: sleep until a deadline, or end the process.
using LoopAnswer = std::variant<std::chrono::steady_clock::time_point, int>;

// The tray-icon and menu layer. Everything runs on the one thread that runs its loop.
class TrayLayer {
 public:
  virtual ~TrayLayer() = default;
  // A new menu entry showing `text`; the answer is the identifier its events carry. Entries
  // appear in the menu in the order they are appended.
  virtual std::string create_entry(std::string text) = 0;
  virtual void append_entry(const std::string& id) = 0;
  // The icon shown, from 8-bit RGBA rows; an error when the pixels do not fit the size.
  virtual base::Result<void> set_icon(const base::image::RgbaImage& icon) = 0;
  // Readies the loop, which needs the desktop's display; without one the process ends with
  // the windowing layer's error. Called before the first entry is made.
  virtual void open_loop() = 0;
  // The icon with the menu put into the status area.
  virtual base::Result<void> create_tray_icon() = 0;
  // The oldest pending menu event (the chosen entry's identifier), without waiting.
  virtual std::optional<std::string> take_menu_event() = 0;
  // Whether a click on the icon itself was pending (taken), without waiting.
  virtual bool take_icon_event() = 0;
  // Runs the loop: `handler` is called on the loop's start (`first` true), on every event and
  // at the deadline it answered; its exit code ends the loop, which returns it.
  virtual int run(const std::function<LoopAnswer(bool first)>& handler) = 0;
};

// What the tray asks of the rest of the program.
class TrayActions {
 public:
  virtual ~TrayActions() = default;
  // A new process of the program without arguments (the main window); its failure is ignored.
  virtual void open_main_window() = 0;
  // Removes the system service without opening a new window. False when nothing could be done
  // (no service manager): the tray then ends. True when the removal was tried and failed (it
  // ends the process itself when it succeeds).
  virtual bool stop_service() = 0;
};

// What the tray's loop holds and does for every event it is called with.
class TrayLoop {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  TrayLoop(TrayLayer& layer, TrayActions& actions, Clock now, std::string open_id,
           std::optional<std::string> stop_id);
  LoopAnswer on_event(bool first);
  bool has_icon() const { return has_icon_; }

 private:
  TrayLayer& layer_;
  TrayActions& actions_;
  Clock now_;
  std::string open_id_;
  std::optional<std::string> stop_id_;
  bool has_icon_ = false;
};

struct TrayStart {
  TraySettings settings;
  // The program's mark as a PNG file (any depth; shown as 8-bit RGBA).
  std::span<const std::uint8_t> icon_png;
  std::function<std::string(std::string_view)> translate;
  TrayLoop::Clock now;
};

// The tray's start and loop. Returns 0 at once with "hide-tray" set or when the icon cannot
// be made (noted at debug level); otherwise the exit code the loop ended with.
int start_tray(const TrayStart& start, TrayLayer& layer, TrayActions& actions);

}  // namespace libquorvane::tray
