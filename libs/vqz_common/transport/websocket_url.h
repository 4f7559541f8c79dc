#pragma once

// Turns the TCP address of the ID or relay server into the URL of its WebSocket endpoint when
// "allow-websocket" is "Y"; every other address comes back unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vqz_common::transport {

inline constexpr std::uint16_t kDefaultIdServerPort = 21116;
inline constexpr const char* kIdPath = "/ws/id";
inline constexpr const char* kRelayPath = "/ws/relay";

// (host, port) of "host:port" or "[v6]:port" (the host keeps its brackets); none for a bare IPv6
// literal, more than one colon outside brackets, or a port that is not a positive number.
std::optional<std::pair<std::string, std::int32_t>> split_host_port(std::string_view text);

// Whether `host` names the fixed, custom or runtime rendezvous server or the relay server.
bool is_configured_server(std::string_view host, std::string_view relay_server);

// The "websocket-port" option for a configured server reached by host name.
std::optional<std::uint16_t> websocket_port_override(std::string_view host,
                                                     std::string_view relay_server);

// The host under which this build's configured servers offer their "wss" endpoints, a setting of
// the deployment; empty: they offer none.
inline constexpr std::string_view kWebSocketServerDomain = "";

// `server_domain` is the host under which the configured servers offer their "wss" endpoints
// (empty: none).
std::string websocket_url(std::string_view address,
                          std::string_view server_domain = kWebSocketServerDomain);

}  // namespace vqz_common::transport
