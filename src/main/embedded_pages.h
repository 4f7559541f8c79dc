#pragma once

// The texts compiled into the program for its windows: the pages and their shared style sheet
// and script library, by name ("index.html", "remote.html", "cm.html", "common.css",
// "common.tis").

#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

std::optional<std::string> embedded_page(std::string_view name);

}  // namespace quorvane
