#include "libs/pixora/src/wayland/portal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "libs/base/descriptors.h"
#include "libs/pixora/src/wayland/gdbus.h"
#include "libs/pixora/src/wayland/stage_error.h"
#include "libs/vqz_common/log/log.h"

namespace pixora::wayland {
namespace {

constexpr const char* kLog = "pixora::wayland::pipewire";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kFailedError = "org.freedesktop.DBus.Error.Failed";
constexpr const char* kStageNames[] = {"create-session", "create-session", "select-devices",
                                       "select-sources", "start",          "open-pipewire-remote"};

const char* stage_name(int stage) {
  return stage >= 1 && stage <= 5 ? kStageNames[stage] : "create-session";
}

using gdbus::ErrorPtr;
using gdbus::failure_of;
using gdbus::failure_text;
using gdbus::reply_has_type;
using gdbus::shape_failure;
using gdbus::VariantPtr;

std::expected<gdbus::CallReply, DBusFailure> call_portal(GDBusConnection* c, const char* interface,
                                                         const char* method, GVariant* args,
                                                         std::chrono::milliseconds timeout) {
  return gdbus::call_method(c, kPortalName, kPortalPath, interface, method, args, timeout);
}

std::expected<std::uint32_t, DBusFailure> property_get(GDBusConnection* c, const char* interface,
                                                       const char* property,
                                                       std::chrono::milliseconds timeout) {
  return gdbus::uint32_property(c, kPortalName, kPortalPath, interface, property, timeout);
}

// The state every Response handler of one request shares.
struct RequestState {
  std::mutex mutex;
  std::optional<UniqueFd> pipewire_fd;
  std::vector<PortalStream> streams;
  std::atomic<bool> failed{false};
  FirstErrorSlot first_error;
  std::atomic<int> stage{1};
  std::optional<std::string> session_handle;
  // The unique name that answered our calls to the portal: Responses count only from it.
  std::string portal_owner;

