#include "src/server/connection/peer_version.h"

#include <charconv>

namespace libquorvane::server::connection {
namespace {

std::uint32_t parse_part(std::string_view text) {
  if (text.empty()) return 0;
  for (char c : text)
    if (c < '0' || c > '9') return 0;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace

PeerVersion parse_peer_version(std::string_view version) {
  const std::string_view head = version.substr(0, version.find('-'));
  PeerVersion parts{0, 0, 0};
  std::size_t start = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t dot = head.find('.', start);
    parts[i] = parse_part(
        head.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool peer_version_at_least(std::string_view version, std::string_view minimum) {
  return parse_peer_version(version) >= parse_peer_version(minimum);
}

}  // namespace libquorvane::server::connection
