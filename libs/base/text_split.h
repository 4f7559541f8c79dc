#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Splits at every occurrence of `sep` (non-empty), keeping empty pieces: "a,,b" gives
// {"a", "", "b"} and "" gives {""}.
std::vector<std::string> split(std::string_view text, std::string_view sep);

// Every occurrence of `from` (non-empty; an empty one changes nothing) replaced by `to`, searched
// on after each replacement, in one pass over the text: replace_all("aaa", "a", "aa") is
// "aaaaaa".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace base