  GDBusConnection* connection = nullptr;
  const PortalEnv* env = nullptr;
  bool capture_cursor = false;
  bool restore_supported = false;
  std::vector<guint> subscriptions;
};

bool screen_cast_mode(const RequestState& s) { return s.env->server_running(); }

struct Handler {
  std::shared_ptr<RequestState> state;
  int own_stage;
};

void remember_owner(RequestState& s, const std::string& sender) {
  std::lock_guard lock(s.mutex);
  if (s.portal_owner.empty()) s.portal_owner = sender;
}

void add_dict_entry(GVariantBuilder* b, const char* key, GVariant* value) {
  g_variant_builder_add(b, "{sv}", key, value);
}

void on_response(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                 const gchar*, GVariant* parameters, gpointer data);

// Subscribes the next handler on the request path of `token`; false when the path is unusable.
base::Result<void> register_handler(const std::shared_ptr<RequestState>& s, int own_stage,
                                    const char* token) {
  const char* unique = g_dbus_connection_get_unique_name(s->connection);
  auto path = portal_request_path(unique ? unique : "", token);
  if (!path) return std::unexpected(path.error());
  auto* handler = new Handler{s, own_stage};
  const guint id = g_dbus_connection_signal_subscribe(
      s->connection, kPortalName, kRequest, "Response", path->c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_response, handler,
      [](gpointer p) { delete static_cast<Handler*>(p); });
  std::lock_guard lock(s->mutex);
  s->subscriptions.push_back(id);
  return {};
}

void fail_with(RequestState& s, std::string text) {
  s.first_error.record(std::move(text));
  s.failed = true;
}

void log_options(const char* method, GVariant* options) {
  LOG_DEBUG(kLog, "Portal {} options: {}", method, portal_results_log_text(options));
}

void add_restore_options(RequestState& s, GVariantBuilder* b, bool screen_cast) {
  if (!s.restore_supported) return;
  const std::string token = s.env->options->get_local_option(
      screen_cast ? kRestoreTokenOption : kRemoteDesktopRestoreTokenOption);
  if (!token.empty()) add_dict_entry(b, "restore_token", g_variant_new_string(token.c_str()));
  add_dict_entry(b, "persist_mode", g_variant_new_uint32(2));
}

// The session's handle, copied under the state's lock.
std::string copy_session_handle(RequestState& s) {
  std::lock_guard lock(s.mutex);
  return *s.session_handle;
}

// Runs one step with a handle token: the stage is set, the handler registered, then the call
// made. A failed call is the step's D-Bus failure; a failed registration the caller's.
base::Result<void> request_step(const std::shared_ptr<RequestState>& s, int stage,
                                const char* token, const char* interface, const char* method,
                                GVariant* args) {
  g_variant_ref_sink(args);
  VariantPtr owned(args);
  s->stage = stage;
  if (auto r = register_handler(s, stage, token); !r) {
    // Before the first request this is the step's own failure; later it is the failure of the
    // handler that runs the step, which marks it "internal" under the stage just set.
    if (stage == 1) {
      return std::unexpected(portal_stage_error(
          "create-session", failure_text(kFailedError, "Failed to construct portal request path")));
    }
    return r;
  }
  auto reply = call_portal(s->connection, interface, method, args, s->env->call_timeout);
  if (!reply) return std::unexpected(portal_stage_error(stage_name(stage), reply.error()));
  remember_owner(*s, reply->sender);
  if (!reply_has_type(reply->message.get(), "(o)")) {
    return std::unexpected(portal_stage_error(stage_name(stage), shape_failure("(o)")));
  }
  return {};
}

base::Result<void> select_sources(const std::shared_ptr<RequestState>& s) {
  const bool screen_cast = screen_cast_mode(*s);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  add_dict_entry(&b, "handle_token", g_variant_new_string("u3"));
  add_dict_entry(&b, "types", g_variant_new_uint32(1));
  if (s->env->server_running()) add_dict_entry(&b, "multiple", g_variant_new_boolean(TRUE));
  if (screen_cast) {
    add_restore_options(*s, &b, true);
    if (s->capture_cursor) {
      if (auto modes = portal_cursor_modes(*s->env); modes && (*modes & 2u)) {
        add_dict_entry(&b, "cursor_mode", g_variant_new_uint32(2));
      }
    }
  }
  GVariant* options = g_variant_builder_end(&b);
  log_options("SelectSources", options);
  const std::string handle = copy_session_handle(*s);
  return request_step(s, 3, "u3", kScreenCast, "SelectSources",
                      g_variant_new("(o@a{sv})", handle.c_str(), options));
}

base::Result<void> select_devices(const std::shared_ptr<RequestState>& s) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  add_dict_entry(&b, "handle_token", g_variant_new_string("u2"));
  add_dict_entry(&b, "types", g_variant_new_uint32(7));
  add_restore_options(*s, &b, false);
  GVariant* options = g_variant_builder_end(&b);
  log_options("SelectDevices", options);
  const std::string handle = copy_session_handle(*s);
  return request_step(s, 2, "u2", kRemoteDesktop, "SelectDevices",
                      g_variant_new("(o@a{sv})", handle.c_str(), options));
}

base::Result<void> start(const std::shared_ptr<RequestState>& s) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  add_dict_entry(&b, "handle_token", g_variant_new_string("u4"));
  GVariant* options = g_variant_builder_end(&b);
  log_options("Start", options);
  const std::string handle = copy_session_handle(*s);
  return request_step(s, 4, "u4", screen_cast_mode(*s) ? kScreenCast : kRemoteDesktop, "Start",
                      g_variant_new("(os@a{sv})", handle.c_str(), "", options));
}

