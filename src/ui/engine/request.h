#pragma once

// What a page's request to its handler says: the body the bridge posts to the scheme, read into a
// call. Shared by the engine and the fuzz target that feeds it bodies.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "src/ui/engine/value.h"

namespace qv_engine {

// A request body larger than this is refused: a page call carries JSON arguments, a frame of a
// peer's screen never goes this way.
inline constexpr size_t kMaxRequestBody = size_t(64) << 20;

// The value at `key` of a map; null when `map` is no map or has no such key.
const qv_value* entry(const qv_value& map, std::string_view key);

// A page's call {element, method, args}: its parts borrowed from the body's value.
struct CallRequest {
  int32_t element = 0;
  std::string_view method;
  std::vector<qv_value*> args;
};

// Reads a decoded body as a call; nullopt when a part is missing or of another kind.
std::optional<CallRequest> decode_call(qv_value& body);

}  // namespace qv_engine
