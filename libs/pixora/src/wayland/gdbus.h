#pragma once

// The GDBus plumbing under the portal request: owners of GLib's references, D-Bus failures out of
// GErrors, a private session-bus connection, a method call that waits for its reply, and the
// caller's own main context with one dispatch pass of it.

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "libs/base/result.h"
#include "libs/pixora/src/wayland/stage_error.h"

namespace pixora::wayland::gdbus {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The error's remote name and message (stripped of the name); the local message alone for an
// error of our side; nothing for none.
DBusFailure failure_of(const GError* error);
DBusFailure failure_text(std::string name, std::string message);

// A private connection made on the thread-default context of the caller, to `bus_address` or,
// when that is empty, to DBUS_SESSION_BUS_ADDRESS, else to $XDG_RUNTIME_DIR/bus when present. The
// last holder's release closes it.
base::Result<std::shared_ptr<GDBusConnection>> open_connection(const std::string& bus_address,
                                                               DBusFailure* failure);

// One method call, waiting at most `timeout` for its reply. The reply's sender (the bus lets only
// the callee answer) is the callee's unique name.
struct CallReply {
  ObjectPtr<GDBusMessage> message;
  std::string sender;
};
std::expected<CallReply, DBusFailure> call_method(GDBusConnection* c, const char* destination,
                                                  const char* path, const char* interface,
                                                  const char* method, GVariant* args,
                                                  std::chrono::milliseconds timeout);

bool reply_has_type(GDBusMessage* reply, const char* type);
// The failure of a reply whose body is not of the `expected` type.
DBusFailure shape_failure(const char* expected);

// A property of type u, read with org.freedesktop.DBus.Properties.Get.
std::expected<std::uint32_t, DBusFailure> uint32_property(GDBusConnection* c,
                                                          const char* destination, const char* path,
                                                          const char* interface,
                                                          const char* property,
                                                          std::chrono::milliseconds timeout);

// A new main context, the thread's default for the scope's whole life.
class ContextScope {
 public:
  ContextScope();
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;
  GMainContext* get() const { return context_; }

 private:
  GMainContext* context_;
};

// Dispatches what is pending, waiting at most `wait` for something to arrive.
void dispatch_pass(GMainContext* context, std::chrono::milliseconds wait);

}  // namespace pixora::wayland::gdbus
