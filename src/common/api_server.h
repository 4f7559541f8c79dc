#pragma once

// Where the ID server's HTTP API lives: configured explicitly, or on the rendezvous server's
// host two ports below the rendezvous port.

#include <string>
#include <string_view>

#include "libs/base/build_info.h"

namespace libquorvane::common {

inline constexpr int kApiPort = 21114;

// The address used when neither an API address nor a rendezvous server is configured, and the
// domain of the product family's public servers (its subdomains count too): the build's.
std::string default_api_server();
std::string public_server_domain();

// `api` is the "api-server" option, `custom` the "custom-rendezvous-server" option. The base
// address without a trailing "/"; "" when this device uses no API server. `fallback` stands in
// for default_api_server().
std::string api_server_address(std::string api, std::string custom);
std::string api_server_address(std::string api, std::string custom, std::string_view fallback);

// Whether the address's host is the public domain (`domain`, else public_server_domain()) or
// one of its subdomains. Text without a scheme is judged as if "http://" stood in front.
bool is_public_server_url(std::string_view address);
bool is_public_server_url(std::string_view address, std::string_view domain);

// What is_api_server_url judges by: where it reads "api-server" and "custom-rendezvous-server"
// (none: the options), the address without either, and the public domain.
using ApiOptionReader = std::string (*)(std::string_view key);
struct ApiServerPlace {
  ApiOptionReader option = nullptr;
  std::string_view default_api = base::kDefaultApiServer;
  std::string_view public_domain = base::kPublicServerDomain;
};

// Whether `url` goes to the host of the configured API server, unless that is a public server.
bool is_api_server_url(std::string_view url, const ApiServerPlace& place = {});

}  // namespace libquorvane::common
