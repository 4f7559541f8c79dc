#include "src/auth_2fa/strict_json.h"

#include <limits>
#include <set>
#include <string>
#include <vector>

namespace libquorvane::auth_2fa {

using nlohmann::json;

std::optional<json> parse_strict_json(std::string_view text) {
  // The parser callback sees every key as it is read; one set of keys per open object.
  std::vector<std::set<std::string>> open_objects;
  bool repeated = false;
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && parsed.is_string() &&
            !open_objects.back().insert(parsed.get_ref<const std::string&>()).second) {
          repeated = true;
        }
        break;
      default:
        break;
    }
    return true;
  };
  // Strict: anything but white space after the value is an error.
  json value = json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false,
                           /*ignore_comments=*/false);
  if (repeated || value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> json_unsigned(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::int64_t> json_signed(const json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace libquorvane::auth_2fa
