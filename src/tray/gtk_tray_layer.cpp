#include "src/tray/gtk_tray_layer.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "libs/base/atomic_file.h"
#include "libs/vqz_common/log/log.h"

namespace libquorvane::tray {
namespace {

constexpr std::string_view kTarget = "libquorvane::tray";
constexpr const char* kIconName = "pelvantor-tray";
// GDK's OpenGL switch.
constexpr const char* kGdkGl = "GDK_GL";

// The indicator's entry points we call (its C interface, declared here as we use it).
struct IndicatorLibrary {
  void* handle = nullptr;
  void* (*app_indicator_new)(const char* id, const char* icon_name, int category) = nullptr;
  void (*app_indicator_set_status)(void* indicator, int status) = nullptr;
  void (*app_indicator_set_icon_theme_path)(void* indicator, const char* path) = nullptr;
  void (*app_indicator_set_icon_full)(void* indicator, const char* name,
                                      const char* desc) = nullptr;
  void (*app_indicator_set_menu)(void* indicator, GtkMenu* menu) = nullptr;
};
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusPassive = 0;
constexpr int kStatusActive = 1;
// The desktop's side that indicators register with.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// The indicator library watches for the watcher and asks for its own bus connection at the same
// time; when it sees the watcher first (a loaded desktop, a slow start) it asks the watcher on a
// connection it does not have yet, and never registers. An indicator that has not registered
// this long after it was made while a watcher is there is made again, a few times at most.
constexpr guint kRegisterWaitSeconds = 3;
constexpr int kMaxRemakes = 3;

template <class F>
bool bind(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(handle, name));
  return out != nullptr;
}

// The first library of the list that loads with every entry point; the fatal error lists why
// each failed.
IndicatorLibrary load_indicator() {
  std::string failures;
  for (std::string_view listed : kIndicatorLibraries) {
    const std::string name(listed);
    IndicatorLibrary lib;
    lib.handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib.handle) {
      failures += fmt::format("\n{}: {}", name, dlerror());
      continue;
    }
    if (bind(lib.handle, "app_indicator_new", lib.app_indicator_new) &&
        bind(lib.handle, "app_indicator_set_status", lib.app_indicator_set_status) &&
        bind(lib.handle, "app_indicator_set_icon_theme_path",
             lib.app_indicator_set_icon_theme_path) &&
        bind(lib.handle, "app_indicator_set_icon_full", lib.app_indicator_set_icon_full) &&
        bind(lib.handle, "app_indicator_set_menu", lib.app_indicator_set_menu))
      return lib;
    failures += fmt::format("\n{}: an entry point is missing", name);
    dlclose(lib.handle);
  }
  LOG_ERROR(kTarget, "No app indicator library could be loaded:{}", failures);
  std::exit(1);
}

// Whether the desktop's watcher is on the session bus now.
bool watcher_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  g_object_unref(bus);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  return owned;
}

struct EntryEvent {
  GtkTrayLayer::State* state;
  std::string id;
};

}  // namespace

struct GtkTrayLayer::State {
  GtkWidget* menu = nullptr;
  std::map<std::string, GtkWidget*> entries;
  unsigned next_id = 0;
  std::deque<std::string> menu_events;
  std::deque<bool> icon_events;  // fed by nothing the indicator reports today
  base::image::RgbaImage icon;
  std::filesystem::path icon_dir;
  IndicatorLibrary lib;
  std::string indicator_id;
  void* indicator = nullptr;
  guint register_check = 0;
  int remakes = 0;
  // The loop.
  GMainLoop* loop = nullptr;
  const std::function<LoopAnswer(bool)>* handler = nullptr;
  guint timer = 0;
  int exit_code = 0;

  void call_handler(bool first);
  bool make_indicator();
  static gboolean on_register_check(gpointer self);
  static gboolean on_timer(gpointer self);
  static gboolean on_start(gpointer self);
  static void on_activate(GtkMenuItem*, gpointer event);
  static void drop_entry_event(gpointer event, GClosure*);
};

