#pragma once

// The texts compiled into the program for its windows: every page, style sheet and script part
// under ui/, by file name ("index.html", "remote.html", "cm.html", "common.css", "common.tis").

#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

std::optional<std::string> embedded_page(std::string_view name);

}  // namespace quorvane
