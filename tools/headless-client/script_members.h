#pragma once

// The members of a request line from standard input, read without the JSON library's throwing
// accessors: a line is a script's (or a person's) text, and a member of another type must come
// back as an error line, not end the client.

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>

namespace headless {

// The member `name` of `item` as a T: `fallback` when it is absent, none when it has another
// type (an integer outside T's range included).
template <class T>
std::optional<T> member(const nlohmann::json& item, const char* name, const T& fallback) {
  if (!item.is_object()) return std::nullopt;
  const auto found = item.find(name);
  if (found == item.end()) return fallback;
  const nlohmann::json& value = *found;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return std::nullopt;
    return value.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return std::nullopt;
    return value.get<bool>();
  } else {
    static_assert(std::is_integral_v<T> && std::is_signed_v<T>);
    if (value.is_number_unsigned()) {
      const auto n = value.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
      return static_cast<T>(n);
    }
    if (!value.is_number_integer()) return std::nullopt;
    const auto n = value.get<std::int64_t>();
    if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(n);
  }
}

}  // namespace headless
