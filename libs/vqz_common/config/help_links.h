#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vqz_common::config {

// A peer's message box may name a help link only by key; the address always comes from this
// fixed table, so a peer can never make the program show an address of its choosing. Keys are
// compared exactly.
std::optional<std::string> help_link(std::string_view key);

}  // namespace vqz_common::config
