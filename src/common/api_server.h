#pragma once

// Where the ID server's HTTP API lives: configured explicitly, or on the rendezvous server's
// host two ports below the rendezvous port.

#include <string>
#include <string_view>

namespace libquorvane::common {

inline constexpr int kApiPort = 21114;

// The address used when neither an API address nor a rendezvous server is configured, and the
// domain of the product family's public servers (its subdomains count too).
std::string default_api_server();
std::string public_server_domain();
// Tests point these elsewhere.
void set_default_api_server(std::string address);
void set_public_server_domain(std::string domain);

// `api` is the "api-server" option, `custom` the "custom-rendezvous-server" option. The base
// address without a trailing "/"; "" when this device uses no API server.
std::string api_server_address(std::string api, std::string custom);

// Whether the address's host is the public domain or one of its subdomains. Text without a
// scheme is judged as if "http://" stood in front.
bool is_public_server_url(std::string_view address);

// Whether `url` goes to the host of the configured API server, unless that is a public server.
bool is_api_server_url(std::string_view url);

// Where is_api_server_url reads "api-server" and "custom-rendezvous-server": the user
// interface's option cache once it exists; the options until then.
using ApiOptionReader = std::string (*)(std::string_view key);
void set_api_option_reader(ApiOptionReader reader);

}  // namespace libquorvane::common
