#include "src/platform/linux/desktop_checks.h"

#include <gio/gio.h>
#include <re2/re2.h>

#include <cstdlib>
#include <source_location>

#include "libs/base/atomic_file.h"
#include "libs/base/platform/linux/command_runner.h"
#include "libs/base/process.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/log/log.h"

namespace libquorvane::platform::linux {
namespace {

constexpr const char* kTarget = "libquorvane::platform::linux";
constexpr const char* kBackgroundSchema = "org.gnome.desktop.background";
constexpr const char* kPictureKey = "picture-uri";
constexpr const char* kDarkPictureKey = "picture-uri-dark";

void log_failure(const base::Error& error,
                 const std::source_location at = std::source_location::current()) {
  LOG_DEBUG(kTarget, "{}, {}:{}:{}", error.message(), at.file_name(), at.line(), at.column());
}

// A GSettings object of the background schema, or why there is none. Looking the schema up
// first matters: g_settings_new aborts the process for a schema that is not installed.
class BackgroundSettings {
 public:
  BackgroundSettings() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    schema_ = source ? g_settings_schema_source_lookup(source, kBackgroundSchema, TRUE) : nullptr;
    if (schema_) settings_ = g_settings_new_full(schema_, nullptr, nullptr);
  }
  ~BackgroundSettings() {
    if (settings_) g_object_unref(settings_);
    if (schema_) g_settings_schema_unref(schema_);
  }
  BackgroundSettings(const BackgroundSettings&) = delete;
  BackgroundSettings& operator=(const BackgroundSettings&) = delete;

  bool has_key(const char* key) const { return schema_ && g_settings_schema_has_key(schema_, key); }
  base::Result<std::string> get(const char* key) const {
    if (auto missing = check(key); !missing) return std::unexpected(missing.error());
    gchar* value = g_settings_get_string(settings_, key);
    std::string text = value ? value : "";
    g_free(value);
    return text;
  }
  base::Result<void> set(const char* key, const std::string& value) const {
    if (auto missing = check(key); !missing) return missing;
    if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr) ||
        value.find('\0') != std::string::npos)
      return base::make_error("a wallpaper path is not UTF-8", base::ErrorKind::kInvalidData);
    if (!g_settings_set_string(settings_, key, value.c_str()))
      return base::make_error(std::string("the desktop refused to set ") + key);
    // The change must reach the settings store before a session ends or the process does.
    g_settings_sync();
    return {};
  }

 private:
  base::Result<void> check(const char* key) const {
    if (!settings_)
      return base::make_error(
          std::string("the settings schema ") + kBackgroundSchema + " is not installed",
          base::ErrorKind::kNotFound);
    if (!has_key(key))
      return base::make_error(std::string(kBackgroundSchema) + " has no key " + key,
                              base::ErrorKind::kNotFound);
    return {};
  }
  GSettingsSchema* schema_ = nullptr;
  GSettings* settings_ = nullptr;
};

class GnomeWallpaperSettings final : public WallpaperSettings {
 public:
  base::Result<std::string> wallpaper() override { return BackgroundSettings().get(kPictureKey); }
  base::Result<void> set_wallpaper(const std::string& uri) override {
    return BackgroundSettings().set(kPictureKey, uri);
  }
  base::Result<std::optional<std::string>> dark_wallpaper() override {
    BackgroundSettings settings;
    if (!settings.has_key(kDarkPictureKey)) return std::optional<std::string>();
    auto value = settings.get(kDarkPictureKey);
    if (!value) return std::unexpected(value.error());
    return std::optional<std::string>(std::move(*value));
  }
  base::Result<void> set_dark_wallpaper(const std::string& uri) override {
    return BackgroundSettings().set(kDarkPictureKey, uri);
  }
};

// The whole file, or none when it cannot be opened or read (a folder cannot be read).
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto text = base::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

struct StoredError {
  std::mutex mutex;
  std::string text;
};
StoredError& stored_error() {
  static StoredError stored;
  return stored;
}

}  // namespace

WallpaperSettings& desktop_wallpaper_settings() {
  static GnomeWallpaperSettings settings;
  return settings;
}

bool wallpaper_desktop_qualifies(std::string_view desktop) {
  return desktop.find("GNOME") != std::string_view::npos || desktop == "XFCE" ||
         desktop == "Pantheon" || desktop == "Unity";
}

bool support_remove_wallpaper(std::optional<std::string> current_desktop,
                              WallpaperSettings& settings) {
  std::string desktop = current_desktop.value_or("");
  if (!base::utf8_valid(desktop)) desktop.clear();
  if (!wallpaper_desktop_qualifies(desktop)) return false;
  return settings.wallpaper().has_value();
}

