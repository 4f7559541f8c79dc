#include "libs/vqz_common/config/proxy_settings.h"

#include <mutex>
#include <shared_mutex>

namespace vqz_common::config {
namespace {

std::optional<Socks5Server> socks_from_settings(const SettingsMap& settings) {
  std::shared_lock lock(settings.mutex());
  return socks_from_options(settings.unlocked());
}

}  // namespace

std::optional<Socks5Server> socks_from_options(const StringMap& options) {
  auto url = options.find("proxy-url");
  if (url == options.end()) return std::nullopt;
  Socks5Server socks;
  socks.proxy = url->second;
  if (auto it = options.find("proxy-username"); it != options.end()) socks.username = it->second;
  if (auto it = options.find("proxy-password"); it != options.end()) socks.password = it->second;
  return socks;
}

bool is_default_option_value(std::string_view key, std::string_view value) {
  return default_settings().holds(key, value);
}

std::optional<Socks5Server> get_socks() {
  if (auto fixed = socks_from_settings(override_settings())) return fixed;
  std::optional<Socks5Server> stored;
  with_config2_read([&](const Config2& c) { stored = c.socks; });
  if (stored) return stored;
  return socks_from_settings(default_settings());
}

bool has_socks() {
  if (override_settings().contains("proxy-url")) return true;
  bool stored = false;
  with_config2_read([&](const Config2& c) { stored = c.socks.has_value(); });
  if (stored) return true;
  return default_settings().contains("proxy-url");
}

void set_socks(std::optional<Socks5Server> socks) {
  // A proxy fixed by the build cannot be changed.
  if (override_settings().contains("proxy-url")) return;
  with_config2_write([&](Config2& c) {
    if (c.socks) {
      if (socks && *socks == *c.socks) return false;
      c.socks = std::move(socks);
      return true;
    }
    if (!socks) return false;
    // Each look-up takes the default map's read lock on its own; none is held across them.
    bool defaults_give_it = default_settings().contains("proxy-url") &&
                            is_default_option_value("proxy-url", socks->proxy) &&
                            is_default_option_value("proxy-username", socks->username) &&
                            is_default_option_value("proxy-password", socks->password);
    if (defaults_give_it) return false;
    c.socks = std::move(socks);
    return true;
  });
}

}  // namespace vqz_common::config