void GtkTrayLayer::State::on_activate(GtkMenuItem*, gpointer event) {
  auto* e = static_cast<EntryEvent*>(event);
  e->state->menu_events.push_back(e->id);
  e->state->call_handler(false);
}

void GtkTrayLayer::State::drop_entry_event(gpointer event, GClosure*) {
  delete static_cast<EntryEvent*>(event);
}

void GtkTrayLayer::State::call_handler(bool first) {
  if (!loop || !handler) return;
  auto answer = (*handler)(first);
  if (timer) g_source_remove(timer);
  timer = 0;
  if (auto* code = std::get_if<int>(&answer)) {
    exit_code = *code;
    g_main_loop_quit(loop);
    return;
  }
  const auto wait =
      std::get<std::chrono::steady_clock::time_point>(answer) - std::chrono::steady_clock::now();
  const auto ms =
      std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(wait).count());
  timer = g_timeout_add(static_cast<guint>(ms), &State::on_timer, this);
}

gboolean GtkTrayLayer::State::on_timer(gpointer self) {
  auto* state = static_cast<State*>(self);
  state->timer = 0;  // this source ends with the FALSE below
  state->call_handler(false);
  return G_SOURCE_REMOVE;
}

gboolean GtkTrayLayer::State::on_start(gpointer self) {
  static_cast<State*>(self)->call_handler(true);
  return G_SOURCE_REMOVE;
}

bool GtkTrayLayer::State::make_indicator() {
  void* made = lib.app_indicator_new(indicator_id.c_str(), kIconName, kCategoryApplicationStatus);
  if (made == nullptr) return false;
  lib.app_indicator_set_icon_theme_path(made, icon_dir.c_str());
  lib.app_indicator_set_icon_full(made, kIconName, "");
  lib.app_indicator_set_status(made, kStatusActive);
  lib.app_indicator_set_menu(made, GTK_MENU(menu));
  // Held until the process ends: releasing it removes the icon.
  indicator = made;
  return true;
}

