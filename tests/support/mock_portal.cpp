#include "tests/support/mock_portal.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

namespace test_support {
namespace {

constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
    <property name="version" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="NotifyPointerMotion"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyPointerMotionAbsolute"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyPointerButton"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <method name="NotifyPointerAxis"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyKeyboardKeycode"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <method name="NotifyKeyboardKeysym"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

std::string print(GVariant* v) {
  gchar* t = g_variant_print(v, TRUE);
  std::string s(t);
  g_free(t);
  return s;
}

}  // namespace

struct MockPortal::Impl {
  MockPortalScript script;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  GDBusConnection* forger = nullptr;
  GDBusNodeInfo* node = nullptr;
  std::vector<guint> registrations;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<MockPortalCall> calls;
  std::vector<std::string> property_reads;
  std::vector<int> kept_fds;
  std::function<void(const MockPortalCall&)> observer;
  int session_counter = 0;

  void respond(const std::string& method, const std::string& destination, const std::string& path,
               const std::string& default_results) {
    MockPortalAnswer answer;
    if (auto it = script.answers.find(method); it != script.answers.end()) answer = it->second;
    if (answer.never) return;
    std::string results = answer.results.empty() ? default_results : answer.results;
    auto send = [this, answer, destination, path, results] {
      if (script.forge_code) {
        g_dbus_connection_emit_signal(
            forger, destination.c_str(), path.c_str(), "org.freedesktop.portal.Request", "Response",
            g_variant_new("(u@a{sv})", *script.forge_code,
                          g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
            nullptr);
        g_dbus_connection_flush_sync(forger, nullptr, nullptr);
      }
      GVariant* params;
      if (answer.malformed) {
        params = g_variant_new("(s)", "not a response");
      } else {
        GError* error = nullptr;
        GVariant* r =
            g_variant_parse(G_VARIANT_TYPE_VARDICT, results.c_str(), nullptr, nullptr, &error);
        if (!r) {
          g_error_free(error);
          r = g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
        }
        params = g_variant_new("(u@a{sv})", answer.code, r);
      }
      g_dbus_connection_emit_signal(connection, destination.c_str(), path.c_str(),
                                    "org.freedesktop.portal.Request", "Response", params, nullptr);
    };
    struct Later {
      std::function<void()> f;
    };
    auto* later = new Later{send};
    GSource* source = g_timeout_source_new(static_cast<guint>(answer.delay.count()));
    g_source_set_callback(
        source,
        [](gpointer p) -> gboolean {
          static_cast<Later*>(p)->f();
          return G_SOURCE_REMOVE;
        },
        later, [](gpointer p) { delete static_cast<Later*>(p); });
    g_source_attach(source, context);
    g_source_unref(source);
  }

  void call(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface,
            const gchar* method, GVariant* params, GDBusMethodInvocation* invocation) {
    MockPortalCall record{interface, method, sender, "", "", ""};
    if (std::string_view(method).starts_with("Notify")) {
      // Input notifications: recorded with all their arguments, answered at once.
      record.arguments = print(params);
      std::function<void(const MockPortalCall&)> observe;
      std::string error;
      {
        std::lock_guard lock(mutex);
        calls.push_back(record);
        observe = observer;
        auto it = script.notify_errors.find(method);
        if (it != script.notify_errors.end() && it->second > 0) {
          --it->second;
          error = "org.freedesktop.DBus.Error.Failed";
        }
      }
      if (observe) observe(record);
      if (!error.empty()) {
        g_dbus_method_invocation_return_dbus_error(invocation, error.c_str(),
                                                   "refused by the script");
      } else {
        g_dbus_method_invocation_return_value(invocation, nullptr);
      }
      return;
    }
    GVariant* options = nullptr;
    const gsize n = g_variant_n_children(params);
    if (n > 0) options = g_variant_get_child_value(params, n - 1);
    if (options) record.options = print(options);
    std::string token;
    if (options) {
      const char* t = nullptr;
      if (g_variant_lookup(options, "handle_token", "&s", &t)) token = t;
    }
    std::string unique = sender + 1;
    for (char& c : unique) {
      if (c == '.') c = '_';
    }
    if (!token.empty()) {
      record.request_path = "/org/freedesktop/portal/desktop/request/" + unique + "/" + token;
    }
    std::function<void(const MockPortalCall&)> observe;
    {
      std::lock_guard lock(mutex);
      calls.push_back(record);
      observe = observer;
    }
    if (observe) observe(record);
    const std::string m = method;
    if (m == "OpenPipeWireRemote") {
      if (options) g_variant_unref(options);
      if (!script.open_pipewire_remote_error.empty()) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, script.open_pipewire_remote_error.c_str(), "refused by the script");
        return;
      }
      int fd = -1;
      if (!script.pipewire_socket.empty()) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, script.pipewire_socket.c_str(), sizeof addr.sun_path - 1);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      } else {
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        fd = pair[0];
        std::lock_guard lock(mutex);
        kept_fds.push_back(pair[1]);
      }
      GUnixFDList* list = g_unix_fd_list_new_from_array(&fd, 1);
      g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0),
                                                              list);
      g_object_unref(list);
      return;
    }
    if (options) g_variant_unref(options);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(o)", record.request_path.c_str()));
    std::string results = "{}";
    if (m == "CreateSession") {
      results = "{'session_handle': <'/org/freedesktop/portal/desktop/session/" + unique + "/s" +
                std::to_string(++session_counter) + "'>}";
    } else if (m == "Start") {
      results = script.start_results;
    }
    respond(m, sender, record.request_path, results);
  }

  GVariant* property(const gchar* interface, const gchar* name, GError** error) {
    {
      std::lock_guard lock(mutex);
      property_reads.push_back(std::string(interface) + "." + name);
    }
    std::optional<std::uint32_t> value;
    const std::string i = interface, n = name;
    if (i == "org.freedesktop.portal.ScreenCast" && n == "version")
      value = script.screen_cast_version;
    if (i == "org.freedesktop.portal.ScreenCast" && n == "AvailableCursorModes") {
      value = script.cursor_modes;
    }
    if (i == "org.freedesktop.portal.RemoteDesktop" && n == "version") {
      value = script.remote_desktop_version;
    }
    if (!value) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No such property %s", name);
      return nullptr;
    }
    return g_variant_new_uint32(*value);
  }
};

