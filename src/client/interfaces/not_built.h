#pragma once

// The program's answer of a neighbouring facility that is not built yet: one log line per
// facility and process, "<facility> is not built in this program yet".

#include <string_view>

namespace libquorvane::client::interfaces {

// Logs the line the first time it is called for `facility` (at info level).
void log_not_built_once(std::string_view facility);

}  // namespace libquorvane::client::interfaces