base::Result<void> open_pipewire_remote(const std::shared_ptr<RequestState>& s) {
  s->stage = 5;
  const std::string handle = copy_session_handle(*s);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  auto reply = call_portal(s->connection, kScreenCast, "OpenPipeWireRemote",
                           g_variant_new("(oa{sv})", handle.c_str(), &b), s->env->call_timeout);
  if (!reply) return std::unexpected(portal_stage_error("open-pipewire-remote", reply.error()));
  GDBusMessage* m = reply->message.get();
  GUnixFDList* list = g_dbus_message_get_unix_fd_list(m);
  if (!reply_has_type(m, "(h)") || !list) {
    return std::unexpected(portal_stage_error("open-pipewire-remote", shape_failure("(h)")));
  }
  gint32 index = 0;
  g_variant_get(g_dbus_message_get_body(m), "(h)", &index);
  GError* raw = nullptr;
  const int fd = g_unix_fd_list_get(list, index, &raw);
  ErrorPtr error(raw);
  if (fd < 0) {
    return std::unexpected(portal_stage_error("open-pipewire-remote", failure_of(error.get())));
  }
  std::lock_guard lock(s->mutex);
  s->pipewire_fd = UniqueFd(fd);
  return {};
}

base::Result<void> start_response(const std::shared_ptr<RequestState>& s, GVariant* results) {
  const bool screen_cast = screen_cast_mode(*s);
  if (s->restore_supported) {
    const char* token = nullptr;
    const bool has = g_variant_lookup(results, "restore_token", "&s", &token);
    if (screen_cast) {
      if (has) s->env->options->set_local_option(kRestoreTokenOption, token);
    } else {
      s->env->options->set_local_option(kRemoteDesktopRestoreTokenOption, has ? token : "");
    }
  }
  VariantPtr streams(g_variant_lookup_value(results, "streams", nullptr));
  bool position_seen = false;
  std::vector<PortalStream> parsed;
  if (streams) parsed = portal_streams_parse(streams.get(), &position_seen);
  if (position_seen && s->env->stream_positions_known != nullptr)
    *s->env->stream_positions_known = true;
  if (parsed.empty()) return std::unexpected(wl_stage_error("start", "no-source", ""));
  {
    std::lock_guard lock(s->mutex);
    s->streams.insert(s->streams.end(), parsed.begin(), parsed.end());
  }
  return open_pipewire_remote(s);
}

base::Result<void> handler_action(const std::shared_ptr<RequestState>& s, int own_stage,
                                  GVariant* results) {
  switch (own_stage) {
    case 1: {
      VariantPtr handle(g_variant_lookup_value(results, "session_handle", nullptr));
      if (!handle) {
        return base::make_error(fmt::format("Failed to obtain session_handle from response: {}",
                                            portal_results_log_text(results)));
      }
      if (!g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING) &&
          !g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_OBJECT_PATH)) {
        return base::make_error("Failed to convert session_handle to string.");
      }
      const char* text = g_variant_get_string(handle.get(), nullptr);
      if (!g_variant_is_object_path(text)) {
        return base::make_error("The portal's session_handle is not an object path.");
      }
      {
        std::lock_guard lock(s->mutex);
        s->session_handle = text;
      }
      return screen_cast_mode(*s) ? select_sources(s) : select_devices(s);
    }
    case 2:
      return select_sources(s);
    case 3:
      return start(s);
    case 4:
      return start_response(s, results);
    default:
      return {};
  }
}

