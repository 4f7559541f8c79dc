#include "src/server/uinput/layout/layout_detection.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "libs/base/atomic_file.h"
#include "src/platform/linux/keep_awake.h"

namespace libquorvane::server::uinput::layout {
namespace {

constexpr int kCallTimeoutMs = 250;

using Failure = std::unexpected<DetectionError>;

Failure fail(std::string text) { return Failure(DetectionError{std::move(text), false}); }
Failure unreliable(std::string text) { return Failure(DetectionError{std::move(text), true}); }

struct VariantFree {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct SchemaFree {
  void operator()(GSettingsSchema* s) const { g_settings_schema_unref(s); }
};
using Variant = std::unique_ptr<GVariant, VariantFree>;
using Schema = std::unique_ptr<GSettingsSchema, SchemaFree>;

struct Gobject {
  gpointer p = nullptr;
  ~Gobject() {
    if (p) g_object_unref(p);
  }
};

std::string error_text(GError* error) {
  std::string text = error != nullptr ? error->message : "D-Bus call failed";
  if (error != nullptr) g_error_free(error);
  return text;
}

std::expected<Variant, std::string> call(GDBusConnection* bus, const char* destination,
                                         const char* path, const char* interface,
                                         const char* method, GVariant* args,
                                         const GVariantType* reply_type) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, destination, path, interface, method, args, reply_type,
                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return std::unexpected(error_text(error));
  return Variant(reply);
}

// A string value: its NUL-free text.
std::expected<std::string, std::string> checked_name(std::string text) {
  if (auto nul = text.find('\0'); nul != std::string::npos) {
    return std::unexpected("nul byte found in provided data at position: " + std::to_string(nul));
  }
  return text;
}

// A private connection to a bus at `address`, authenticated and registered (Hello), within the
// limit of a call: the library's own blocking opening waits on the handshake without a limit (and
// on the registration for 25 s), and a refresh holds the lock that every key waits behind, so a
// bus or IBus daemon that takes the connection and hangs would hold the peer's input with it.
std::expected<GDBusConnection*, std::string> open_bus(const char* address) {
  auto opened = platform::linux::DbusConnection::open_address(
      address, std::chrono::milliseconds(kCallTimeoutMs));
  if (!opened) {
    if (opened.error().kind() == base::ErrorKind::kTimeout) {
      return std::unexpected(std::string("Timeout was reached"));
    }
    return std::unexpected(opened.error().message());
  }
  return static_cast<GDBusConnection*>(opened->release());
}

std::expected<bool, std::string> name_has_owner(GDBusConnection* bus, const char* name) {
  auto reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"));
  if (!reply) return std::unexpected(reply.error());
  gboolean owned = FALSE;
  g_variant_get(reply->get(), "(b)", &owned);
  return owned != FALSE;
}

GSettingsSchema* own_schema(GSettings* settings) {
  GSettingsSchema* schema = nullptr;
  g_object_get(settings, "settings-schema", &schema, nullptr);
  return schema;
}

bool has_key(GSettings* settings, const char* key) {
  Schema schema(own_schema(settings));
  return schema && g_settings_schema_has_key(schema.get(), key);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::expected<Pairs, std::string> read_gsettings_pairs(GSettings* settings, const char* key) {
  if (!has_key(settings, key)) return std::unexpected(std::string("Missing GNOME setting ") + key);
  Variant value(g_settings_get_value(settings, key));
  const std::string invalid = std::string("Invalid GNOME setting ") + key;
  if (!value || !g_variant_is_container(value.get())) return std::unexpected(invalid);
  Pairs pairs;
  const gsize n = g_variant_n_children(value.get());
  for (gsize i = 0; i < n; ++i) {
    Variant child(g_variant_get_child_value(value.get(), i));
    if (!g_variant_is_of_type(child.get(), G_VARIANT_TYPE_TUPLE) ||
        g_variant_n_children(child.get()) < 2) {
      return std::unexpected(invalid);
    }
    Variant first(g_variant_get_child_value(child.get(), 0));
    Variant second(g_variant_get_child_value(child.get(), 1));
    if (!g_variant_is_of_type(first.get(), G_VARIANT_TYPE_STRING) ||
        !g_variant_is_of_type(second.get(), G_VARIANT_TYPE_STRING)) {
      return std::unexpected(invalid);
    }
    pairs.emplace_back(g_variant_get_string(first.get(), nullptr),
                       g_variant_get_string(second.get(), nullptr));
  }
  return pairs;
}

// By descriptor: a read that fails is its error, not an empty file.
std::expected<std::string, std::string> read_text_file(const std::string& path) {
  auto text = base::read_file(path);
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::expected<std::string, std::string> ibus_address() {
  if (const char* address = std::getenv("IBUS_ADDRESS")) {
    if (!g_utf8_validate(address, -1, nullptr)) return std::unexpected("Invalid IBus address");
    return std::string(address);
  }
  std::string file;
  if (const char* named = std::getenv("IBUS_ADDRESS_FILE")) {
    file = named;
  } else {
    auto machine = read_text_file("/var/lib/dbus/machine-id");
    if (!machine && access("/var/lib/dbus/machine-id", F_OK) != 0) {
      machine = read_text_file("/etc/machine-id");
    }
    if (!machine) return std::unexpected(machine.error());
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (display == nullptr || !g_utf8_validate(display, -1, nullptr)) {
      return std::unexpected("environment variable not found");
    }
    file = std::string(g_get_user_config_dir()) + "/ibus/bus/" + trimmed(*machine) + "-unix-" +
           display;
  }
  auto text = read_text_file(file);
  if (!text) return std::unexpected(text.error());
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("IBUS_ADDRESS=")) return line.substr(13);
  }
  return std::unexpected("IBus address file contains no address");
}

struct IbusLayout {
  std::string layout;
  std::string variant;
};

// The engine's own layout; none when it has none ("" or "default").
std::expected<std::optional<IbusLayout>, DetectionError> ibus_engine_layout(
    const std::string& engine) {
  auto address = ibus_address();
  if (!address) return fail(address.error());
  auto opened = open_bus(address->c_str());
  if (!opened) return fail(opened.error());
  GDBusConnection* bus = *opened;
  Gobject bus_ref{bus};
  auto reply = call(
      bus, "org.freedesktop.IBus", "/org/freedesktop/IBus", "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.freedesktop.IBus", "GlobalEngine"), G_VARIANT_TYPE("(v)"));
  if (!reply) return fail(reply.error());
  Variant outer(g_variant_get_child_value(reply->get(), 0));
  Variant inner(g_variant_get_variant(outer.get()));
  if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_VARIANT)) {
    return fail("Mismatched D-Bus argument types");
  }
  Variant desc(g_variant_get_variant(inner.get()));
  if (!g_variant_is_of_type(desc.get(), G_VARIANT_TYPE_TUPLE)) {
    return fail("Invalid IBus engine description");
  }
  auto member = [&](gsize i) -> std::expected<std::string, DetectionError> {
    const std::string bad = "Invalid IBus engine field " + std::to_string(i);
    if (i >= g_variant_n_children(desc.get())) return fail(bad);
    Variant v(g_variant_get_child_value(desc.get(), i));
    if (!g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING)) return fail(bad);
    return std::string(g_variant_get_string(v.get(), nullptr));
  };
  auto kind = member(0);
  if (!kind) return std::unexpected(kind.error());
  if (*kind != "IBusEngineDesc") return fail("IBus returned an unexpected engine description");
  auto name = member(2);
  if (!name) return std::unexpected(name.error());
  if (*name != engine) return unreliable("MRU-selected IBus engine is not currently active");
  auto layout = member(9);
  if (!layout) return std::unexpected(layout.error());
  if (layout->empty() || *layout == "default") return std::optional<IbusLayout>();
  auto variant = member(14);
  if (!variant) return std::unexpected(variant.error());
  if (*variant == "default") variant->clear();
  return std::optional<IbusLayout>(IbusLayout{*layout, *variant});
}

