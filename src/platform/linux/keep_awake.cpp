#include "src/platform/linux/keep_awake.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include "libs/base/descriptors.h"
#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/log/log.h"

namespace libquorvane::platform::linux {
namespace {

constexpr std::string_view kTarget = "libquorvane::platform::linux";
constexpr const char* kSystemBusSocket = "unix:path=/var/run/dbus/system_bus_socket";

GDBusConnection* as_connection(void* p) { return static_cast<GDBusConnection*>(p); }

std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown D-Bus error";
  if (error) g_error_free(error);
  return text;
}

gint timeout_ms(std::chrono::milliseconds timeout) {
  auto ms = timeout.count();
  if (ms < 1) ms = 1;
  if (ms > G_MAXINT) ms = G_MAXINT;
  return static_cast<gint>(ms);
}

constexpr int kSpareDescriptors = 8;

struct OpenState {
  GDBusConnection* connection = nullptr;
  GError* error = nullptr;
  bool done = false;
};

void on_opened(GObject*, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<OpenState*>(data);
  state->connection = g_dbus_connection_new_for_address_finish(result, &state->error);
  state->done = true;
}

gboolean on_open_timeout(gpointer cancellable) {
  g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
  return G_SOURCE_REMOVE;
}

}  // namespace

DbusReply::DbusReply(DbusReply&& other) noexcept
    : values(std::move(other.values)), fds(std::exchange(other.fds, {})) {}

DbusReply& DbusReply::operator=(DbusReply&& other) noexcept {
  if (this != &other) {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    values = std::move(other.values);
    fds = std::exchange(other.fds, {});
  }
  return *this;
}

DbusReply::~DbusReply() {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

int DbusReply::take_fd(std::size_t index) {
  if (index >= fds.size()) return -1;
  return std::exchange(fds[index], -1);
}

base::Result<DbusConnection> DbusConnection::open_address(const std::string& address,
                                                          std::chrono::milliseconds timeout) {
  // GLib aborts the process when it cannot get a descriptor for a main context's wake-up, so
  // make sure a few are left before going in.
  if (!base::spare_descriptors(kSpareDescriptors))
    return base::make_error("no file descriptors left for a bus connection", base::ErrorKind::kIo);
  // The connection is made on a main context of this call only, so that the time-out can cancel
  // it whatever stage (connect, authentication) it is stuck in. The registration with the bus
  // (Hello) is a call of ours with what is left of the time-out: the library's own, asked for
  // with the message-bus flag, waits for its answer without a limit and no cancel reaches it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  OpenState state;
  g_dbus_connection_new_for_address(address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT,
                                    nullptr, cancellable, on_opened, &state);
  GSource* timer = g_timeout_source_new(static_cast<guint>(timeout_ms(timeout)));
  g_source_set_callback(timer, on_open_timeout, cancellable, nullptr);
  g_source_attach(timer, context);
  while (!state.done) g_main_context_iteration(context, TRUE);
  const bool timed_out = g_cancellable_is_cancelled(cancellable);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (!state.connection) {
    std::string text = take_message(state.error);
    if (timed_out)
      return base::make_error(
          "no answer from the bus within " + std::to_string(timeout.count()) + " ms",
          base::ErrorKind::kTimeout);
    return base::make_error(std::move(text), base::ErrorKind::kIo);
  }
  if (state.error) g_error_free(state.error);
  g_dbus_connection_set_exit_on_close(state.connection, FALSE);
  DbusConnection opened(state.connection);
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  GError* error = nullptr;
  GVariant* hello =
      g_dbus_connection_call_sync(state.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "Hello", nullptr, G_VARIANT_TYPE("(s)"),
                                  G_DBUS_CALL_FLAGS_NONE, timeout_ms(left), nullptr, &error);
  if (hello == nullptr) {
    const bool hello_timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    std::string text = take_message(error);
    if (hello_timed_out)
      return base::make_error(
          "no answer from the bus within " + std::to_string(timeout.count()) + " ms",
          base::ErrorKind::kTimeout);
    return base::make_error(std::move(text), base::ErrorKind::kIo);
  }
  g_variant_unref(hello);
  return opened;
}

base::Result<DbusConnection> DbusConnection::open_session_bus(std::chrono::milliseconds timeout) {
  // Never GLib's own look-up: without an address it would start dbus-launch.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return open_address(address, timeout);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const std::string socket = std::string(runtime) + "/bus";
    if (::access(socket.c_str(), F_OK) == 0) return open_address("unix:path=" + socket, timeout);
  }
  return base::make_error("no session bus address (DBUS_SESSION_BUS_ADDRESS is not set)",
                          base::ErrorKind::kNotFound);
}

