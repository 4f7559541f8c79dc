#include "src/platform/linux/fake_dbus_service.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <future>

namespace libquorvane::platform::linux {

struct FakeDbusService::State {
  std::string address, bus_name, path, interface;
  std::vector<Method> methods;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, Answer> answers;
  std::vector<Call> calls;
  std::vector<int> read_ends;
  std::vector<GDBusMethodInvocation*> unanswered;

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
};

namespace {

std::string introspection(const FakeDbusService::State& s) {
  std::string xml = "<node><interface name='" + s.interface + "'>";
  for (const auto& m : s.methods) {
    xml += "<method name='" + m.name + "'>";
    for (char c : m.in) xml += std::string("<arg direction='in' type='") + c + "'/>";
    for (char c : m.out) xml += std::string("<arg direction='out' type='") + c + "'/>";
    xml += "</method>";
  }
  return xml + "</interface></node>";
}

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* s = static_cast<FakeDbusService::State*>(data);
  gchar* printed = g_variant_print(parameters, FALSE);
  FakeDbusService::Answer answer;
  {
    std::lock_guard lock(s->mutex);
    s->calls.push_back({method, printed});
    if (auto it = s->answers.find(method); it != s->answers.end()) answer = it->second;
  }
  g_free(printed);
  s->changed.notify_all();
  switch (answer.kind) {
    case FakeDbusService::Answer::kError:
      g_dbus_method_invocation_return_dbus_error(invocation, answer.error_name.c_str(),
                                                 answer.error_message.c_str());
      return;
    case FakeDbusService::Answer::kSilent: {
      std::lock_guard lock(s->mutex);
      s->unanswered.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
      return;
    }
    case FakeDbusService::Answer::kValue:
      break;
  }
  GVariant* value = nullptr;
  if (!answer.value.empty()) {
    value = g_variant_parse(nullptr, answer.value.c_str(), nullptr, nullptr, nullptr);
  }
  if (!answer.with_fd) {
    g_dbus_method_invocation_return_value(invocation, value);
    if (value) g_variant_unref(value);
    return;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                               "pipe failed");
    if (value) g_variant_unref(value);
    return;
  }
  GUnixFDList* fds = g_unix_fd_list_new();
  g_unix_fd_list_append(fds, ends[1], nullptr);
  ::close(ends[1]);
  {
    std::lock_guard lock(s->mutex);
    s->read_ends.push_back(ends[0]);
  }
  g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, value, fds);
  if (value) g_variant_unref(value);
  g_object_unref(fds);
}

const GDBusInterfaceVTable kVtable = {on_method_call, nullptr, nullptr, {}};

}  // namespace