Detection gnome_layout() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return fail("GSettings schemas are unavailable");
  Schema schema(g_settings_schema_source_lookup(source, "org.gnome.desktop.input-sources", TRUE));
  if (!schema) return fail("GNOME input source schema is unavailable");
  Gobject settings_ref{g_settings_new_full(schema.get(), nullptr, nullptr)};
  auto* settings = static_cast<GSettings*>(settings_ref.p);

  auto sources = read_gsettings_pairs(settings, "sources");
  if (!sources) return fail(sources.error());
  if (sources->size() >= 2) {
    if (!has_key(settings, "per-window")) return fail("Missing GNOME setting per-window");
    Variant value(g_settings_get_value(settings, "per-window"));
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) {
      return fail("Invalid GNOME setting per-window");
    }
    if (g_variant_get_boolean(value.get())) {
      return unreliable("GNOME per-window input sources cannot be determined from persisted MRU");
    }
  }
  auto mru = read_gsettings_pairs(settings, "mru-sources");
  if (!mru) return fail(mru.error());
  std::optional<std::pair<std::string, std::string>> selected;
  for (const auto& entry : *mru) {
    if (std::find(sources->begin(), sources->end(), entry) != sources->end()) {
      selected = entry;
      break;
    }
  }
  if (!selected && !sources->empty()) selected = sources->front();

  XkbNames names;
  if (!selected) {
    names.layout = "us";
  } else if (selected->first == "xkb") {
    const auto plus = selected->second.find('+');
    names.layout = selected->second.substr(0, plus);
    if (plus != std::string::npos) names.variant = selected->second.substr(plus + 1);
    if (names.layout.empty()) return fail("GNOME input source has an empty layout");
  } else if (selected->first == "ibus") {
    auto engine = ibus_engine_layout(selected->second);
    if (!engine) return std::unexpected(engine.error());
    if (!*engine) {
      auto keymap = read_wayland_keymap();
      if (!keymap) return fail(keymap.error().message());
      return WaylandKeymap{std::nullopt, std::move(*keymap)};
    }
    names.layout = (*engine)->layout;
    names.variant = (*engine)->variant;
  } else {
    return fail("Unsupported GNOME input source type: " + selected->first);
  }

  if (!has_key(settings, "xkb-options")) return fail("Missing GNOME setting xkb-options");
  Variant options(g_settings_get_value(settings, "xkb-options"));
  if (!g_variant_is_of_type(options.get(), G_VARIANT_TYPE_STRING_ARRAY)) {
    return fail("Invalid GNOME setting xkb-options");
  }
  const gsize count = g_variant_n_children(options.get());
  for (gsize i = 0; i < count; ++i) {
    Variant option(g_variant_get_child_value(options.get(), i));
    if (i > 0) names.options += ",";
    gsize length = 0;
    const char* text = g_variant_get_string(option.get(), &length);
    names.options.append(text, length);
  }
  if (g_settings_schema_has_key(schema.get(), "xkb-model")) {
    if (!has_key(settings, "xkb-model")) return fail("Missing GNOME setting xkb-model");
    Variant model(g_settings_get_value(settings, "xkb-model"));
    if (!g_variant_is_of_type(model.get(), G_VARIANT_TYPE_STRING)) {
      return fail("Invalid GNOME setting xkb-model");
    }
    names.model = g_variant_get_string(model.get(), nullptr);
  }
  for (std::string* field : {&names.model, &names.layout, &names.variant, &names.options}) {
    auto checked = checked_name(*field);
    if (!checked) return fail(checked.error());
  }
  return names;
}

}  // namespace

