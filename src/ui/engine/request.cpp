#include "src/ui/engine/request.h"

namespace qv_engine {

const qv_value* entry(const qv_value& map, std::string_view key) {
  if (map.kind != QV_MAP) return nullptr;
  for (size_t i = 0; i < map.keys.size(); ++i)
    if (map.keys[i] == key) return &map.values[i];
  return nullptr;
}

std::optional<CallRequest> decode_call(qv_value& body) {
  const qv_value* id = entry(body, "element");
  const qv_value* method = entry(body, "method");
  auto* args = const_cast<qv_value*>(entry(body, "args"));
  if (!id || id->kind != QV_INT || !method || method->kind != QV_TEXT || !args ||
      args->kind != QV_ARRAY)
    return std::nullopt;
  CallRequest call;
  call.element = id->i;
  call.method = method->s;
  call.args.reserve(args->items.size());
  for (auto& a : args->items) call.args.push_back(&a);
  return call;
}

}  // namespace qv_engine