base::Result<DbusConnection> DbusConnection::open_system_bus(std::chrono::milliseconds timeout) {
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return open_address(address && *address ? address : kSystemBusSocket, timeout);
}

DbusConnection::DbusConnection(DbusConnection&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

DbusConnection& DbusConnection::operator=(DbusConnection&& other) noexcept {
  if (this != &other) {
    close();
    connection_ = std::exchange(other.connection_, nullptr);
  }
  return *this;
}

DbusConnection::~DbusConnection() { close(); }

void DbusConnection::close() {
  if (!connection_) return;
  GDBusConnection* connection = as_connection(std::exchange(connection_, nullptr));
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

base::Result<DbusReply> DbusConnection::call(const std::string& destination,
                                             const std::string& path, const std::string& interface,
                                             const std::string& method,
                                             const std::vector<DbusArg>& args,
                                             std::chrono::milliseconds timeout) {
  if (!connection_) return base::make_error("the bus connection is closed", base::ErrorKind::kIo);
  // A synchronous call makes a main context of its own (see open_address).
  if (!base::spare_descriptors(kSpareDescriptors))
    return base::make_error("no file descriptors left for a bus call", base::ErrorKind::kIo);
  if (!g_dbus_is_name(destination.c_str()) || !g_variant_is_object_path(path.c_str()) ||
      !g_dbus_is_interface_name(interface.c_str()) || !g_dbus_is_member_name(method.c_str()))
    return base::make_error(
        "invalid D-Bus call " + destination + " " + path + " " + interface + "." + method,
        base::ErrorKind::kInvalidData);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_TUPLE);
  for (const DbusArg& arg : args) {
    if (const auto* text = std::get_if<std::string>(&arg)) {
      if (!g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr) ||
          text->find('\0') != std::string::npos) {
        g_variant_builder_clear(&builder);
        return base::make_error("a D-Bus string argument is not UTF-8",
                                base::ErrorKind::kInvalidData);
      }
      g_variant_builder_add_value(&builder, g_variant_new_string(text->c_str()));
    } else if (const auto* flag = std::get_if<bool>(&arg)) {
      g_variant_builder_add_value(&builder, g_variant_new_boolean(*flag ? TRUE : FALSE));
    } else {
      g_variant_builder_add_value(&builder, g_variant_new_uint32(std::get<std::uint32_t>(arg)));
    }
  }
  GError* error = nullptr;
  GUnixFDList* out_fds = nullptr;
  GVariant* result = g_dbus_connection_call_with_unix_fd_list_sync(
      as_connection(connection_), destination.c_str(), path.c_str(), interface.c_str(),
      method.c_str(), g_variant_builder_end(&builder), nullptr, G_DBUS_CALL_FLAGS_NONE,
      timeout_ms(timeout), nullptr, &out_fds, nullptr, &error);
  if (!result) {
    if (out_fds) g_object_unref(out_fds);
    const bool timed_out = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    return base::make_error(take_message(error),
                            timed_out ? base::ErrorKind::kTimeout : base::ErrorKind::kIo);
  }
  DbusReply reply;
  if (out_fds) {
    gint count = 0;
    gint* fds = g_unix_fd_list_steal_fds(out_fds, &count);
    for (gint i = 0; i < count; ++i) reply.fds.push_back(fds[i]);
    g_free(fds);
    g_object_unref(out_fds);
  }
  const gsize children = g_variant_n_children(result);
  for (gsize i = 0; i < children; ++i) {
    GVariant* child = g_variant_get_child_value(result, i);
    if (g_variant_is_of_type(child, G_VARIANT_TYPE_UINT32)) {
      reply.values.emplace_back(static_cast<std::uint32_t>(g_variant_get_uint32(child)));
    } else if (g_variant_is_of_type(child, G_VARIANT_TYPE_STRING) ||
               g_variant_is_of_type(child, G_VARIANT_TYPE_OBJECT_PATH) ||
               g_variant_is_of_type(child, G_VARIANT_TYPE_SIGNATURE)) {
      reply.values.emplace_back(std::string(g_variant_get_string(child, nullptr)));
    } else {
      reply.values.emplace_back(DbusOther{g_variant_get_type_string(child)});
    }
    g_variant_unref(child);
  }
  g_variant_unref(result);
  return reply;
}