void on_response(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                 const gchar*, GVariant* parameters, gpointer data) {
  auto* handler = static_cast<Handler*>(data);
  const std::shared_ptr<RequestState> s = handler->state;
  {
    std::lock_guard lock(s->mutex);
    if (s->portal_owner.empty() || !sender || s->portal_owner != sender) {
      LOG_WARN(kLog, "Ignoring a portal Response from {}, which does not own {}",
               sender ? sender : "(none)", kPortalName);
      return;
    }
  }
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  guint32 code = 0;
  GVariant* raw_results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &code, &raw_results);
  VariantPtr results(raw_results);
  LOG_DEBUG(kLog, "Response from DBus: response: {}, message: {}",
            fmt::format("OrgFreedesktopPortalRequestResponse {{ response: {}, results: {} }}", code,
                        portal_results_log_text(results.get())),
            fmt::format("Signal {{ sender: {}, path: {} }}", sender, path));
  if (s->failed) return;
  if (code != 0) {
    if (code == 1) {
      LOG_WARN(kLog, "DBus response: User cancelled interaction.");
    } else if (code == 2) {
      LOG_WARN(kLog, "DBus response: User interaction ended in some other way.");
    } else {
      LOG_WARN(kLog, "DBus response: Unknown error, code: {}.", code);
    }
    const auto c = response_code_category(code);
    fail_with(*s, stage_error_text(stage_name(handler->own_stage), c.category, c.detail));
    return;
  }
  if (auto r = handler_action(s, handler->own_stage, results.get()); !r) {
    LOG_WARN(kLog, "Error requesting screen capture via dbus: {}", r.error().message());
    fail_with(*s, wrap_step_failure(r.error().message(), stage_name(s->stage)));
  }
}

}  // namespace

namespace {

constexpr int kSpareDescriptors = 8;
constexpr const char* kNoDescriptors = "no file descriptors left for a bus connection";

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<UniqueFd> UniqueFd::dup() const {
  const int d = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (d < 0)
    return base::make_error(
        fmt::format("Failed to duplicate the PipeWire descriptor: {}", std::strerror(errno)));
  return UniqueFd(d);
}

base::Result<std::string> portal_request_path(std::string_view unique_name,
                                              std::string_view token) {
  std::string sender(unique_name);
  while (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  std::string path = fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
  if (!g_variant_is_object_path(path.c_str())) {
    return base::make_error(
        dbus_failure_detail(failure_text(kFailedError, "Failed to construct portal request path")));
  }
  return path;
}

namespace {
std::optional<std::uint64_t> as_unsigned(GVariant* v) {
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_BYTE)) return g_variant_get_byte(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT16)) return g_variant_get_uint16(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT64)) return g_variant_get_uint64(v);
  return std::nullopt;
}
std::int64_t as_integer(GVariant* v) {
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT16)) return g_variant_get_int16(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v);
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) return g_variant_get_int64(v);
  if (auto u = as_unsigned(v)) return static_cast<std::int64_t>(*u);
  return 0;
}
// The members of a structure (a variant holding one is opened first) as integers.
std::optional<std::vector<std::int64_t>> integers_of(GVariant* value) {
  VariantPtr opened;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    opened.reset(g_variant_get_variant(value));
    value = opened.get();
  }
  if (!g_variant_is_container(value) || !g_variant_type_is_tuple(g_variant_get_type(value))) {
    return std::nullopt;
  }
  std::vector<std::int64_t> out;
  const gsize n = g_variant_n_children(value);
  for (gsize i = 0; i < n; ++i) {
    VariantPtr child(g_variant_get_child_value(value, i));
    out.push_back(as_integer(child.get()));
  }
  return out;
}
}  // namespace

