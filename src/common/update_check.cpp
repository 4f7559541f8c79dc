#include "src/common/update_check.h"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "libs/base/atomic_file.h"
#include "libs/base/build_info.h"
#include "libs/base/url.h"
#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/fingerprint.h"
#include "libs/vqz_common/config/proxy_settings.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/block_on.h"
#include "libs/vqz_common/transport/tls_settings.h"
#include "src/common/http_client.h"
#include "src/common/startup/startup_helpers.h"

namespace libquorvane::common {

namespace {

constexpr const char* kTarget = "libquorvane::common";
namespace tls = vqz_common::transport;

std::mutex g_url_mutex;
std::string g_update_url;

void set_update_url(std::string url) {
  std::lock_guard lock(g_url_mutex);
  g_update_url = std::move(url);
}

std::string entry_value(const std::filesystem::path& file, std::string_view key) {
  auto text = base::read_file(file);
  if (!text) return {};
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with(key)) {
      std::string value(line.substr(key.size()));
      std::erase(value, '"');
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
      return value;
    }
  }
  return {};
}

base::Error release_error(std::string_view message, std::string_view url) {
  return base::Error(std::string(message) + std::string(url));
}

}  // namespace

std::string software_update_url() {
  std::lock_guard lock(g_url_mutex);
  return g_update_url;
}

bool software_update_check_wanted() {
  return !is_custom_app_name() &&
         vqz_common::config::get_local_option("enable-check-update") != "N";
}

OsIdentity read_os_identity(const std::filesystem::path& os_release,
                            const std::filesystem::path& lsb_release) {
  OsIdentity out;
  if (auto id = entry_value(os_release, "ID="); !id.empty()) out.os = id;
  out.os_version = entry_value(os_release, "VERSION_ID=");
  if (out.os_version.empty()) out.os_version = entry_value(lsb_release, "DISTRIB_RELEASE=");
  return out;
}

std::string version_check_request_body(const OsIdentity& os,
                                       const std::vector<std::uint8_t>& device_id) {
  nlohmann::ordered_json body;
  body["os"] = os.os;
  body["os_version"] = os.os_version;
  body["arch"] = "x86_64";
  body["device_id"] = device_id;
  body["typ"] = "quorvane-client";
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<std::string> parse_version_check_response(std::string_view body) {
  int url_members = 0;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(
        body, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
          if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed == "url") {
            ++url_members;
          }
          return true;
        });
  } catch (const nlohmann::json::exception& e) {
    return base::make_error(e.what(), base::ErrorKind::kInvalidData);
  }
  auto text_of = [](const nlohmann::json& value) -> base::Result<std::string> {
    if (!value.is_string()) {
      return base::make_error(fmt::format("invalid type: {}, expected a string", value.type_name()),
                              base::ErrorKind::kInvalidData);
    }
    return value.get<std::string>();
  };
  if (doc.is_object()) {
    if (url_members > 1) {
      return base::make_error("duplicate field `url`", base::ErrorKind::kInvalidData);
    }
    auto it = doc.find("url");
    if (it == doc.end()) return std::string();
    return text_of(*it);
  }
  if (doc.is_array()) {
    if (doc.size() != 1) {
      return base::make_error(
          fmt::format("invalid length {}, expected struct VersionCheckResponse with 1 element",
                      doc.size()),
          base::ErrorKind::kInvalidData);
    }
    return text_of(doc[0]);
  }
  return base::make_error(
      fmt::format("invalid type: {}, expected struct VersionCheckResponse", doc.type_name()),
      base::ErrorKind::kInvalidData);
}

std::optional<DisplayVersion> parse_display_version(std::string_view text) {
  std::uint32_t parts[3] = {0, 0, 0};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (count == 3 || part.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    parts[count++] = value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 3) return std::nullopt;
  return DisplayVersion{parts[0], parts[1], parts[2]};
}

