#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Splits at every occurrence of `sep` (non-empty), keeping empty pieces: "a,,b" gives
// {"a", "", "b"} and "" gives {""}.
std::vector<std::string> split(std::string_view text, std::string_view sep);

}  // namespace base
