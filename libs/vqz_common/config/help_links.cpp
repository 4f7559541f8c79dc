#include "libs/vqz_common/config/help_links.h"

#include <map>

namespace vqz_common::config {
namespace {

// Host of the documentation site; the paths below are fixed.
constexpr std::string_view kDocsSite = "https://docs.pelvantor.org";

const std::map<std::string, std::string, std::less<>>& link_table() {
  static const std::map<std::string, std::string, std::less<>> table{
      {"quorvane docs home", std::string(kDocsSite) + "/docs/en/"},
      {"quorvane docs x11-required",
       std::string(kDocsSite) + "/docs/en/manual/linux/#x11-required"},
  };
  return table;
}

}  // namespace

std::optional<std::string> help_link(std::string_view key) {
  const auto& table = link_table();
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace vqz_common::config
