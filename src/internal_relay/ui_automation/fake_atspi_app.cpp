/*
 * Plays an accessible program on a D-Bus connection without registering any object with GDBus: a
 * message filter takes every incoming method call and answers it from a map of scripted objects
 * keyed by path. Each call is recorded first, then answered by the misbehaviour scripted for its
 * member or else by a normal reply built from the object's fields. Some calls, such as DoAction,
 * change the script, so later reads see their effect. Tests set and read the script on their own
 * thread while GDBus's thread answers, and mutex_ guards the objects, the recorded calls and the
 * held messages between them.
 */
#include "src/internal_relay/ui_automation/fake_atspi_app.h"

#include <gio/gio.h>

#include <algorithm>
#include <utility>

#include "src/internal_relay/ui_automation/atspi_call.h"

namespace libquorvane::internal_relay::ui_automation {

namespace {

// The type comes from the text itself, as no expected type is given: "(5,)" becomes (i) and
// "(uint32 5,)" becomes (u). Text that does not parse yields an empty tuple, so a slip in a script
// reaches the caller as a reply without values.
GVariant* parse(const std::string& text) {
  GError* error = nullptr;
  GVariant* value = g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, &error);
  if (value == nullptr) {
    g_clear_error(&error);
    return g_variant_new("()");
  }
  return value;
}

// AT-SPI sends states as a bit set in 32-bit words: state n is bit n % 32 of word n / 32, so state
// 33 is bit 1 of the second word. The words are passed on as scripted, whatever their number.
GVariant* states_body(const std::vector<std::uint32_t>& states) {
  return g_variant_new("(@au)", g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, states.data(),
                                                          states.size(), sizeof(guint32)));
}

}  // namespace

base::Result<std::unique_ptr<FakeAtspiApp>> FakeAtspiApp::start(const std::string& address,
                                                                bool as_registry) {
  auto opened = open_message_bus(address);
  if (!opened) return std::unexpected(opened.error());
  GDBusConnection* connection = *opened;
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<FakeAtspiApp> app(new FakeAtspiApp);
  // From here the app owns the connection, so the early return below closes it through the
  // destructor. filter_id_ is still 0 then, and no filter is removed.
  app->connection_ = connection;
  app->bus_name_ = g_dbus_connection_get_unique_name(connection);
  if (as_registry) {
    if (auto owned = app->own_name(kRegistryBusName); !owned) return std::unexpected(owned.error());
  }
  // Installed last, because replies use bus_name_ and it must be set before the first call is
  // answered. The filter keeps a plain pointer to the app, which stays valid when the unique_ptr
  // is moved to the caller.
  app->filter_id_ = g_dbus_connection_add_filter(
      connection, reinterpret_cast<GDBusMessageFilterFunction>(&FakeAtspiApp::filter), app.get(),
      nullptr);
  return app;
}

base::Result<void> FakeAtspiApp::own_name(const std::string& name) {
  GError* error = nullptr;
  // 4: DBUS_NAME_FLAG_DO_NOT_QUEUE.
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name.c_str(), 4U), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    // Copied before g_clear_error frees the message.
    std::string text = error->message;
    g_clear_error(&error);
    return base::make_error("fake AT-SPI program cannot own " + name + ": " + text);
  }
  g_variant_unref(reply);
  return {};
}

FakeAtspiApp::~FakeAtspiApp() {
  // Removed before the held calls are answered, and filter_id_ is 0 if start failed early.
  if (filter_id_ != 0) g_dbus_connection_remove_filter(connection_, filter_id_);
  std::lock_guard lock(mutex_);
  // Callers of a kNoReply member may still be waiting; the error ends their wait. It has to be
  // sent before the connection closes, and the unref gives back the reference taken in answer.
  for (GDBusMessage* held : held_) {
    GDBusMessage* reply =
        g_dbus_message_new_method_error_literal(held, "org.freedesktop.DBus.Error.Failed", "ended");
    g_dbus_connection_send_message(connection_, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                   nullptr);
    g_object_unref(reply);
    g_object_unref(held);
  }
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

// Replaces the whole object, including states or text that earlier calls have changed.
void FakeAtspiApp::set_object(const std::string& path, FakeObject object) {
  std::lock_guard lock(mutex_);
  objects_[path] = std::move(object);
}

// Takes no lock itself: set_object locks mutex_, which is not recursive. The objects at the paths
// must be set separately, with their parent and index_in_parent if a test needs those.
void FakeAtspiApp::set_gtk_application(const std::vector<std::string>& paths) {
  FakeObject root;
  root.children = {{"", "/app"}};
  set_object(kRegistryRootPath, std::move(root));
  FakeObject application;
  application.role = "application";
  application.toolkit = "gtk";
  for (const auto& path : paths) application.children.emplace_back("", path);
  set_object("/app", std::move(application));
}

// Returns a copy, so a test can look at the states or text left by a call while the GDBus thread
// goes on answering.
FakeObject FakeAtspiApp::object(const std::string& path) {
  std::lock_guard lock(mutex_);
  return objects_[path];
}

std::vector<FakeCall> FakeAtspiApp::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t FakeAtspiApp::call_count() {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

void FakeAtspiApp::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

// Returning the message lets GDBus go on with it; returning null means the filter has consumed it
// and owns the reference. Outgoing messages pass here too, so the fake's own replies must go
// through, as must the replies to its RequestName calls.
GDBusMessage* FakeAtspiApp::filter(GDBusConnection*, GDBusMessage* message, int incoming,
                                   void* self) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    return message;
  }
  static_cast<FakeAtspiApp*>(self)->answer(message);
  return nullptr;
}

