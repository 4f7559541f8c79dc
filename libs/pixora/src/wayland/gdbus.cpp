#include "libs/pixora/src/wayland/gdbus.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

namespace pixora::wayland::gdbus {
namespace {

struct ConnectionCloser {
  void operator()(GDBusConnection* c) const {
    if (!g_dbus_connection_is_closed(c)) g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
};

std::shared_ptr<GDBusConnection> share(GDBusConnection* c) {
  return std::shared_ptr<GDBusConnection>(c, ConnectionCloser{});
}

std::string session_bus_address(const std::string& configured) {
  if (!configured.empty()) return configured;
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) {
    const auto bus = std::filesystem::path(r) / "bus";
    std::error_code ec;
    if (std::filesystem::exists(bus, ec)) return "unix:path=" + bus.string();
  }
  return {};
}

}  // namespace

DBusFailure failure_of(const GError* error) {
  DBusFailure f;
  if (!error) return f;
  gchar* remote = g_dbus_error_get_remote_error(error);
  if (remote) {
    f.name = remote;
    g_free(remote);
    GError* copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    f.message = copy->message ? copy->message : "";
    g_error_free(copy);
  } else {
    f.message = error->message ? error->message : "";
  }
  return f;
}

DBusFailure failure_text(std::string name, std::string message) {
  return DBusFailure{std::move(name), std::move(message)};
}

base::Result<std::shared_ptr<GDBusConnection>> open_connection(const std::string& bus_address,
                                                               DBusFailure* failure) {
  const std::string address = session_bus_address(bus_address);
  if (address.empty()) {
    *failure = failure_text(
        "",
        "No session bus: DBUS_SESSION_BUS_ADDRESS is not set and $XDG_RUNTIME_DIR/bus is missing");
    return base::make_error("no session bus");
  }
  GError* raw = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  ErrorPtr error(raw);
  if (!c) {
    *failure = failure_of(error.get());
    return base::make_error("no session bus");
  }
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return share(c);
}

std::expected<CallReply, DBusFailure> call_method(GDBusConnection* c, const char* destination,
                                                  const char* path, const char* interface,
                                                  const char* method, GVariant* args,
                                                  std::chrono::milliseconds timeout) {
  ObjectPtr<GDBusMessage> call(
      g_dbus_message_new_method_call(destination, path, interface, method));
  g_dbus_message_set_body(call.get(), args);
  GError* raw = nullptr;
  ObjectPtr<GDBusMessage> reply(g_dbus_connection_send_message_with_reply_sync(
      c, call.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, static_cast<gint>(timeout.count()), nullptr,
      nullptr, &raw));
  ErrorPtr error(raw);
  if (!reply) return std::unexpected(failure_of(error.get()));
  if (g_dbus_message_to_gerror(reply.get(), &raw)) {
    ErrorPtr remote(raw);
    return std::unexpected(failure_of(remote.get()));
  }
  CallReply r;
  if (const char* s = g_dbus_message_get_sender(reply.get())) r.sender = s;
  r.message = std::move(reply);
  return r;
}

bool reply_has_type(GDBusMessage* reply, const char* type) {
  GVariant* body = g_dbus_message_get_body(reply);
  return body && g_variant_is_of_type(body, G_VARIANT_TYPE(type));
}

DBusFailure shape_failure(const char* expected) {
  return failure_text("org.freedesktop.DBus.Error.InvalidArgs",
                      fmt::format("Unexpected reply type, expected {}", expected));
}

std::expected<std::uint32_t, DBusFailure> uint32_property(GDBusConnection* c,
                                                          const char* destination, const char* path,
                                                          const char* interface,
                                                          const char* property,
                                                          std::chrono::milliseconds timeout) {
  auto reply = call_method(c, destination, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface, property), timeout);
  if (!reply) return std::unexpected(std::move(reply.error()));
  GVariant* body = g_dbus_message_get_body(reply->message.get());
  if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(v)"))) {
    VariantPtr inner(g_variant_get_child_value(body, 0));
    VariantPtr value(g_variant_get_variant(inner.get()));
    if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) {
      return g_variant_get_uint32(value.get());
    }
  }
  return std::unexpected(
      failure_text("org.freedesktop.DBus.Error.InvalidArgs", "argument type mismatch"));
}

ContextScope::ContextScope() : context_(g_main_context_new()) {
  g_main_context_push_thread_default(context_);
}

ContextScope::~ContextScope() {
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

void dispatch_pass(GMainContext* context, std::chrono::milliseconds wait) {
  if (g_main_context_iteration(context, FALSE)) return;
  GSource* timer = g_timeout_source_new(static_cast<guint>(wait.count()));
  g_source_set_callback(
      timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
  g_source_attach(timer, context);
  g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
}

}  // namespace pixora::wayland::gdbus
