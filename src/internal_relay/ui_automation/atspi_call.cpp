#include "src/internal_relay/ui_automation/atspi_call.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <unistd.h>

#include <utility>

#include "libs/base/utf8_text.h"
#include "libs/vqz_common/log/log.h"
#include "src/internal_relay/ui_automation/atspi_replies.h"

namespace libquorvane::internal_relay::ui_automation {

namespace {

constexpr char kNoReplyName[] = "org.freedesktop.DBus.Error.NoReply";
constexpr char kTimeoutName[] = "org.freedesktop.DBus.Error.Timeout";

// A floating or owned argument tuple that is not sent is still released.
void drop_params(GVariant* params) {
  if (params != nullptr) g_variant_unref(g_variant_ref_sink(params));
}

AtspiError mapped(const DbusCallError& e) { return atspi_map_dbus_error(e); }

}  // namespace

Variant::~Variant() {
  if (value_ != nullptr) g_variant_unref(value_);
}

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    if (value_ != nullptr) g_variant_unref(value_);
    value_ = std::exchange(other.value_, nullptr);
  }
  return *this;
}

AtspiError atspi_map_dbus_error(const DbusCallError& error) {
  const std::string& n = error.name;
  if (n == "org.freedesktop.DBus.Error.UnknownObject" ||
      n == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      n == "org.freedesktop.DBus.Error.NameHasNoOwner") {
    return AtspiError::gone();
  }
  if (n == "org.freedesktop.DBus.Error.AccessDenied") return AtspiError::denied();
  if (n == kNoReplyName || n == kTimeoutName) return AtspiError::other(kNoAnswerText);
  return AtspiError::other(error.message);
}

std::string stale_element_text(std::uint64_t element_id) {
  return fmt::format(
      "Die Elementkennung „e{}“ ist veraltet. Das Element besteht nicht mehr oder wurde aus "
      "dem Register dieser Verbindung verdrängt. Fragen Sie es mit win_get_tree oder "
      "win_find_elements neu ab.",
      element_id);
}

AutomationFailure atspi_failure(const AtspiError& error, std::optional<std::uint64_t> element_id) {
  switch (error.kind) {
    case AtspiError::Kind::kGone:
      if (element_id) return {"stale", stale_element_text(*element_id)};
      return {"stale", "Das Element besteht nicht mehr."};
    case AtspiError::Kind::kDenied:
      return {"denied", "Das Programm verweigert den Zugriff auf seine Bedienungshilfen."};
    case AtspiError::Kind::kInvalid:
      return {"invalid", error.text};
    case AtspiError::Kind::kOther:
      break;
  }
  return {"failed", fmt::format("{} meldet einen Fehler: {}", "AT-SPI2", error.text)};
}

