#pragma once

// Handler objects the engine calls, and the calling convention every handler method shares: one
// dispatcher matches the name, checks the count and converts the arguments before a method runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/ui/engine/engine_api.h"

namespace libquorvane::ui {

// An engine value owned by the program: released with the engine's table when it goes.
class Value {
 public:
  Value() = default;
  Value(const qv_engine_api* api, qv_value* v) : api_(api), v_(v) {}
  Value(Value&& o) noexcept : api_(o.api_), v_(o.v_) { o.v_ = nullptr; }
  Value& operator=(Value&& o) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value();

  static Value undefined(const qv_engine_api* api) { return {api, api->value_undefined()}; }
  static Value text(const qv_engine_api* api, std::string_view s) {
    return {api, api->value_text(s.data(), s.size())};
  }
  static Value boolean(const qv_engine_api* api, bool b) { return {api, api->value_bool(b)}; }
  static Value i32(const qv_engine_api* api, int32_t i) { return {api, api->value_int(i)}; }
  static Value f64(const qv_engine_api* api, double d) { return {api, api->value_float(d)}; }
  static Value error(const qv_engine_api* api, std::string_view s) {
    return {api, api->value_error(s.data(), s.size())};
  }
  static Value copy_of(const qv_engine_api* api, const qv_value* v) {
    return {api, api->value_copy(v)};
  }

  const qv_value* get() const { return v_; }
  qv_value* release() {
    qv_value* v = v_;
    v_ = nullptr;
    return v;
  }
  // The engine's debug form (JSON).
  std::string debug_text() const;

 private:
  const qv_engine_api* api_ = nullptr;
  qv_value* v_ = nullptr;
};

// The debug form of an engine value.
std::string debug_text(const qv_engine_api* api, const qv_value* v);

// The kinds a method declares for its arguments, with the names its error texts use.
enum class ArgKind { kString, kBool, kI32, kValue };
const char* arg_kind_name(ArgKind kind);

// One converted argument: text, bool, i32, or the engine value itself (borrowed for the call).
using Arg = std::variant<std::string, bool, int32_t, const qv_value*>;

struct Method {
  std::string name;
  std::vector<ArgKind> args;
  // Runs on the GUI thread with the converted arguments; an empty Value answers undefined.
  std::function<Value(const std::vector<Arg>&)> run;
};

// Dispatch of a script call by the calling convention. Answers QV_NOT_HANDLED for a name not in
// the table, else QV_HANDLED with the method's result or the convention's error value.
class Dispatcher {
 public:
  Dispatcher(const qv_engine_api* api, std::vector<Method> methods);
  int call(std::string_view name, size_t argc, qv_value* const* argv, qv_value** result) const;
  const qv_engine_api* api() const { return api_; }

 private:
  const qv_engine_api* api_;
  std::vector<Method> methods_;
};

// What a handler object is to the program: the engine reaches it through a qv_handler.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual uint32_t subscription() const = 0;
  virtual void attached(qv_element*) {}
  virtual void detached(qv_element*) {}
  virtual int script_call(qv_element* element, std::string_view name, size_t argc,
                          qv_value* const* argv, qv_value** result) = 0;
  virtual int behavior_event(qv_element*, int /*phase*/, int /*code*/, qv_video*) {
    return QV_NOT_HANDLED;
  }
};

// Hands `handler` to the engine; the engine's release deletes it.
qv_handler to_engine(std::unique_ptr<Handler> handler);

// A handler whose script calls are one dispatcher's (the main window's, the connection
// manager's): subscription and attach as given, everything else not handled.
class DispatchHandler : public Handler {
 public:
  DispatchHandler(uint32_t subscription, Dispatcher dispatcher,
                  std::function<void(qv_element*)> on_attached = {})
      : subscription_(subscription),
        dispatcher_(std::move(dispatcher)),
        on_attached_(std::move(on_attached)) {}
  uint32_t subscription() const override { return subscription_; }
  void attached(qv_element* e) override {
    if (on_attached_) on_attached_(e);
  }
  int script_call(qv_element*, std::string_view name, size_t argc, qv_value* const* argv,
                  qv_value** result) override {
    return dispatcher_.call(name, argc, argv, result);
  }

 private:
  uint32_t subscription_;
  Dispatcher dispatcher_;
  std::function<void(qv_element*)> on_attached_;
};

}  // namespace libquorvane::ui
