#include "src/ui/handler.h"

#include <fmt/format.h>

namespace libquorvane::ui {

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    if (v_) api_->value_release(v_);
    api_ = o.api_;
    v_ = o.v_;
    o.v_ = nullptr;
  }
  return *this;
}

Value::~Value() {
  if (v_) api_->value_release(v_);
}

std::string Value::debug_text() const { return ui::debug_text(api_, v_); }

std::string debug_text(const qv_engine_api* api, const qv_value* v) {
  char* text = api->value_debug_text(v);
  std::string out = text ? text : "";
  api->text_free(text);
  return out;
}

const char* arg_kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::kString:
      return "String";
    case ArgKind::kBool:
      return "bool";
    case ArgKind::kI32:
      return "i32";
    case ArgKind::kValue:
      return "Value";
  }
  return "Value";
}

Dispatcher::Dispatcher(const qv_engine_api* api, std::vector<Method> methods)
    : api_(api), methods_(std::move(methods)) {}

int Dispatcher::call(std::string_view name, size_t argc, qv_value* const* argv,
                     qv_value** result) const {
  const Method* method = nullptr;
  for (const auto& m : methods_)
    if (m.name.size() == name.size() && m.name == name) {
      method = &m;
      break;
    }
  if (!method) return QV_NOT_HANDLED;
  auto fail = [&](const std::string& text) {
    *result = Value::error(api_, text).release();
    return QV_HANDLED;
  };
  if (argc != method->args.size())
    return fail(fmt::format("{} error: {} of {} arguments provided.", method->name, argc,
                            method->args.size()));
  std::vector<Arg> args;
  args.reserve(argc);
  for (size_t i = 0; i < argc; ++i) {
    const qv_value* v = argv[i];
    bool ok = false;
    switch (method->args[i]) {
      case ArgKind::kString: {
        const char* s = nullptr;
        size_t n = 0;
        if (api_->value_kind(v) == QV_TEXT && api_->value_get_text(v, &s, &n) == 0) {
          args.emplace_back(std::string(s, n));
          ok = true;
        }
        break;
      }
      case ArgKind::kBool: {
        int b = 0;
        if (api_->value_get_bool(v, &b) == 0) {
          args.emplace_back(b != 0);
          ok = true;
        }
        break;
      }
      case ArgKind::kI32: {
        int32_t n = 0;
        if (api_->value_get_int(v, &n) == 0) {
          args.emplace_back(n);
          ok = true;
        }
        break;
      }
      case ArgKind::kValue:
        args.emplace_back(v);
        ok = true;
        break;
    }
    if (!ok)
      return fail(fmt::format("{} error: invalid type of {} argument ({} expected, {} provided).",
                              method->name, i, arg_kind_name(method->args[i]),
                              debug_text(api_, v)));
  }
  Value out = method->run(args);
  *result = out.get() ? out.release() : api_->value_undefined();
  return QV_HANDLED;
}

namespace {

Handler* self(void* object) { return static_cast<Handler*>(object); }

}  // namespace

qv_handler to_engine(std::unique_ptr<Handler> handler) {
  qv_handler h{};
  h.object = handler.release();
  h.subscription = [](void* o) { return self(o)->subscription(); };
  h.attached = [](void* o, qv_element* e) { self(o)->attached(e); };
  h.detached = [](void* o, qv_element* e) { self(o)->detached(e); };
  h.script_call = [](void* o, qv_element* e, const char* name, size_t argc, qv_value* const* argv,
                     qv_value** result) {
    return self(o)->script_call(e, name ? std::string_view(name) : std::string_view(), argc, argv,
                                result);
  };
  h.behavior_event = [](void* o, qv_element* source, int phase, int code, qv_video* video) {
    return self(o)->behavior_event(source, phase, code, video);
  };
  h.release = [](void* o) { delete self(o); };
  return h;
}

}  // namespace libquorvane::ui