std::vector<PortalStream> portal_streams_parse(GVariant* streams, bool* position_seen) {
  std::vector<PortalStream> out;
  VariantPtr opened;
  if (g_variant_is_of_type(streams, G_VARIANT_TYPE_VARIANT)) {
    opened.reset(g_variant_get_variant(streams));
    streams = opened.get();
  }
  if (!g_variant_is_of_type(streams, G_VARIANT_TYPE_ARRAY)) return out;
  const gsize n = g_variant_n_children(streams);
  for (gsize i = 0; i < n; ++i) {
    VariantPtr entry(g_variant_get_child_value(streams, i));
    if (!g_variant_type_is_tuple(g_variant_get_type(entry.get())) ||
        g_variant_n_children(entry.get()) < 2) {
      continue;
    }
    VariantPtr first(g_variant_get_child_value(entry.get(), 0));
    const auto node = as_unsigned(first.get());
    // PipeWire's node ids are 32-bit: a larger one names no node.
    if (!node || *node > std::numeric_limits<std::uint32_t>::max()) continue;
    VariantPtr props(g_variant_get_child_value(entry.get(), 1));
    if (!g_variant_is_of_type(props.get(), G_VARIANT_TYPE_VARDICT)) continue;
    PortalStream stream;
    stream.node_id = *node;
    if (VariantPtr t{g_variant_lookup_value(props.get(), "source_type", nullptr)}) {
      const auto type = as_unsigned(t.get());
      if (!type) continue;
      stream.source_type = *type;
    }
    VariantPtr size(g_variant_lookup_value(props.get(), "size", nullptr));
    if (!size) continue;
    const auto sizes = integers_of(size.get());
    if (!sizes) continue;
    if (sizes->size() == 2) {
      stream.width = static_cast<std::size_t>((*sizes)[0]);
      stream.height = static_cast<std::size_t>((*sizes)[1]);
    }
    if (VariantPtr pos{g_variant_lookup_value(props.get(), "position", nullptr)}) {
      if (const auto xy = integers_of(pos.get()); xy && xy->size() == 2) {
        stream.x = static_cast<std::int32_t>((*xy)[0]);
        stream.y = static_cast<std::int32_t>((*xy)[1]);
        if (position_seen) *position_seen = true;
      }
    }
    out.push_back(stream);
  }
  return out;
}

namespace {

// A copy of `v` in which the value of every dictionary entry keyed "restore_token", at any depth,
// reads "<hidden>". Returns a strong (non-floating) reference.
GVariant* without_restore_tokens(GVariant* v) {
  if (!g_variant_is_container(v)) return g_variant_ref(v);
  const gsize n = g_variant_n_children(v);
  std::vector<GVariant*> kids;
  kids.reserve(n);
  const bool entry = g_variant_classify(v) == G_VARIANT_CLASS_DICT_ENTRY;
  for (gsize i = 0; i < n; ++i) {
    GVariant* child = g_variant_get_child_value(v, i);
    if (entry && i == 1 && g_variant_is_of_type(kids[0], G_VARIANT_TYPE_STRING) &&
        std::strcmp(g_variant_get_string(kids[0], nullptr), "restore_token") == 0 &&
        (g_variant_is_of_type(child, G_VARIANT_TYPE_STRING) ||
         g_variant_is_of_type(child, G_VARIANT_TYPE_VARIANT))) {
      GVariant* hidden = g_variant_new_string("<hidden>");
      if (g_variant_is_of_type(child, G_VARIANT_TYPE_VARIANT))
        hidden = g_variant_new_variant(hidden);
      kids.push_back(g_variant_ref_sink(hidden));
    } else {
      kids.push_back(without_restore_tokens(child));
    }
    g_variant_unref(child);
  }
  GVariant* out = nullptr;
  switch (g_variant_classify(v)) {
    case G_VARIANT_CLASS_VARIANT:
      out = g_variant_new_variant(kids[0]);
      break;
    case G_VARIANT_CLASS_MAYBE:
      out = g_variant_new_maybe(g_variant_type_element(g_variant_get_type(v)),
                                n > 0 ? kids[0] : nullptr);
      break;
    case G_VARIANT_CLASS_ARRAY:
      out = g_variant_new_array(g_variant_type_element(g_variant_get_type(v)), kids.data(), n);
      break;
    case G_VARIANT_CLASS_DICT_ENTRY:
      out = g_variant_new_dict_entry(kids[0], kids[1]);
      break;
    default:
      out = g_variant_new_tuple(kids.data(), n);
      break;
  }
  g_variant_ref_sink(out);
  for (GVariant* kid : kids) g_variant_unref(kid);
  return out;
}

}  // namespace

std::string portal_results_log_text(GVariant* results) {
  if (!results) return "{}";
  VariantPtr copy(without_restore_tokens(results));
  gchar* text = g_variant_print(copy.get(), TRUE);
  std::string out(text);
  g_free(text);
  return out;
}