gboolean GtkTrayLayer::State::on_register_check(gpointer self) {
  auto* state = static_cast<State*>(self);
  // A library that does not tell whether it registered is left to itself.
  const bool tells =
      g_object_class_find_property(G_OBJECT_GET_CLASS(state->indicator), "connected") != nullptr;
  gboolean connected = FALSE;
  if (tells) g_object_get(state->indicator, "connected", &connected, nullptr);
  // Without a watcher the library shows its fallback icon, and it registers by itself with a
  // watcher that starts later.
  if (!tells || connected || state->remakes >= kMaxRemakes || !watcher_present()) {
    state->register_check = 0;
    return G_SOURCE_REMOVE;
  }
  ++state->remakes;
  LOG_WARN(kTarget, "The tray icon did not register with the desktop within {} s; it is made again",
           kRegisterWaitSeconds);
  // The library keeps such an indicator alive and exported at its path: the new one takes a
  // name of its own, and the old one is passive (hidden) should it register after all.
  state->lib.app_indicator_set_status(state->indicator, kStatusPassive);
  g_object_unref(state->indicator);
  state->indicator = nullptr;
  state->indicator_id = fmt::format("pelvantor-tray-{}-{}", ::getpid(), state->remakes);
  if (!state->make_indicator()) {
    LOG_ERROR(kTarget, "Failed to create tray icon: the indicator was not made");
    state->register_check = 0;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

GtkTrayLayer::GtkTrayLayer() : state_(std::make_unique<State>()) {}

GtkTrayLayer::~GtkTrayLayer() {
  if (state_->register_check != 0) g_source_remove(state_->register_check);
  if (!state_->icon_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(state_->icon_dir, ignored);
  }
}

void GtkTrayLayer::open_loop() {
  // The tray draws nothing with OpenGL, yet GDK probes the display's GLX while it opens the
  // display, and the GL driver follows a reply that never came when the X server goes away
  // during that probe (the session ending while the tray starts): a segmentation fault in
  // place of the X library's loss-of-connection exit. The display opens without the probe;
  // GDK reads the switch once, here, and the programs the tray starts get their own setting
  // back.
  const char* inherited = std::getenv(kGdkGl);
  const std::optional<std::string> saved =
      inherited ? std::optional<std::string>(inherited) : std::nullopt;
  ::setenv(kGdkGl, "disable", 1);
  const bool opened = gtk_init_check(nullptr, nullptr);
  if (saved)
    ::setenv(kGdkGl, saved->c_str(), 1);
  else
    ::unsetenv(kGdkGl);
  if (!opened) {
    LOG_ERROR(kTarget, "cannot open the display for the tray");
    std::_Exit(1);
  }
  state_->menu = gtk_menu_new();
}

std::string GtkTrayLayer::create_entry(std::string text) {
  std::string id = std::to_string(++state_->next_id);
  GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
  // The entry's event carries its identifier; both live as long as the entry.
  g_signal_connect_data(item, "activate", reinterpret_cast<GCallback>(&State::on_activate),
                        new EntryEvent{state_.get(), id}, &State::drop_entry_event,
                        GConnectFlags(0));
  state_->entries.emplace(id, item);
  return id;
}

void GtkTrayLayer::append_entry(const std::string& id) {
  auto found = state_->entries.find(id);
  if (found == state_->entries.end() || !state_->menu) return;
  gtk_menu_shell_append(GTK_MENU_SHELL(state_->menu), found->second);
  gtk_widget_show(found->second);
}

base::Result<void> GtkTrayLayer::set_icon(const base::image::RgbaImage& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.pixels.size() != icon.width * icon.height * 4)
    return base::make_error(fmt::format("{} bytes do not make a {}x{} RGBA icon",
                                        icon.pixels.size(), icon.width, icon.height));
  state_->icon = icon;
  return {};
}

base::Result<void> GtkTrayLayer::create_tray_icon() {
  state_->lib = load_indicator();
  // The indicator takes its icon as a named file in a theme folder: a folder of our own.
  // A TMPDIR that names no folder is an error of this icon, not of the process.
  std::error_code no_temp;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(no_temp);
  if (no_temp)
    return base::make_error(fmt::format("cannot make the icon folder: {}", no_temp.message()));
  std::string dir_template = (temp / "pelvantor-tray-XXXXXX").string();
  if (!mkdtemp(dir_template.data()))
    return base::make_error(fmt::format("cannot make the icon folder: {}", std::strerror(errno)));
  state_->icon_dir = dir_template;
  auto png = base::image::encode_png(state_->icon.pixels, state_->icon.width, state_->icon.height);
  if (!png) return std::unexpected(png.error());
  if (auto written = base::write_file_atomic(
          state_->icon_dir / (std::string(kIconName) + ".png"),
          std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
      !written)
    return std::unexpected(written.error());
  state_->indicator_id = fmt::format("pelvantor-tray-{}", ::getpid());
  if (!state_->make_indicator()) return base::make_error("the indicator was not made");
  state_->register_check =
      g_timeout_add_seconds(kRegisterWaitSeconds, &State::on_register_check, state_.get());
  return {};
}

std::optional<std::string> GtkTrayLayer::take_menu_event() {
  if (state_->menu_events.empty()) return std::nullopt;
  std::string id = std::move(state_->menu_events.front());
  state_->menu_events.pop_front();
  return id;
}

bool GtkTrayLayer::take_icon_event() {
  if (state_->icon_events.empty()) return false;
  state_->icon_events.pop_front();
  return true;
}

int GtkTrayLayer::run(const std::function<LoopAnswer(bool first)>& handler) {
  state_->loop = g_main_loop_new(nullptr, FALSE);
  state_->handler = &handler;
  g_idle_add(&State::on_start, state_.get());
  g_main_loop_run(state_->loop);
  if (state_->timer) g_source_remove(state_->timer);
  state_->timer = 0;
  state_->handler = nullptr;
  g_main_loop_unref(state_->loop);
  state_->loop = nullptr;
  return state_->exit_code;
}

}  // namespace libquorvane::tray
