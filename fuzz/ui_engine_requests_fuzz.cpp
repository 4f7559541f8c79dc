// A page's request bodies as the engine's scheme receives them: any bytes into the JSON decoder,
// the decoded call through the handlers' calling convention, and the value's JSON form back
// through the decoder unchanged.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/ui/engine/value.h"
#include "src/ui/handler.h"

namespace {

using libquorvane::ui::Arg;
using libquorvane::ui::ArgKind;
using libquorvane::ui::Dispatcher;
using libquorvane::ui::Value;

const qv_engine_api* api() {
  static const qv_engine_api table = [] {
    qv_engine_api a{};
    qv_engine::set_value_functions(a);
    return a;
  }();
  return &table;
}

const Dispatcher& dispatcher() {
  static const Dispatcher d(
      api(),
      {{"send_chat",
        {ArgKind::kString},
        [](const std::vector<Arg>& a) { return Value::text(api(), std::get<std::string>(a[0])); }},
       {"send_mouse",
        {ArgKind::kI32, ArgKind::kI32, ArgKind::kI32, ArgKind::kBool, ArgKind::kBool,
         ArgKind::kBool, ArgKind::kBool},
        [](const std::vector<Arg>&) { return Value(); }},
       {"echo", {ArgKind::kValue}, [](const std::vector<Arg>& a) {
          return Value::copy_of(api(), std::get<const qv_value*>(a[0]));
        }}});
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto request = qv_engine::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request) return 0;
  const std::string json = qv_engine::to_json(*request);
  auto again = qv_engine::from_json(json);
  if (!again || qv_engine::to_json(*again) != json) __builtin_trap();
  if (request->kind != QV_MAP) return 0;
  const qv_value* method = nullptr;
  const qv_value* args = nullptr;
  for (size_t i = 0; i < request->keys.size(); ++i) {
    const std::string& key = request->keys[i];
    const qv_value& v = request->values[i];
    if (key == "method" && v.kind == QV_TEXT) method = &v;
    if (key == "args" && v.kind == QV_ARRAY) args = &v;
  }
  if (!method || !args) return 0;
  std::vector<qv_value*> argv;
  for (const auto& a : args->items) argv.push_back(const_cast<qv_value*>(&a));
  qv_value* result = nullptr;
  dispatcher().call(method->s, argv.size(), argv.data(), &result);
  if (result) {
    (void)qv_engine::debug_text(*result);
    api()->value_release(result);
  }
  return 0;
}