KeepAwake::KeepAwake(KeepAwake&& other) noexcept
    : logind_fd_(std::exchange(other.logind_fd_, -1)),
      screensaver_(std::exchange(other.screensaver_, std::nullopt)),
      timeout_(other.timeout_) {}

KeepAwake& KeepAwake::operator=(KeepAwake&& other) noexcept {
  if (this != &other) {
    release();
    logind_fd_ = std::exchange(other.logind_fd_, -1);
    screensaver_ = std::exchange(other.screensaver_, std::nullopt);
    timeout_ = other.timeout_;
  }
  return *this;
}

KeepAwake::~KeepAwake() { release(); }

void KeepAwake::release() {
  // logind ends an inhibitor lock when its last descriptor closes.
  if (logind_fd_ >= 0) ::close(std::exchange(logind_fd_, -1));
  if (screensaver_) {
    auto released = screensaver_->bus.call(
        "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
        "org.freedesktop.ScreenSaver", "UnInhibit", {screensaver_->cookie}, timeout_);
    if (!released)
      LOG_DEBUG(kTarget, "screen-saver UnInhibit failed, closing the bus instead ({})",
                released.error().message());
    // Closing the connection also ends an inhibit that the call did not end.
    screensaver_.reset();
  }
}

base::Result<KeepAwake> keep_awake(const KeepAwakeRequest& request) {
  if (!request.display && !request.idle && !request.sleep)
    return base::make_error("the keep-awake request asks for nothing",
                            base::ErrorKind::kInvalidData);
  const std::string who = request.app_name.value_or(vqz_common::config::app_name());
  const std::string why = request.reason.value_or("incoming session");
  KeepAwake lock;
  lock.timeout_ = request.timeout;
  if (request.idle || request.sleep) {
    std::string what = request.idle ? "idle" : "";
    if (request.sleep) what += what.empty() ? "sleep" : ":sleep";
    auto bus = DbusConnection::open_system_bus(request.timeout);
    if (!bus) return std::unexpected(bus.error().context("no system bus for logind: "));
    auto reply = bus->call("org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "Inhibit", {what, who, why, "block"},
                           request.timeout);
    if (!reply) return std::unexpected(reply.error().context("logind Inhibit failed: "));
    const bool is_handle = !reply->values.empty() &&
                           std::holds_alternative<DbusOther>(reply->values.front()) &&
                           std::get<DbusOther>(reply->values.front()).type == "h";
    lock.logind_fd_ = is_handle ? reply->take_fd(0) : -1;
    if (lock.logind_fd_ < 0)
      return base::make_error("logind Inhibit answered without a descriptor",
                              base::ErrorKind::kInvalidData);
  }
  if (request.display) {
    auto bus = DbusConnection::open_session_bus(request.timeout);
    if (!bus) return std::unexpected(bus.error().context("no session bus for the screen saver: "));
    auto reply = bus->call("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                           "org.freedesktop.ScreenSaver", "Inhibit", {who, why}, request.timeout);
    if (!reply) return std::unexpected(reply.error().context("screen-saver Inhibit failed: "));
    if (reply->values.empty() || !std::holds_alternative<std::uint32_t>(reply->values.front()))
      return base::make_error("screen-saver Inhibit answered without a cookie",
                              base::ErrorKind::kInvalidData);
    lock.screensaver_.emplace(
        KeepAwake::ScreenSaver{std::move(*bus), std::get<std::uint32_t>(reply->values.front())});
  }
  return lock;
}

}  // namespace libquorvane::platform::linux