namespace {
void on_call(GDBusConnection* c, const gchar* sender, const gchar* path, const gchar* interface,
             const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
             gpointer data) {
  static_cast<MockPortal::Impl*>(data)->call(c, sender, path, interface, method, params,
                                             invocation);
}
GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                      const gchar* name, GError** error, gpointer data) {
  return static_cast<MockPortal::Impl*>(data)->property(interface, name, error);
}
const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};

GDBusConnection* connect_to(const std::string& address, std::string* error_text) {
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!c) {
    *error_text = error->message;
    g_error_free(error);
  }
  return c;
}
}  // namespace

base::Result<std::unique_ptr<MockPortal>> MockPortal::start(const std::string& bus_address,
                                                            MockPortalScript script) {
  std::unique_ptr<MockPortal> portal(new MockPortal());
  auto impl = std::make_unique<Impl>();
  impl->script = std::move(script);
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  g_main_context_push_thread_default(impl->context);
  std::string error_text;
  impl->connection = connect_to(bus_address, &error_text);
  if (impl->connection) impl->forger = connect_to(bus_address, &error_text);
  if (!impl->connection || !impl->forger) {
    g_main_context_pop_thread_default(impl->context);
    return base::make_error("mock portal cannot connect: " + error_text);
  }
  g_dbus_connection_set_exit_on_close(impl->connection, FALSE);
  g_dbus_connection_set_exit_on_close(impl->forger, FALSE);
  impl->node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  for (int i = 0; impl->node->interfaces[i]; ++i) {
    GDBusInterfaceInfo* info = impl->node->interfaces[i];
    const std::string name = info->name;
    if (name == "org.freedesktop.portal.ScreenCast" && !impl->script.screen_cast) continue;
    if (name == "org.freedesktop.portal.RemoteDesktop" && !impl->script.remote_desktop) continue;
    impl->registrations.push_back(
        g_dbus_connection_register_object(impl->connection, "/org/freedesktop/portal/desktop", info,
                                          &vtable, impl.get(), nullptr, nullptr));
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      impl->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_main_context_pop_thread_default(impl->context);
  if (!reply) {
    std::string text = error->message;
    g_error_free(error);
    return base::make_error("mock portal cannot own its name: " + text);
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result != 1) return base::make_error("mock portal: the name is owned already");
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    g_main_context_push_thread_default(raw->context);
    g_main_loop_run(raw->loop);
    g_main_context_pop_thread_default(raw->context);
  });
  portal->impl_ = std::move(impl);
  return portal;
}