bool support_remove_wallpaper() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  return support_remove_wallpaper(desktop ? std::optional<std::string>(desktop) : std::nullopt,
                                  desktop_wallpaper_settings());
}

SavedWallpaper::SavedWallpaper(WallpaperSettings& settings, std::string wallpaper,
                               std::optional<std::string> dark_wallpaper)
    : settings_(settings),
      wallpaper_(std::move(wallpaper)),
      dark_wallpaper_(std::move(dark_wallpaper)) {}

SavedWallpaper::~SavedWallpaper() {
  if (auto set = settings_.set_wallpaper(wallpaper_); !set) log_failure(set.error());
  if (dark_wallpaper_) {
    if (auto set = settings_.set_dark_wallpaper(*dark_wallpaper_); !set) log_failure(set.error());
  }
}

base::Result<std::unique_ptr<SavedWallpaper>> remove_wallpaper(WallpaperSettings& settings) {
  auto wallpaper = settings.wallpaper();
  if (!wallpaper) return std::unexpected(wallpaper.error());
  auto dark = settings.dark_wallpaper();
  if (!dark) return std::unexpected(dark.error());
  // Kept before anything changes, so that even a half-done removal is put back.
  auto saved = std::make_unique<SavedWallpaper>(settings, std::move(*wallpaper), std::move(*dark));
  if (auto cleared = settings.set_wallpaper(""); !cleared) return std::unexpected(cleared.error());
  if (saved->dark_wallpaper()) {
    if (auto cleared = settings.set_dark_wallpaper(""); !cleared)
      return std::unexpected(cleared.error());
  }
  return saved;
}

void WallpaperHolder::remove() {
  std::lock_guard lock(mutex_);
  if (saved_) return;
  auto saved = remove_wallpaper(settings_);
  if (!saved) {
    log_failure(saved.error());
    return;
  }
  saved_ = std::move(*saved);
}

void WallpaperHolder::clear() {
  std::unique_ptr<SavedWallpaper> saved;
  {
    std::lock_guard lock(mutex_);
    saved = std::move(saved_);
  }
}

bool WallpaperHolder::holds() const {
  std::lock_guard lock(mutex_);
  return saved_ != nullptr;
}

WallpaperHolder& program_wallpaper_holder() {
  static WallpaperHolder holder(desktop_wallpaper_settings());
  // A server that ends while sessions still hold the wallpaper (Ctrl-C, the IPC's Close, a
  // peer's quit) puts it back on its way out.
  static const bool put_back_at_end =
      base::at_process_end([] { program_wallpaper_holder().clear(); });
  (void)put_back_at_end;
  return holder;
}

bool gdm_config_enables_wayland(std::string_view text) {
  static const RE2 commented_out("# *WaylandEnable *= *false");
  static const RE2 enabled("WaylandEnable *= *true");
  if (!commented_out.ok() || !enabled.ok()) return false;
  const re2::StringPiece piece(text.data(), text.size());
  return RE2::PartialMatch(piece, commented_out) || RE2::PartialMatch(piece, enabled);
}

bool is_login_wayland(const std::vector<std::filesystem::path>& files) {
  for (const auto& file : files) {
    if (auto text = read_text_file(file)) return gdm_config_enables_wayland(*text);
  }
  return false;
}

void set_stored_error(std::string text) {
  auto& stored = stored_error();
  std::lock_guard lock(stored.mutex);
  stored.text = std::move(text);
}

std::string get_error(const std::function<std::string()>& display_server,
                      const std::function<std::string(const std::string&)>& translate) {
  {
    auto& stored = stored_error();
    std::lock_guard lock(stored.mutex);
    if (!stored.text.empty()) return stored.text;
  }
  const std::string server = display_server();
  if (server == "x11" || server == "wayland") return "";
  return translate("Unsupported display server") + " " + server + ", " + translate("x11 expected");
}

base::Result<std::optional<std::string>> get_xwayland_display(
    base::platform::linux::LoginSessions& shell) {
  auto out = shell.run_shell_command("pgrep -a Xwayland");
  if (!out) return std::unexpected(out.error());
  if (out->find("Xwayland") == std::string::npos) return std::optional<std::string>();
  const auto pieces = base::platform::linux::split_unicode_whitespace(*out);
  if (pieces.size() > 2 && pieces[2].starts_with(':')) return std::optional(pieces[2]);
  return std::optional<std::string>();
}

}  // namespace libquorvane::platform::linux