void FakeAtspiApp::answer(GDBusMessage* message) {
  FakeCall call;
  // Header fields can be null, and a std::string must not be built from null.
  call.path = g_dbus_message_get_path(message) ? g_dbus_message_get_path(message) : "";
  call.interface =
      g_dbus_message_get_interface(message) ? g_dbus_message_get_interface(message) : "";
  call.member = g_dbus_message_get_member(message) ? g_dbus_message_get_member(message) : "";
  GVariant* params = g_dbus_message_get_body(message);
  if (params != nullptr) {
    // Printed without type annotations: a uint32 argument 1 is recorded as "(1,)", not "(uint32
    // 1,)".
    gchar* printed = g_variant_print(params, FALSE);
    call.args = printed;
    g_free(printed);
  }
  GVariant* body = nullptr;
  std::string error_name;
  std::string error_message;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so calls to unknown objects and calls left unanswered count too.
    // It also comes before the reply is sent: a caller that has its reply finds the call in
    // calls().
    calls_.push_back(call);
    auto found = objects_.find(call.path);
    if (found == objects_.end()) {
      error_name = "org.freedesktop.DBus.Error.UnknownObject";
      error_message = "no such object";
    } else {
      // Properties are scripted by their name, methods by theirs.
      std::string key = call.member;
      // The arguments of a property read are interface and property name, so child 1 is the key. A
      // read of "Name" is scripted under "Name", not "Get", while a write keeps the key "Set".
      if (call.member == "Get" && params != nullptr) {
        const gchar* property = nullptr;
        g_variant_get_child(params, 1, "&s", &property);
        key = property;
      }
      auto odd = found->second.misbehaviour.find(key);
      if (odd != found->second.misbehaviour.end()) {
        switch (odd->second.kind) {
          case FakeMisbehaviour::Kind::kNoReply:
            // held_ takes its own reference and the filter's is dropped, so the message lives
            // until the destructor answers it.
            held_.push_back(G_DBUS_MESSAGE(g_object_ref(message)));
            g_object_unref(message);
            return;
          case FakeMisbehaviour::Kind::kError:
            error_name = odd->second.error_name;
            error_message = odd->second.error_message;
            break;
          case FakeMisbehaviour::Kind::kBody:
            body = parse(odd->second.body);
            break;
        }
      } else {
        body = normal_reply(call, found->second, params, error_name);
      }
    }
  }
  // A body wins over an error name. With neither, the caller gets a successful reply without
  // values.
  GDBusMessage* reply = body != nullptr || error_name.empty()
                            ? g_dbus_message_new_method_reply(message)
                            : g_dbus_message_new_method_error_literal(message, error_name.c_str(),
                                                                      error_message.c_str());
  if (body != nullptr) g_dbus_message_set_body(reply, body);
  g_dbus_connection_send_message(connection_, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                 nullptr);
  g_object_unref(reply);
  g_object_unref(message);
}