MockPortal::~MockPortal() {
  if (!impl_) return;
  g_main_loop_quit(impl_->loop);
  // The loop may not have started yet: quit again from inside it.
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop, nullptr);
  g_source_attach(idle, impl_->context);
  g_source_unref(idle);
  impl_->thread.join();
  for (guint id : impl_->registrations) g_dbus_connection_unregister_object(impl_->connection, id);
  g_dbus_connection_close_sync(impl_->connection, nullptr, nullptr);
  g_dbus_connection_close_sync(impl_->forger, nullptr, nullptr);
  g_object_unref(impl_->connection);
  g_object_unref(impl_->forger);
  g_dbus_node_info_unref(impl_->node);
  while (g_main_context_iteration(impl_->context, FALSE)) {
  }
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
  for (int fd : impl_->kept_fds) ::close(fd);
}

void MockPortal::on_call(std::function<void(const MockPortalCall&)> observer) {
  std::lock_guard lock(impl_->mutex);
  impl_->observer = std::move(observer);
}

std::vector<MockPortalCall> MockPortal::calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}

std::vector<std::string> MockPortal::methods() const {
  std::vector<std::string> out;
  for (const auto& c : calls()) out.push_back(c.method);
  return out;
}

std::vector<std::string> MockPortal::property_reads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->property_reads;
}

}  // namespace test_support

namespace test_support {

base::Result<MockPortalScript> mock_portal_script_from_json(const std::string& text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return base::make_error("the script is no object");
  MockPortalScript s;
  const auto version = [&](const char* key, std::optional<std::uint32_t>& out) {
    if (!json.contains(key)) return;
    if (json[key].is_null()) {
      out.reset();
    } else {
      out = json[key].get<std::uint32_t>();
    }
  };
  try {
    s.screen_cast = json.value("screen_cast", s.screen_cast);
    s.remote_desktop = json.value("remote_desktop", s.remote_desktop);
    version("screen_cast_version", s.screen_cast_version);
    version("remote_desktop_version", s.remote_desktop_version);
    version("cursor_modes", s.cursor_modes);
    version("forge_code", s.forge_code);
    s.start_results = json.value("start_results", s.start_results);
    s.pipewire_socket = json.value("pipewire_socket", s.pipewire_socket);
    s.open_pipewire_remote_error =
        json.value("open_pipewire_remote_error", s.open_pipewire_remote_error);
    if (json.contains("answers")) {
      for (const auto& [method, a] : json["answers"].items()) {
        MockPortalAnswer answer;
        answer.code = a.value("code", 0u);
        answer.delay = std::chrono::milliseconds(a.value("delay_ms", 0));
        answer.never = a.value("never", false);
        answer.malformed = a.value("malformed", false);
        answer.results = a.value("results", std::string());
        s.answers[method] = answer;
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return base::make_error(std::string("bad script: ") + e.what());
  }
  return s;
}

int mock_portal_main(int argc, char** argv) {
  std::string bus;
  std::string script_path;
  std::string log_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--bus") bus = argv[i + 1];
    if (flag == "--script") script_path = argv[i + 1];
    if (flag == "--log") log_path = argv[i + 1];
  }
  if (bus.empty()) {
    std::fprintf(stderr, "usage: mock-portal --bus ADDRESS [--script FILE.json]\n");
    return 2;
  }
  MockPortalScript script;
  if (!script_path.empty()) {
    std::ifstream in(script_path);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = mock_portal_script_from_json(text.str());
    if (!parsed) {
      std::fprintf(stderr, "mock-portal: %s\n", parsed.error().message().c_str());
      return 2;
    }
    script = std::move(*parsed);
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  auto portal = MockPortal::start(bus, std::move(script));
  if (!portal) {
    std::fprintf(stderr, "mock-portal: %s\n", portal.error().message().c_str());
    return 1;
  }
  FILE* out = log_path.empty() ? stdout : std::fopen(log_path.c_str(), "a");
  if (!out) return 1;
  (*portal)->on_call([out](const MockPortalCall& c) {
    const nlohmann::json line = {{"interface", c.interface},
                                 {"method", c.method},
                                 {"sender", c.sender},
                                 {"request_path", c.request_path},
                                 {"options", c.options}};
    std::fprintf(out, "%s\n",
                 line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    std::fflush(out);
  });
  std::fprintf(out, "{\"ready\":true}\n");
  std::fflush(out);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}

}  // namespace test_support
