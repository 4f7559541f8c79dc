#include "libs/vqz_common/transport/websocket_url.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <vector>

#include "libs/base/address_text.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/rendezvous_servers.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/rate_limit.h"

namespace vqz_common::transport {

namespace {

constexpr const char* kTarget = "vqz_common::websocket";

bool is_ipv6_literal(std::string_view text) { return base::is_ipv6_address_text(text); }
bool is_ipv4_literal(std::string_view text) { return base::is_ipv4_address_text(text, true); }

std::optional<std::int32_t> parse_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max() ||
      value < std::numeric_limits<std::int32_t>::min()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

std::vector<std::string_view> split_all(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(sep, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::pair<std::string, std::int32_t>> split_host_port(std::string_view text) {
  std::string host;
  std::string_view port_text;
  if (is_ipv6_literal(text)) {
    if (text.empty() || text.front() != '[') return std::nullopt;
    auto pieces = split_all(text, "]:");
    if (pieces.size() != 2) return std::nullopt;
    host = std::string(pieces[0]) + "]";
    port_text = pieces[1];
  } else {
    if (text.find(':') == std::string_view::npos) return std::nullopt;
    auto pieces = split_all(text, ":");
    if (pieces.size() != 2) return std::nullopt;
    host = std::string(pieces[0]);
    port_text = pieces[1];
  }
  auto port = parse_i32(port_text);
  if (!port || *port <= 0) return std::nullopt;
  return std::pair(std::move(host), *port);
}

bool is_configured_server(std::string_view host, std::string_view relay_server) {
  const std::string candidates[] = {config::fixed_rendezvous_server(),
                                    config::get_option("custom-rendezvous-server"),
                                    config::runtime_rendezvous_server(), std::string(relay_server)};
  for (const auto& candidate : candidates) {
    auto split = split_host_port(candidate);
    std::string_view name = split ? std::string_view(split->first) : std::string_view(candidate);
    if (equal_ignoring_ascii_case(name, host)) return true;
  }
  return false;
}

std::optional<std::uint16_t> websocket_port_override(std::string_view host,
                                                     std::string_view relay_server) {
  std::string value = config::get_option("websocket-port");
  if (value.empty()) return std::nullopt;
  if (!is_configured_server(host, relay_server)) return std::nullopt;
  if (auto port = base::port_number_text(value, true); port && *port != 0) return port;
  static runtime::RateLimitGate gate{std::chrono::seconds(60)};
  if (auto [opened, repeats] = runtime::interval_elapsed(gate); opened) {
    if (repeats > 1) {
      LOG_WARN(kTarget, "Ignoring invalid {}: {} (x{})", "websocket-port", value, repeats);
    } else {
      LOG_WARN(kTarget, "Ignoring invalid {}: {}", "websocket-port", value);
    }
  }
  return std::nullopt;
}

std::string websocket_url(std::string_view address, std::string_view server_domain) {
  if (config::get_option("allow-websocket") != "Y") return std::string(address);
  if (address.empty()) return std::string();
  if (address.starts_with("ws://") || address.starts_with("wss://")) return std::string(address);
  auto split = split_host_port(address);
  if (!split) return std::string(address);
  const auto& [host, port] = *split;

  std::int64_t id_port = kDefaultIdServerPort;
  if (auto rendezvous = split_host_port(config::get_rendezvous_server()))
    id_port = rendezvous->second;
  const std::int64_t ws_port = std::int64_t{port} + (port == id_port - 1 ? 3 : 2);
  const char* path = (port == id_port || port == id_port - 1) ? kIdPath : kRelayPath;
  const std::string relay_server = config::get_option("relay-server");

  if (!server_domain.empty() && is_configured_server(host, relay_server)) {
    return fmt::format("wss://{}{}", server_domain, path);
  }
  if (is_ipv4_literal(address) || is_ipv6_literal(address)) {
    return fmt::format("ws://{}:{}", host, ws_port);
  }
  std::string port_suffix;
  if (auto override_port = websocket_port_override(host, relay_server)) {
    port_suffix = fmt::format(":{}", *override_port);
  }
  const std::string api = config::get_option("api-server");
  const char* scheme = api.size() >= 5 && api.starts_with("https") ? "wss" : "ws";
  return fmt::format("{}://{}{}{}", scheme, host, port_suffix, path);
}

}  // namespace vqz_common::transport