base::Result<GDBusConnection*> open_message_bus(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "";
    g_clear_error(&error);
    if (!base::utf8_valid(text)) text.clear();
    return base::make_error(std::move(text));
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

base::Result<AtspiBus> AtspiBus::connect(const std::string& address) {
  auto connection = open_message_bus(address);
  if (!connection) return std::unexpected(connection.error());
  return AtspiBus(*connection);
}

std::string user_bus_address() { return fmt::format("unix:path=/run/user/{}/bus", getuid()); }

base::Result<AtspiBus> atspi_bus_connect(const std::string& session_address,
                                         const std::string& fallback_address) {
  const auto unreachable = [](std::string message) {
    return base::make_error("Der Bus der Bedienungshilfen ist nicht erreichbar: " + message);
  };
  auto session = open_message_bus(session_address);
  if (!session) session = open_message_bus(fallback_address);
  if (!session) return unreachable(session.error().message());
  // Switches the desktop's accessibility support on; whatever comes back is of no use.
  GError* error = nullptr;
  GVariant* enabled = g_dbus_connection_call_sync(
      *session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (enabled != nullptr) g_variant_unref(enabled);
  g_clear_error(&error);
  GVariant* reply = g_dbus_connection_call_sync(
      *session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_dbus_connection_close_sync(*session, nullptr, nullptr);
  g_object_unref(*session);
  if (reply == nullptr) {
    if (error != nullptr) g_dbus_error_strip_remote_error(error);
    std::string message = error != nullptr && error->message != nullptr ? error->message : "";
    g_clear_error(&error);
    return unreachable(base::utf8_valid(message) ? std::move(message) : std::string());
  }
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  auto bus = AtspiBus::connect(address);
  g_variant_unref(reply);
  if (!bus) return unreachable(bus.error().message());
  return bus;
}

AtspiBus AtspiBus::adopt(GDBusConnection* connection) {
  return AtspiBus(G_DBUS_CONNECTION(g_object_ref(connection)));
}

AtspiBus::~AtspiBus() {
  if (connection_ != nullptr) g_object_unref(connection_);
}

AtspiBus::AtspiBus(AtspiBus&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      unresponsive_(std::move(other.unresponsive_)),
      deadline_(other.deadline_),
      clock_(other.clock_) {}

AtspiBus& AtspiBus::operator=(AtspiBus&& other) noexcept {
  if (this != &other) {
    if (connection_ != nullptr) g_object_unref(connection_);
    connection_ = std::exchange(other.connection_, nullptr);
    unresponsive_ = std::move(other.unresponsive_);
    deadline_ = other.deadline_;
    clock_ = other.clock_;
  }
  return *this;
}

void AtspiBus::begin_command(std::chrono::steady_clock::time_point deadline,
                             const base::Clock& clock) {
  unresponsive_.clear();
  deadline_ = deadline;
  clock_ = &clock;
}

bool AtspiBus::past_deadline() const { return clock_->now() >= deadline_; }

std::expected<Variant, DbusCallError> AtspiBus::call(const std::string& bus_name,
                                                     const std::string& path, const char* interface,
                                                     const char* member, GVariant* params,
                                                     const char* reply_type) {
  if (connection_ == nullptr) {
    drop_params(params);
    return std::unexpected(DbusCallError{{}, "Keine Verbindung zum Bedienungshilfen-Bus."});
  }
  // Addresses come from other programs' replies and from the registry; GDBus would only warn
  // about a malformed one, so it never gets that far.
  if (!g_dbus_is_name(bus_name.c_str()) || !g_variant_is_object_path(path.c_str())) {
    drop_params(params);
    return std::unexpected(DbusCallError{{}, "Ungültige Adresse eines Objekts."});
  }
  if (unresponsive_.contains(bus_name)) {
    drop_params(params);
    return std::unexpected(DbusCallError{kNoReplyName, kNoAnswerText});
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, bus_name.c_str(), path.c_str(), interface, member, params, nullptr,
      G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(kAtspiCallLimit.count()), nullptr, &error);
  if (reply == nullptr) {
    DbusCallError failed;
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      failed.name = kNoReplyName;
    } else if (gchar* remote = g_dbus_error_get_remote_error(error); remote != nullptr) {
      failed.name = remote;
      g_free(remote);
      g_dbus_error_strip_remote_error(error);
    }
    failed.message = error != nullptr && error->message != nullptr ? error->message : "";
    g_clear_error(&error);
    if (failed.name == kNoReplyName || failed.name == kTimeoutName) {
      unresponsive_.insert(bus_name);
      LOG_DEBUG(kCallLogTarget, "{} gave no answer to {}.{}; further calls fail at once", bus_name,
                interface, member);
    }
    return std::unexpected(std::move(failed));
  }
  Variant owned(reply);
  if (reply_type != nullptr && !g_variant_is_of_type(reply, G_VARIANT_TYPE(reply_type))) {
    return std::unexpected(reply_type_error(reply, reply_type));
  }
  return owned;
}

std::expected<Variant, DbusCallError> AtspiBus::get_property(const AccessibleRef& object,
                                                             const char* interface,
                                                             const char* property,
                                                             const char* value_type) {
  auto reply = call(object.bus_name, object.object_path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", interface, property), "(v)");
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_property_reply(reply->get(), value_type);
}

AtspiResult<std::vector<AccessibleRef>> atspi_get_children(AtspiBus& bus,
                                                           const AccessibleRef& object) {
  auto reply = bus.call(object.bus_name, object.object_path, "org.a11y.atspi.Accessible",
                        "GetChildren", nullptr, "(a(so))");
  if (!reply) return std::unexpected(mapped(reply.error()));
  return read_children_reply(reply->get());
}

std::vector<std::string> atspi_get_interfaces(AtspiBus& bus, const AccessibleRef& object) {
  auto reply = bus.call(object.bus_name, object.object_path, "org.a11y.atspi.Accessible",
                        "GetInterfaces", nullptr, "(as)");
  if (!reply) return {};
  return read_interfaces_reply(reply->get());
}

AtspiResult<std::vector<std::uint32_t>> atspi_get_state(AtspiBus& bus,
                                                        const AccessibleRef& object) {
  auto reply = bus.call(object.bus_name, object.object_path, "org.a11y.atspi.Accessible",
                        "GetState", nullptr, nullptr);
  if (!reply) return std::unexpected(mapped(reply.error()));
  return read_state_reply(reply->get());
}

AtspiResult<std::uint32_t> atspi_get_role(AtspiBus& bus, const AccessibleRef& object) {
  auto reply = bus.call(object.bus_name, object.object_path, "org.a11y.atspi.Accessible", "GetRole",
                        nullptr, "(u)");
  if (!reply) return std::unexpected(mapped(reply.error()));
  const auto role = read_u32_reply(reply->get());
  if (!role) return std::unexpected(mapped(reply_type_error(reply->get(), "(u)")));
  return *role;
}

AtspiResult<std::string> atspi_get_text(AtspiBus& bus, const AccessibleRef& object,
                                        std::int32_t end) {
  auto reply = bus.call(object.bus_name, object.object_path, "org.a11y.atspi.Text", "GetText",
                        g_variant_new("(ii)", 0, end), "(s)");
  if (!reply) return std::unexpected(mapped(reply.error()));
  return read_string_reply(reply->get());
}

AtspiResult<double> atspi_get_number_property(AtspiBus& bus, const AccessibleRef& object,
                                              const char* interface, const char* property) {
  auto value = bus.get_property(object, interface, property, "d");
  if (!value) return std::unexpected(mapped(value.error()));
  return g_variant_get_double(value->get());
}

AtspiResult<std::string> atspi_get_string_property(AtspiBus& bus, const AccessibleRef& object,
                                                   const char* interface, const char* property) {
  auto value = bus.get_property(object, interface, property, "s");
  if (!value) return std::unexpected(mapped(value.error()));
  return std::string(g_variant_get_string(value->get(), nullptr));
}

AtspiResult<std::int32_t> atspi_get_int_property(AtspiBus& bus, const AccessibleRef& object,
                                                 const char* interface, const char* property) {
  auto value = bus.get_property(object, interface, property, "i");
  if (!value) return std::unexpected(mapped(value.error()));
  return g_variant_get_int32(value->get());
}

AtspiResult<void> atspi_set_double_property(AtspiBus& bus, const AccessibleRef& object,
                                            const char* interface, const char* property,
                                            double value) {
  auto reply =
      bus.call(object.bus_name, object.object_path, "org.freedesktop.DBus.Properties", "Set",
               g_variant_new("(ssv)", interface, property, g_variant_new_double(value)), nullptr);
  if (!reply) return std::unexpected(mapped(reply.error()));
  return {};
}

namespace {

AtspiResult<bool> bool_reply(std::expected<Variant, DbusCallError> reply) {
  if (!reply) return std::unexpected(mapped(reply.error()));
  return read_bool_reply(reply->get());
}

}  // namespace

AtspiResult<bool> atspi_call_int_to_bool(AtspiBus& bus, const AccessibleRef& object,
                                         const char* interface, const char* method,
                                         std::int32_t argument) {
  return bool_reply(bus.call(object.bus_name, object.object_path, interface, method,
                             g_variant_new("(i)", argument), "(b)"));
}

AtspiResult<bool> atspi_call_string_to_bool(AtspiBus& bus, const AccessibleRef& object,
                                            const char* interface, const char* method,
                                            const std::string& argument) {
  if (!g_utf8_validate(argument.data(), static_cast<gssize>(argument.size()), nullptr)) {
    return std::unexpected(AtspiError::other("Der Text ist kein gültiges UTF-8."));
  }
  return bool_reply(bus.call(object.bus_name, object.object_path, interface, method,
                             g_variant_new("(s)", argument.c_str()), "(b)"));
}

std::optional<std::uint32_t> atspi_query_connection_pid(AtspiBus& bus,
                                                        const std::string& bus_name) {
  if (!g_dbus_is_name(bus_name.c_str())) return std::nullopt;
  auto reply =
      bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
               "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()), "(u)");
  if (!reply) return std::nullopt;
  return read_u32_reply(reply->get());
}

bool atspi_state_set(const std::vector<std::uint32_t>& states, unsigned n) {
  const unsigned word = n / 32;
  return word < states.size() && ((states[word] >> (n % 32)) & 1U) != 0;
}

}  // namespace libquorvane::internal_relay::ui_automation