base::Result<DisplayVersion> check_release_url(std::string_view release_url,
                                               std::string_view release_host) {
  auto url = base::parse_url(release_url);
  if (!url) return std::unexpected(base::url_error(url.error()));
  if (url->scheme != "https" || !url->has_host() || url->serialized_host() != release_host) {
    return std::unexpected(
        release_error("Update URL is not a GitHub HTTPS release URL: ", release_url));
  }
  bool written_port = false;
  if (auto scheme_end = release_url.find("://"); scheme_end != std::string_view::npos) {
    std::string_view authority = release_url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    written_port = authority.find(':') != std::string_view::npos;
  }
  if (written_port || url->port || !url->username.empty() || !url->password.empty()) {
    return std::unexpected(release_error(
        "Update URL must not contain credentials or an explicit port: ", release_url));
  }
  if (url->query || url->fragment) {
    return std::unexpected(
        release_error("Update URL must not contain query or fragment: ", release_url));
  }
  if (url->path.empty() || url->path.front() != '/') {
    return std::unexpected(release_error("Update URL has no path: ", release_url));
  }
  std::vector<std::string_view> segments;
  std::string_view path = std::string_view(url->path).substr(1);
  for (std::size_t start = 0;;) {
    auto slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const bool shape = segments.size() == 5 || (segments.size() == 6 && segments[5].empty());
  if (!shape || segments[0] != "quorvane" || segments[1] != "quorvane" ||
      segments[2] != "releases" || segments[3] != "tag") {
    return std::unexpected(
        release_error("Update URL is not a Quorvane release tag URL: ", release_url));
  }
  std::string_view release_id = segments[4];
  if (release_id.empty() || release_id == "." || release_id == ".." ||
      release_id.find_first_of(" #/?\\%") != std::string_view::npos) {
    return std::unexpected(release_error("Update URL has no release id: ", release_url));
  }
  std::string_view version_text = release_id;
  if (version_text.starts_with('v')) version_text.remove_prefix(1);
  auto version = parse_display_version(version_text);
  if (!version) {
    return std::unexpected(
        release_error("Release id is not a stable display version: ", release_id));
  }
  if (version->is_zero()) {
    return std::unexpected(release_error("Release id has invalid display version: ", release_id));
  }
  return *version;
}

boost::asio::awaitable<base::Result<void>> check_software_update(UpdateCheckEndpoints endpoints,
                                                                 tls::TlsMemory& memory) {
  const std::string body = version_check_request_body(
      read_os_identity(),
      vqz_common::config::machine_fingerprint(vqz_common::config::canonical_keys()));
  const std::string endpoint = endpoints.version_check;
  std::string tls_url = endpoint;
  if (tls::is_plain_url(endpoint)) {
    if (auto socks = vqz_common::config::get_socks();
        socks && socks->proxy.starts_with("https://")) {
      tls_url = socks->proxy;
    }
  }
  const auto remembered = memory.tls_type(tls_url);
  auto post = [&](TlsType kind) {
    HttpRequest request;
    request.url = endpoint;
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
    return build_http_client(kind, false)->send(std::move(request));
  };
  TlsType kind = remembered.value_or(TlsType::kBuiltinTls);
  auto response = co_await post(kind);
  if (!response && !remembered && response.error().is_send()) {
    kind = TlsType::kNativeTls;
    response = co_await post(kind);
  }
  auto failed = [](std::string message) -> base::Result<void> {
    set_update_url("");
    return base::make_error(std::move(message));
  };
  if (response || response.error().stage == HttpErrorStage::kBody) {
    memory.record(tls_url, kind, false);
  }
  if (!response) co_return failed(response.error().message);
  if (response->status < 200 || response->status > 299) {
    auto reason =
        boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(response->status));
    co_return failed(fmt::format("Software update check failed with HTTP status: {} {}",
                                 response->status, std::string_view(reason.data(), reason.size())));
  }
  auto release_url = parse_version_check_response(response->body);
  if (!release_url) co_return failed(release_url.error().message());
  auto version = check_release_url(*release_url, endpoints.release_host);
  if (!version) co_return failed(version.error().message());
  auto own = parse_display_version(base::kVersion);
  if (own && *version > *own) {
    set_update_url(*release_url);
  } else {
    set_update_url("");
  }
  co_return base::Result<void>{};
}

void run_software_update_check(tls::TlsMemory& memory, UpdateCheckEndpoints endpoints) {
  auto result = vqz_common::runtime::block_on(check_software_update(std::move(endpoints), memory));
  if (!result) LOG_DEBUG(kTarget, "{}", result.error().message());
}

}  // namespace libquorvane::common
