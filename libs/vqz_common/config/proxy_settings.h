#pragma once

#include <optional>
#include <string_view>

#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_settings.h"

namespace vqz_common::config {

// The proxy every outgoing connection goes through, or nullopt for direct connections: the
// build's fixed proxy (override settings), else the user's (Config2), else the build's default.
std::optional<Socks5Server> get_socks();
bool has_socks();

// Stores the user's proxy (nullopt clears it). Nothing changes while the build fixes a proxy,
// and a proxy equal to the default one is not written to the file.
void set_socks(std::optional<Socks5Server> socks);

// The proxy that "proxy-url", "proxy-username" and "proxy-password" of one map describe;
// nullopt when the map has no "proxy-url" (an empty value still gives a record).
std::optional<Socks5Server> socks_from_options(const StringMap& options);

// Whether the default settings hold `key` with exactly `value`.
bool is_default_option_value(std::string_view key, std::string_view value);

}  // namespace vqz_common::config
