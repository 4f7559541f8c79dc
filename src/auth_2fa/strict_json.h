#pragma once

// The JSON reading the stored second-factor records share: stricter than nlohmann's own, which
// keeps the last of two equal keys without a word.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace libquorvane::auth_2fa {

// One JSON value with white space around its tokens and nothing after it; none when the text
// does not parse, is not valid UTF-8, or holds an object (at any depth) that names a key twice.
std::optional<nlohmann::json> parse_strict_json(std::string_view text);

// A JSON integer (never a float or a text) within the range of the type.
std::optional<std::uint64_t> json_unsigned(const nlohmann::json& value);
std::optional<std::int64_t> json_signed(const nlohmann::json& value);

}  // namespace libquorvane::auth_2fa