// Runs with mutex_ held by answer, so it must not call methods that lock it, such as object or
// set_object. It chooses by member name alone and does not compare the interface. On failure it
// returns null and sets error_name.
GVariant* FakeAtspiApp::normal_reply(const FakeCall& call, FakeObject& o, GVariant* params,
                                     std::string& error_name) {
  const std::string& m = call.member;
  // Applied before the reply goes out, so a caller that reads the states after its action sees the
  // new ones. Without states_after_action nothing changes.
  const auto done_action = [&o] {
    if (o.states_after_action) o.states = *o.states_after_action;
  };
  if (m == "GetRoleName") return g_variant_new("(s)", o.role.c_str());
  if (m == "GetRole") return g_variant_new("(u)", o.role_number);
  if (m == "GetLocalizedRoleName") return g_variant_new("(s)", o.localized_role.c_str());
  if (m == "GetState") return states_body(o.states);
  // The requested range is not looked at; the whole text comes back.
  if (m == "GetText") return g_variant_new("(s)", o.text.c_str());
  if (m == "GetExtents") {
    guint32 type = 0;
    g_variant_get(params, "(u)", &type);
    // Only type 1 selects the window extents, and every other value gets the screen ones.
    const auto& e = type == 1 ? o.window_extents : o.extents;
    return g_variant_new("((iiii))", e[0], e[1], e[2], e[3]);
  }
  if (m == "GetChildren") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(so)"));
    for (const auto& [bus, path] : o.children) {
      // An empty bus name is filled in here, so scripts need not know the unique name the bus
      // assigned.
      g_variant_builder_add(&b, "(so)", bus.empty() ? bus_name_.c_str() : bus.c_str(),
                            path.c_str());
    }
    return g_variant_new("(a(so))", &b);
  }
  if (m == "GetInterfaces") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& i : o.interfaces) g_variant_builder_add(&b, "s", i.c_str());
    return g_variant_new("(as)", &b);
  }
  if (m == "GetName") {
    gint32 i = 0;
    g_variant_get(params, "(i)", &i);
    // The sign is tested before the cast, which would turn -1 into a huge index. With two actions,
    // 0 and 1 are answered and 2 is an error.
    if (i < 0 || static_cast<std::size_t>(i) >= o.actions.size()) {
      error_name = "org.freedesktop.DBus.Error.InvalidArgs";
      return nullptr;
    }
    return g_variant_new("(s)", o.actions[i].c_str());
  }
  if (m == "DoAction") {
    // A refused action answers false and leaves the states alone.
    if (o.do_action_answer) done_action();
    return g_variant_new("(b)", o.do_action_answer);
  }
  if (m == "SelectChild") {
    gint32 i = 0;
    g_variant_get(params, "(i)", &i);
    if (o.select_child_answer) {
      // The child is found by its own parent and index_in_parent, not through the children list.
      // SelectChild(2) on "/list" changes the object whose parent is "/list" and whose index is 2;
      // its siblings keep their states.
      for (auto& [path, child] : objects_) {
        if (child.parent == call.path && child.index_in_parent == i && child.states_after_action) {
          child.states = *child.states_after_action;
        }
      }
    }
    return g_variant_new("(b)", o.select_child_answer);
  }
  if (m == "GetIndexInParent") return g_variant_new("(i)", o.index_in_parent);
  // Nothing changes in the object; a test sees these only in the recorded calls.
  if (m == "ScrollTo" || m == "GrabFocus") return g_variant_new("(b)", TRUE);
  if (m == "SetTextContents") {
    const gchar* text = nullptr;
    g_variant_get(params, "(&s)", &text);
    // Stored, so the next GetText returns what was written.
    o.text = text;
    return g_variant_new("(b)", TRUE);
  }
  // The written value is not stored, only the states may change. A test finds the value in the
  // recorded arguments.
  if (m == "Set") {
    done_action();
    return g_variant_new("()");
  }
  if (m == "Get") {
    const gchar* property = nullptr;
    g_variant_get_child(params, 1, "&s", &property);
    const std::string p = property;
    GVariant* v = nullptr;
    if (p == "Name") v = g_variant_new_string(o.name.c_str());
    if (p == "Description") v = g_variant_new_string(o.description.c_str());
    if (p == "AccessibleId") v = g_variant_new_string(o.accessible_id.c_str());
    if (p == "ToolkitName") v = g_variant_new_string(o.toolkit.c_str());
    if (p == "NActions") v = g_variant_new_int32(static_cast<gint32>(o.actions.size()));
    if (p == "ChildCount") v = g_variant_new_int32(static_cast<gint32>(o.children.size()));
    if (p == "Parent") v = g_variant_new("(so)", bus_name_.c_str(), o.parent.c_str());
    // Looked up by property name and sent as a double. An object with no "CurrentValue" entry
    // answers a read of it with UnknownProperty below.
    if (const auto value = o.values.find(p); value != o.values.end())
      v = g_variant_new_double(value->second);
    if (v == nullptr) {
      error_name = "org.freedesktop.DBus.Error.UnknownProperty";
      return nullptr;
    }
    return g_variant_new("(v)", v);
  }
  error_name = "org.freedesktop.DBus.Error.UnknownMethod";
  return nullptr;
}

}  // namespace libquorvane::internal_relay::ui_automation
