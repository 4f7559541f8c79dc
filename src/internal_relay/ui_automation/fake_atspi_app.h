#pragma once

// A program on a private bus that answers AT-SPI calls from a script: objects with roles,
// states, extents, children and actions, and per object and member a scripted misbehaviour
// (an error name, no answer at all, a reply of the wrong type). Answers on GDBus's own thread.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/result.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GDBusMessage GDBusMessage;

namespace libquorvane::internal_relay::ui_automation {

struct FakeCall {
  std::string path;
  std::string interface;
  std::string member;
  // g_variant_print of the arguments.
  std::string args;
};

// What an object answers to one member instead of its normal reply.
struct FakeMisbehaviour {
  enum class Kind { kError, kNoReply, kBody };
  Kind kind = Kind::kError;
  std::string error_name;
  std::string error_message;
  // kBody: the reply in GVariant text form, e.g. "('wrong',)".
  std::string body;

  static FakeMisbehaviour error(std::string name, std::string message = {}) {
    return {Kind::kError, std::move(name), std::move(message), {}};
  }
  static FakeMisbehaviour no_reply() { return {Kind::kNoReply, {}, {}, {}}; }
  static FakeMisbehaviour reply(std::string body_text) {
    return {Kind::kBody, {}, {}, std::move(body_text)};
  }
};

struct FakeObject {
  std::string role = "push button";
  // What "GetRole" answers (0: AT-SPI's INVALID); a toolkit may give a number that says more
  // than the role name.
  std::uint32_t role_number = 0;
  std::string name;
  std::string description;
  std::string accessible_id;
  std::string text;
  std::vector<std::uint32_t> states;
  // x, y, width, height per coordinate type (0 screen, 1 window).
  std::array<std::int32_t, 4> extents{0, 0, 10, 10};
  std::array<std::int32_t, 4> window_extents{0, 0, 10, 10};
  // Children as (bus name, path); an empty bus name means this program.
  std::vector<std::pair<std::string, std::string>> children;
  std::vector<std::string> interfaces;
  std::vector<std::string> actions;
  bool do_action_answer = true;
  bool select_child_answer = true;
  // States the object takes when an action is done on it, or it is selected through its parent.
  std::optional<std::vector<std::uint32_t>> states_after_action;
  std::string parent;
  std::int32_t index_in_parent = 0;
  std::string toolkit;
  std::string localized_role;
  // Properties of the Value interface ("CurrentValue", "MinimumValue", "MaximumValue").
  std::map<std::string, double> values;
  std::map<std::string, FakeMisbehaviour> misbehaviour;
};

class FakeAtspiApp {
 public:
  // Connects to the bus at `address`; with `as_registry` it also owns "org.a11y.atspi.Registry"
  // (script its root path to list the applications).
  static base::Result<std::unique_ptr<FakeAtspiApp>> start(const std::string& address,
                                                           bool as_registry = false);
  ~FakeAtspiApp();

  const std::string& bus_name() const { return bus_name_; }
  // Owns the well-known `name` besides (such as the session's "org.a11y.Bus").
  base::Result<void> own_name(const std::string& name);
  void set_object(const std::string& path, FakeObject object);
  // Scripts the registry's root to list one GTK application, "/app", whose children are the
  // objects at `paths`.
  void set_gtk_application(const std::vector<std::string>& paths);
  // A copy of the object's current script.
  FakeObject object(const std::string& path);
  std::vector<FakeCall> calls();
  std::size_t call_count();
  void clear_calls();

 private:
  FakeAtspiApp() = default;
  static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message, int incoming,
                              void* self);
  void answer(GDBusMessage* message);
  GVariant* normal_reply(const FakeCall& call, FakeObject& object, GVariant* params,
                         std::string& error_name);

  GDBusConnection* connection_ = nullptr;
  unsigned filter_id_ = 0;
  std::string bus_name_;
  std::mutex mutex_;
  std::map<std::string, FakeObject> objects_;
  std::vector<FakeCall> calls_;
  // Calls left unanswered, answered with an error when the program ends.
  std::vector<GDBusMessage*> held_;
};

}  // namespace libquorvane::internal_relay::ui_automation
