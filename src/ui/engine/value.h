#pragma once

// The engine's tagged value and its JSON form, shared by the page bridge and the C interface.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/ui/engine/engine_api.h"

struct qv_value {
  qv_value_kind kind = QV_UNDEFINED;
  bool b = false;
  int32_t i = 0;
  double d = 0;
  std::string s;  // text, bytes or error text
  std::vector<qv_value> items;
  // A map: its keys in order, each one's value at the same index in `values` (a vector of
  // pairs would hold the type before it is complete).
  std::vector<std::string> keys;
  std::vector<qv_value> values;
};

namespace qv_engine {

// The JSON text of a value as the page bridge reads it: bytes as {"\u0000b": base64},
// undefined as {"\u0000u": 0}; text that is not UTF-8 has its bad bytes replaced.
std::string to_json(const qv_value& v);
// The debug form: JSON, but undefined reads "undefined".
std::string debug_text(const qv_value& v);
// The most values one JSON text may hold (every array item, map entry and the text's own).
inline constexpr size_t kMaxJsonValues = size_t(1) << 20;
// Parses the bridge's JSON; nullopt on malformed text, nesting deeper than 64 or more than
// kMaxJsonValues values.
std::optional<qv_value> from_json(std::string_view text);
// A JSON string literal of `text`.
std::string json_string(std::string_view text);
// Fills the value part of the engine's table (values, their debug text, text_free).
void set_value_functions(qv_engine_api& api);

}  // namespace qv_engine
