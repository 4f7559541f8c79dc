/*
 * Plays the desktop's side of tray icons: a thread with its own GLib main loop exports the watcher
 * object and takes registrations, while the test's thread waits for them and calls the icon over
 * the same connection. start() returns only after that thread has reported success or an error,
 * and the destructor ends the loop and joins the thread. The mutex guards the list of items and
 * the start flag; `changed` announces both.
 */
#include "tests/support/status_notifier_watcher.h"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace test_support {
namespace {

// GDBus checks incoming calls and property reads against this description before the callbacks
// run, which is why on_call can unpack its argument unchecked. A property added here needs a
// branch in on_get, which answers other names with the list of items.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

// Used by both threads. The callbacks get it as a raw pointer, so it must outlive the thread;
// context and loop exist before the thread starts, and bus is set before `started` becomes true.
struct StatusNotifierWatcher::State {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Item> items;
  std::optional<std::string> start_error;
  bool started = false;
  guint owner = 0;
  guint object = 0;

  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* args, GDBusMethodInvocation* call,
                      gpointer self) {
    auto* state = static_cast<State*>(self);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      // "&s" borrows the text from args, so it is copied into the Item. From sender ":1.7",
      // "/Tray" gives {":1.7", "/Tray"}, while "org.example.Icon" gives {"org.example.Icon",
      // "/StatusNotifierItem"}.
      g_variant_get(args, "(&s)", &service);
      // Items name either their object path (on the caller's connection) or a bus name.
      Item item = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
      {
        std::lock_guard lock(state->mutex);
        // Nothing removes an item again, and one registered twice is listed twice.
        state->items.push_back(item);
      }
      state->changed.notify_all();
      const std::string announced = item.bus_name + item.object_path;
      g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                    "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", announced.c_str()), nullptr);
    }
    // Both methods end in the same empty reply; a host's registration has no other effect. The
    // reply consumes the invocation, so it must be sent exactly once per call.
    g_dbus_method_invocation_return_value(call, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* name, GError**, gpointer self) {
    auto* state = static_cast<State*>(self);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // RegisteredStatusNotifierItems is what remains. The builder's type is fixed, so an empty list
    // still makes a valid empty "as".
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    std::lock_guard lock(state->mutex);
    for (const auto& item : state->items)
      g_variant_builder_add(&names, "s", (item.bus_name + item.object_path).c_str());
    return g_variant_builder_end(&names);
  }

  void run(const std::string& address) {
    // GDBus runs an object's callbacks in the context that was the thread's default at
    // registration. Without this push they would go to the global default context, which this loop
    // does not serve.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&State::on_call, &State::on_get, nullptr, {}};
      object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0],
                                                 &vtable, this, nullptr, &error);
      // The connection keeps its own reference to the interface description, so the node can go at
      // once.
      g_dbus_node_info_unref(node);
      if (object) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (reply) g_variant_unref(reply);
      }
    }
    {
      // Reported on failure as well, because start() waits for `started` without a time limit; the
      // error is stored under the same lock.
      std::lock_guard lock(mutex);
      if (error) start_error = take_error(error);
      started = true;
    }
    changed.notify_all();
    if (!start_error) g_main_loop_run(loop);
    if (bus && object) g_dbus_connection_unregister_object(bus, object);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
  }
};

base::Result<std::unique_ptr<StatusNotifierWatcher>> StatusNotifierWatcher::start(
    const std::string& address) {
  std::unique_ptr<StatusNotifierWatcher> watcher(new StatusNotifierWatcher);
  auto& s = watcher->state_;
  s = std::make_unique<State>();
  s->context = g_main_context_new();
  s->loop = g_main_loop_new(s->context, FALSE);
  // The address is copied into the thread, since run() holds a reference to it until the loop
  // ends, after start() has returned.
  s->thread = std::thread([state = s.get(), address] { state->run(address); });
  std::unique_lock lock(s->mutex);
  s->changed.wait(lock, [&] { return s->started; });
  if (s->start_error) {
    std::string text = *s->start_error;
    lock.unlock();
    return base::make_error("status notifier watcher: " + text);
  }
  return watcher;
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
  if (!state_) return;
  g_main_loop_quit(state_->loop);
  // run() uses the loop, the context and State up to its last line, so the releases below have to
  // wait for the join.
  if (state_->thread.joinable()) state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

std::optional<StatusNotifierWatcher::Item> StatusNotifierWatcher::wait_item(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // The predicate is tested before waiting, so an icon that registered earlier is returned at
  // once; repeated calls give the same first item.
  if (!state_->changed.wait_for(lock, timeout, [&] { return !state_->items.empty(); }))
    return std::nullopt;
  return state_->items.front();
}

base::Result<std::string> StatusNotifierWatcher::item_property(const Item& item,
                                                               const std::string& name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      state_->bus, item.bus_name.c_str(), item.object_path.c_str(),
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) return base::make_error(take_error(error));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string text;
  // Strings and object paths are taken bare, because g_variant_print would put quotes around them
  // and menu() and click() use the result as a path. Other types are printed without type
  // annotations: a boolean gives "true".
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    text = g_variant_get_string(value, nullptr);
  } else {
    gchar* printed = g_variant_print(value, FALSE);
    text = printed;
    g_free(printed);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

base::Result<std::vector<StatusNotifierWatcher::MenuEntry>> StatusNotifierWatcher::menu(
    const Item& item) {
  auto path = item_property(item, "Menu");
  if (!path) return std::unexpected(path.error());
  GError* error = nullptr;
  // Asks for the layout from the root (0), at every depth (-1), with all properties (an empty list
  // of names).
  GVariant* reply = g_dbus_connection_call_sync(
      state_->bus, item.bus_name.c_str(), path->c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
      G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) return base::make_error(take_error(error));
  std::vector<MenuEntry> entries;
  // The answer is (revision, (id, properties, children)): child 1 is the root's layout, and child
  // 2 of that holds the top-level entries, each boxed in a variant.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* props = nullptr;
    // "@" hands out a new reference to props, released below, and the null skips the entry's own
    // children. A property that is left out or has another type keeps MenuEntry's default: (3,
    // {"label": "Quit", "enabled": false}, []) becomes id 3, "Quit", visible, not enabled.
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &props, nullptr);
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) entry.label = label;
    gboolean flag = TRUE;
    if (g_variant_lookup(props, "visible", "b", &flag)) entry.visible = flag;
    if (g_variant_lookup(props, "enabled", "b", &flag)) entry.enabled = flag;
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
    entries.push_back(std::move(entry));
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

base::Result<void> StatusNotifierWatcher::click(const Item& item, int id) {
  auto path = item_property(item, "Menu");
  if (!path) return std::unexpected(path.error());
  GError* error = nullptr;
  // The null reply type accepts any answer. Success means that the icon replied to the event, not
  // that the entry's action has finished.
  GVariant* reply = g_dbus_connection_call_sync(
      state_->bus, item.bus_name.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) return base::make_error(take_error(error));
  g_variant_unref(reply);
  return {};
}

}  // namespace test_support