base::Result<std::unique_ptr<FakeDbusService>> FakeDbusService::start(const std::string& address,
                                                                      const std::string& bus_name,
                                                                      const std::string& path,
                                                                      const std::string& interface,
                                                                      std::vector<Method> methods) {
  std::unique_ptr<FakeDbusService> service(new FakeDbusService());
  auto s = std::make_shared<State>();
  s->address = address;
  s->bus_name = bus_name;
  s->path = path;
  s->interface = interface;
  s->methods = std::move(methods);
  s->context = g_main_context_new();
  s->loop = g_main_loop_new(s->context, FALSE);
  service->state_ = s;
  std::promise<std::string> ready;
  auto started = ready.get_future();
  service->thread_ = std::thread([s, &ready] {
    g_main_context_push_thread_default(s->context);
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        s->address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    guint registration = 0;
    GDBusNodeInfo* node = nullptr;
    std::string failure;
    if (!connection) {
      failure = error->message;
      g_clear_error(&error);
    } else {
      node = g_dbus_node_info_new_for_xml(introspection(*s).c_str(), &error);
      if (node)
        registration = g_dbus_connection_register_object(
            connection, s->path.c_str(), node->interfaces[0], &kVtable, s.get(), nullptr, &error);
      GVariant* owned =
          registration ? g_dbus_connection_call_sync(
                             connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "RequestName",
                             g_variant_new("(su)", s->bus_name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                             G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error)
                       : nullptr;
      if (!owned) {
        failure = error ? error->message : "registration failed";
        g_clear_error(&error);
      } else {
        guint32 code = 0;
        g_variant_get(owned, "(u)", &code);
        g_variant_unref(owned);
        if (code != 1) failure = "the bus name is taken";
      }
    }
    ready.set_value(failure);
    if (failure.empty()) g_main_loop_run(s->loop);
    {
      std::lock_guard lock(s->mutex);
      for (auto* invocation : s->unanswered) g_object_unref(invocation);
      s->unanswered.clear();
    }
    if (registration) g_dbus_connection_unregister_object(connection, registration);
    if (node) g_dbus_node_info_unref(node);
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    while (g_main_context_iteration(s->context, FALSE)) {
    }
    g_main_context_pop_thread_default(s->context);
  });
  std::string failure = started.get();
  if (!failure.empty()) {
    service->thread_.join();
    service->thread_ = std::thread();
    return base::make_error("fake D-Bus service " + bus_name + ": " + failure);
  }
  return service;
}

FakeDbusService::~FakeDbusService() {
  if (!state_) return;
  // The quit is a source of the service's context: a quit called before the thread entered its
  // loop would be lost (the loop's start clears it), and the join would wait for ever.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop, nullptr);
  g_source_attach(quit, state_->context);
  g_source_unref(quit);
  if (thread_.joinable()) thread_.join();
  for (int fd : state_->read_ends) ::close(fd);
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

void FakeDbusService::set_answer(const std::string& method, Answer answer) {
  std::lock_guard lock(state_->mutex);
  state_->answers[method] = std::move(answer);
}

std::vector<FakeDbusService::Call> FakeDbusService::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::vector<std::string> FakeDbusService::method_names() const {
  std::vector<std::string> names;
  for (const auto& call : calls()) names.push_back(call.method);
  return names;
}

bool FakeDbusService::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->calls.size() >= count; });
}

std::size_t FakeDbusService::held_descriptors() const {
  std::lock_guard lock(state_->mutex);
  std::size_t held = 0;
  for (int fd : state_->read_ends) {
    pollfd p{fd, POLLIN, 0};
    // The read end sees the hang-up once every copy of the write end is closed.
    if (::poll(&p, 1, 0) == 0) ++held;
  }
  return held;
}

bool FakeDbusService::wait_for_held_descriptors(std::size_t count,
                                                std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (held_descriptors() != count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

base::Result<std::unique_ptr<PrivateBuses>> PrivateBuses::start() {
  auto buses = std::make_unique<PrivateBuses>();
  auto system = test_support::DbusSession::start();
  if (!system) return std::unexpected(system.error());
  auto session = test_support::DbusSession::start();
  if (!session) return std::unexpected(session.error());
  buses->system_ = std::move(*system);
  buses->session_ = std::move(*session);
  buses->env_ = std::make_unique<test_support::ScopedEnv>(
      std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", buses->system_->address()},
                                         {"DBUS_SESSION_BUS_ADDRESS", buses->session_->address()}});
  return buses;
}

std::vector<FakeDbusService::Method> logind_methods() {
  return {{"Inhibit", "ssss", "h"}, {"Reboot", "b", ""}};
}
std::vector<FakeDbusService::Method> screensaver_methods() {
  return {{"Inhibit", "ss", "u"}, {"UnInhibit", "u", ""}};
}
std::vector<FakeDbusService::Method> gnome_session_methods() {
  return {{"Inhibit", "susu", "u"}, {"Uninhibit", "u", ""}};
}
std::vector<FakeDbusService::Method> power_management_methods() {
  return {{"Inhibit", "ss", "u"}, {"UnInhibit", "u", ""}};
}

}  // namespace libquorvane::platform::linux
