#pragma once

// Helpers the uinput service files share.

#include <source_location>
#include <string>
#include <string_view>

namespace libquorvane::server::uinput {

// "{error}, {module path}:{file}:{line}:{column}" at debug level.
void log_ignored(std::string_view error, std::source_location at = std::source_location::current());

// The characters of a UTF-8 text; broken bytes become U+FFFD.
std::u32string decode_text(std::string_view text);

}  // namespace libquorvane::server::uinput
