#include "src/common/api_server.h"

#include <fmt/format.h>

#include "libs/base/address_text.h"
#include "libs/base/build_info.h"
#include "libs/base/url.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_settings.h"
#include "src/common/startup/startup_helpers.h"

namespace libquorvane::common {

namespace cfg = vqz_common::config;

namespace {

std::string read_option(std::string_view key) { return cfg::get_option(key); }

std::string remove_all(std::string text, std::string_view what) {
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what)) {
    text.erase(pos, what.size());
  }
  return text;
}

}  // namespace

std::string default_api_server() { return base::kDefaultApiServer; }
std::string public_server_domain() { return base::kPublicServerDomain; }

std::string api_server_address(std::string api, std::string custom) {
  return api_server_address(std::move(api), std::move(custom), base::kDefaultApiServer);
}

std::string api_server_address(std::string api, std::string custom, std::string_view fallback) {
  if (cfg::builtin_setting_is("register-device", "N")) return {};
  std::string candidate;
  if (!api.empty()) {
    candidate = std::move(api);
  } else {
    std::string server = rendezvous_server_or_fallback(std::move(custom));
    if (server.empty()) {
      candidate = std::string(fallback);
    } else {
      std::string shifted = shift_address_port(server, -2);
      if (shifted != server) {
        candidate = "http://" + shifted;
      } else {
        if (base::is_ipv6_address_text(server) && !server.starts_with('['))
          server = "[" + server + "]";
        candidate = fmt::format("http://{}:{}", server, kApiPort);
      }
    }
  }
  if (candidate.ends_with('/')) candidate.pop_back();
  if (candidate.size() >= 6 && candidate.starts_with("https") && candidate.ends_with(":21114")) {
    if (cfg::read_builtin_setting("allow-https-21114") != "Y") {
      return remove_all(std::move(candidate), ":21114");
    }
  }
  return candidate;
}

bool is_public_server_url(std::string_view address) {
  return is_public_server_url(address, base::kPublicServerDomain);
}

bool is_public_server_url(std::string_view address, std::string_view public_domain) {
  auto url = base::parse_url(address);
  if (!url || !url->has_host()) url = base::parse_url("http://" + std::string(address));
  if (!url || !url->has_host()) return false;
  std::string host(url->serialized_host());
  if (host.ends_with('.')) host.pop_back();
  std::string domain = base::ascii_lower(std::string(public_domain));
  if (domain.empty()) return false;
  return host == domain || (host.size() > domain.size() && host.ends_with("." + domain));
}

bool is_api_server_url(std::string_view url, const ApiServerPlace& place) {
  ApiOptionReader read = place.option ? place.option : &read_option;
  std::string base =
      api_server_address(read("api-server"), read("custom-rendezvous-server"), place.default_api);
  if (base.empty() || is_public_server_url(base, place.public_domain)) return false;
  auto target = ::base::parse_url(url);
  auto api = ::base::parse_url(base);
  if (!target || !api || !target->has_host() || !api->has_host()) return false;
  return base::ascii_lower(std::string(target->serialized_host())) ==
         base::ascii_lower(std::string(api->serialized_host()));
}

}  // namespace libquorvane::common