Detection detect_desktop_layout_sources() {
  // A connection of its own rather than the process's shared one: the shared connection ends
  // the process when the bus goes away.
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) return fail(error_text(error));
  auto opened = open_bus(address);
  g_free(address);
  if (!opened) return fail(opened.error());
  GDBusConnection* bus = *opened;
  Gobject bus_ref{bus};

  auto gnome = name_has_owner(bus, "org.gnome.Shell");
  if (!gnome) return fail(gnome.error());
  if (*gnome) return gnome_layout();

  auto kde = name_has_owner(bus, "org.kde.keyboard");
  if (!kde) return fail(kde.error());
  if (*kde) {
    auto keymap = read_wayland_keymap();
    if (!keymap) return fail(keymap.error().message());
    auto reply = call(bus, "org.kde.keyboard", "/Layouts", "org.kde.KeyboardLayouts", "getLayout",
                      nullptr, nullptr);
    if (!reply) return fail(reply.error());
    if (g_variant_n_children(reply->get()) < 1) return fail("Mismatched D-Bus argument types");
    Variant first(g_variant_get_child_value(reply->get(), 0));
    if (!g_variant_is_of_type(first.get(), G_VARIANT_TYPE_UINT32)) {
      return fail("Mismatched D-Bus argument types");
    }
    return WaylandKeymap{g_variant_get_uint32(first.get()), std::move(*keymap)};
  }

  auto kwin = name_has_owner(bus, "org.kde.KWin");
  if (!kwin) return fail(kwin.error());
  if (*kwin) {
    auto keymap = read_wayland_keymap();
    if (!keymap) return fail(keymap.error().message());
    return WaylandKeymap{std::nullopt, std::move(*keymap)};
  }

  auto xwayland = read_xwayland_keymap();
  if (!xwayland) return fail(xwayland.error().message());
  return std::move(*xwayland);
}

}  // namespace libquorvane::server::uinput::layout
