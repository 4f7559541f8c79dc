#pragma once

// What the main window asks about the desktop it runs on (whether the wallpaper can be taken away
// during sessions, whether the login screen runs Wayland, which display-server error to show),
// the wallpaper remover that sessions use, and the display of the first Xwayland server.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/platform/linux/display_server.h"
#include "libs/base/result.h"

namespace libquorvane::platform::linux {

// ---- the wallpaper

// The desktop's wallpaper setting and its dark variant.
class WallpaperSettings {
 public:
  virtual ~WallpaperSettings() = default;
  virtual base::Result<std::string> wallpaper() = 0;
  virtual base::Result<void> set_wallpaper(const std::string& uri) = 0;
  // None when the desktop has no dark variant.
  virtual base::Result<std::optional<std::string>> dark_wallpaper() = 0;
  virtual base::Result<void> set_dark_wallpaper(const std::string& uri) = 0;
};

// GSettings' org.gnome.desktop.background ("picture-uri", "picture-uri-dark"), which the GNOME,
// Unity and Pantheon desktops read. A system without that schema fails every call.
WallpaperSettings& desktop_wallpaper_settings();

// The desktops whose wallpaper the session code knows how to take away: one whose name contains
// "GNOME", or exactly "XFCE", "Pantheon" or "Unity".
bool wallpaper_desktop_qualifies(std::string_view current_desktop);
// XDG_CURRENT_DESKTOP qualifies and the wallpaper can be read.
bool support_remove_wallpaper();
bool support_remove_wallpaper(std::optional<std::string> current_desktop,
                              WallpaperSettings& settings);

// What a session that took the wallpaper away keeps; destroying it puts the pictures back
// (failures are logged at debug level).
class SavedWallpaper {
 public:
  SavedWallpaper(WallpaperSettings& settings, std::string wallpaper,
                 std::optional<std::string> dark_wallpaper);
  ~SavedWallpaper();
  SavedWallpaper(const SavedWallpaper&) = delete;
  SavedWallpaper& operator=(const SavedWallpaper&) = delete;
  const std::string& wallpaper() const { return wallpaper_; }
  const std::optional<std::string>& dark_wallpaper() const { return dark_wallpaper_; }

 private:
  WallpaperSettings& settings_;
  std::string wallpaper_;
  std::optional<std::string> dark_wallpaper_;
};

// Takes the wallpaper (and its dark variant) away, leaving the desktop's plain colour, and
// returns what was there; nothing is changed when the wallpaper cannot be read.
base::Result<std::unique_ptr<SavedWallpaper>> remove_wallpaper(WallpaperSettings& settings);

// The process's one removed wallpaper while sessions run: taken away at the first session's
// logon, put back when the last one has gone.
class WallpaperHolder {
 public:
  explicit WallpaperHolder(WallpaperSettings& settings) : settings_(settings) {}
  // Removes the wallpaper unless it is already held; a failure is logged at debug level.
  void remove();
  // Puts the held wallpaper back (nothing when none is held).
  void clear();
  bool holds() const;

 private:
  WallpaperSettings& settings_;
  mutable std::mutex mutex_;
  std::unique_ptr<SavedWallpaper> saved_;
};
WallpaperHolder& program_wallpaper_holder();

// ---- the login screen

inline const std::vector<std::filesystem::path> kGdmConfigFiles = {"/etc/gdm3/custom.conf",
                                                                   "/etc/gdm/custom.conf"};
// A GDM configuration offers Wayland logins: its "WaylandEnable=false" line is commented out, or
// a "WaylandEnable=true" line is there.
bool gdm_config_enables_wayland(std::string_view text);
// The first of `files` that can be read decides; none readable: false.
bool is_login_wayland(const std::vector<std::filesystem::path>& files = kGdmConfigFiles);

// ---- the start-up error

// The error the vendor relay code last stored; "" clears it.
void set_stored_error(std::string text);
// The stored error first; else "" for an "x11" or "wayland" display server, and for any other
// the translated "Unsupported display server" text naming it.
std::string get_error(const std::function<std::string()>& display_server,
                      const std::function<std::string(const std::string&)>& translate);

// ---- Xwayland

// The display (":N") of the first Xwayland server "pgrep -a Xwayland" lists; none when there is
// none or it was started without one.
base::Result<std::optional<std::string>> get_xwayland_display(
    base::platform::linux::LoginSessions& shell);

}  // namespace libquorvane::platform::linux