base::Result<std::uint32_t> portal_cursor_modes(const PortalEnv& env) {
  // GLib aborts the process when a main context cannot get its wake-up descriptor.
  if (!base::spare_descriptors(kSpareDescriptors)) return base::make_error(kNoDescriptors);
  gdbus::ContextScope scope;
  DBusFailure failure;
  auto c = gdbus::open_connection(env.bus_address, &failure);
  if (!c) return base::make_error(dbus_failure_detail(failure));
  auto modes = property_get(c->get(), kScreenCast, "AvailableCursorModes", env.call_timeout);
  if (!modes) return base::make_error(dbus_failure_detail(modes.error()));
  return *modes;
}

base::Result<PortalSession> portal_session_request(bool capture_cursor, const PortalEnv& env) {
  // GLib aborts the process when a main context cannot get its wake-up descriptor.
  if (!base::spare_descriptors(kSpareDescriptors)) {
    return std::unexpected(portal_stage_error("session-bus", failure_text("", kNoDescriptors)));
  }
  gdbus::ContextScope scope;
  DBusFailure failure;
  auto connection = gdbus::open_connection(env.bus_address, &failure);
  if (!connection) return std::unexpected(portal_stage_error("session-bus", failure));

  auto s = std::make_shared<RequestState>();
  s->connection = connection->get();
  s->env = &env;
  s->capture_cursor = capture_cursor;
  const bool screen_cast = screen_cast_mode(*s);
  if (auto version = property_get(s->connection, screen_cast ? kScreenCast : kRemoteDesktop,
                                  "version", env.call_timeout)) {
    s->restore_supported = *version >= (screen_cast ? 4u : 2u);
  }

  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  add_dict_entry(&b, "session_handle_token", g_variant_new_string("u1"));
  add_dict_entry(&b, "handle_token", g_variant_new_string("u1"));
  GVariant* options = g_variant_builder_end(&b);
  log_options("CreateSession", options);

  const auto release = [&] {
    std::vector<guint> ids;
    {
      std::lock_guard lock(s->mutex);
      ids.swap(s->subscriptions);
    }
    for (guint id : ids) g_dbus_connection_signal_unsubscribe(s->connection, id);
  };

  auto created = request_step(s, 1, "u1", screen_cast ? kScreenCast : kRemoteDesktop,
                              "CreateSession", g_variant_new("(@a{sv})", options));
  if (!created) {
    release();
    return std::unexpected(
        base::Error(wrap_step_failure(created.error().message(), "create-session")));
  }

  for (int pass = 0; pass < env.max_passes; ++pass) {
    gdbus::dispatch_pass(scope.get(), env.pass_wait);
    if (g_dbus_connection_is_closed(s->connection)) {
      fail_with(*s, portal_stage_error(stage_name(s->stage),
                                       failure_text("org.freedesktop.DBus.Error.Failed",
                                                    "Failed to read/write data, disconnected "
                                                    "from D-Bus?"))
                        .message());
      break;
    }
    {
      std::lock_guard lock(s->mutex);
      if (s->pipewire_fd) break;
    }
    if (s->failed) break;
  }
  release();

  std::optional<UniqueFd> received;
  {
    std::lock_guard lock(s->mutex);
    if (s->pipewire_fd) received = std::move(s->pipewire_fd);
  }
  if (received && !s->failed) {
    std::lock_guard lock(s->mutex);
    if (s->session_handle && !s->streams.empty()) {
      PortalSession session;
      session.streams = s->streams;
      session.session_handle = *s->session_handle;
      session.connection = *connection;
      session.pipewire_fd = std::move(*received);
      session.restore_supported = s->restore_supported;
      return session;
    }
  }
  if (auto first = s->first_error.get()) return std::unexpected(base::Error(*first));
  if (received) return std::unexpected(wl_stage_error("streams", "empty", ""));
  return std::unexpected(wl_stage_error(stage_name(s->stage), "no-response", ""));
}

}  // namespace pixora::wayland
