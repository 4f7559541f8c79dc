#include "libs/vqz_common/webrtc/ice_servers.h"

#include <charconv>
#include <optional>

#include "libs/base/url.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/log/log.h"

namespace vqz_common::webrtc {

namespace {

constexpr const char* kLog = "vqz_common::webrtc";
constexpr std::uint16_t kDefaultIcePort = 3478;

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// An unsigned 16-bit decimal number, an optional leading "+" allowed.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// An item's text as a warning names it: what comes before an "@" may be a user name and a
// password written without the two slashes, and stays out of the log.
std::string without_credentials(std::string_view text) {
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return "***" + std::string(text.substr(at));
}

struct HostPort {
  std::string host;
  std::uint16_t port = kDefaultIcePort;
};

// Host and port of a URL without authority ("stun:host:port"), read from its path text.
std::optional<HostPort> host_port_of_path(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty()) return std::nullopt;
  if (path.front() == '[') {
    const std::size_t close = path.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    HostPort found{"[" + std::string(path.substr(1, close - 1)) + "]", kDefaultIcePort};
    const std::string_view rest = path.substr(close + 1);
    if (rest.size() > 1 && rest.front() == ':') {
      found.port = parse_port(rest.substr(1)).value_or(kDefaultIcePort);
    }
    return found;
  }
  const std::size_t colon = path.find(':');
  if (colon != std::string_view::npos && path.find(':', colon + 1) != std::string_view::npos) {
    LOG_WARN(kLog, "Ignoring ICE server {}: bracket IPv6 literals as [addr]:port",
             without_credentials(path));
    return std::nullopt;
  }
  if (colon == std::string_view::npos) return HostPort{std::string(path), kDefaultIcePort};
  const auto port = parse_port(path.substr(colon + 1));
  if (!port) {
    LOG_WARN(kLog, "Ignoring ICE server {}: invalid port", without_credentials(path));
    return std::nullopt;
  }
  return HostPort{std::string(path.substr(0, colon)), *port};
}

}  // namespace

const IceServerEntry& builtin_stun_servers() {
  static const IceServerEntry kBuiltin{
      {"stun:stun.cloudflare.com:3478", "stun:stun.l.google.com:19302",
       "stun:stun.sipgate.net:3478", "stun:stun.nextcloud.com:443"},
      {},
      {}};
  return kBuiltin;
}

std::vector<IceServerEntry> parse_ice_servers(std::string_view option) {
  std::vector<IceServerEntry> servers;
  bool stun_configured = false;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t comma = option.find(',', pos);
    const std::string_view piece =
        trim(option.substr(pos, comma == std::string_view::npos ? comma : comma - pos));
    pos = comma == std::string_view::npos ? option.size() : comma + 1;
    [&] {
      auto url = base::parse_url(piece);
      if (!url) return;
      const std::string& scheme = url->scheme;
      if (scheme != "stun" && scheme != "stuns" && scheme != "turn" && scheme != "turns") return;
      HostPort where;
      if (url->has_host()) {
        where.host = std::string(url->serialized_host());
        where.port = url->port.value_or(kDefaultIcePort);
      } else if (url->host) {
        // "stun://" with an empty authority: no host at all.
        return;
      } else {
        auto from_path = host_port_of_path(url->path);
        if (!from_path) return;
        where = std::move(*from_path);
      }
      if (where.host.empty()) return;
      IceServerEntry entry;
      entry.username = base::utf8_lossy(base::percent_decode(url->username));
      entry.credential = base::utf8_lossy(base::percent_decode(url->password));
      if ((scheme == "turn" || scheme == "turns") &&
          (entry.username.empty() || entry.credential.empty())) {
        LOG_WARN(
            kLog,
            "Ignoring TURN server without credentials: {}:{}:{} (use {}://user:pass@host:port)",
            scheme, where.host, where.port, scheme);
        return;
      }
      entry.urls.push_back(scheme + ":" + where.host + ":" + std::to_string(where.port));
      if (scheme == "stun" || scheme == "stuns") stun_configured = true;
      servers.push_back(std::move(entry));
    }();
    if (comma == std::string_view::npos) break;
  }
  if (!stun_configured) servers.insert(servers.begin(), builtin_stun_servers());
  return servers;
}

bool has_turn_server(const std::vector<IceServerEntry>& servers) {
  for (const auto& entry : servers) {
    for (const auto& url : entry.urls) {
      if (url.starts_with("turn:") || url.starts_with("turns:")) return true;
    }
  }
  return false;
}

}  // namespace vqz_common::webrtc
