// A page's request bodies as the engine's scheme receives them, up to the largest it takes (see
// fuzz_ui_engine_requests.max_len): any bytes into the JSON decoder and the engine's reading of a
// call, the call through the handlers' calling convention, and the value's JSON form back through
// the decoder unchanged.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/ui/engine/request.h"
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
  if (size > qv_engine::kMaxRequestBody) return 0;  // the engine stops reading there
  auto request = qv_engine::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request) return 0;
  const std::string json = qv_engine::to_json(*request);
  auto again = qv_engine::from_json(json);
  if (!again || qv_engine::to_json(*again) != json) __builtin_trap();
  auto call = qv_engine::decode_call(*request);
  if (!call) return 0;
  qv_value* result = nullptr;
  dispatcher().call(call->method, call->args.size(), call->args.data(), &result);
  if (result) {
    (void)qv_engine::debug_text(*result);
    api()->value_release(result);
  }
  return 0;
}
