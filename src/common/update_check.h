#pragma once

// The software update check: once per start of the main window the product family's version
// endpoint names the latest release page; when that URL passes strict rules and names a newer
// release than ours, the main window offers it.

#include <boost/asio/awaitable.hpp>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/build_info.h"
#include "libs/base/result.h"
#include "libs/vqz_common/transport/tls_settings.h"

namespace libquorvane::common {

// The accepted release page, or "" (read by the main window).
std::string software_update_url();

// Where the check asks and where release pages must be: the product family's own unless the
// caller names others.
struct UpdateCheckEndpoints {
  // An https URL ending in "/version/latest".
  std::string version_check = base::kVersionCheckEndpoint;
  // The code-hosting host that release pages must be on.
  std::string release_host = base::kReleaseHost;
};

// Whether the entry should start the check: the application name is the stock one and the
// local option "enable-check-update" is not "N".
bool software_update_check_wanted();

struct OsIdentity {
  std::string os = "linux";
  std::string os_version;
};
OsIdentity read_os_identity(const std::filesystem::path& os_release = "/etc/os-release",
                            const std::filesystem::path& lsb_release = "/etc/lsb-release");

// The compact JSON request: os, os_version, arch, device_id, typ.
std::string version_check_request_body(const OsIdentity& os,
                                       const std::vector<std::uint8_t>& device_id);

// The "url" of the answer ("" when absent); a repeated "url", a wrong type or trailing text is
// an error. A one-element array holding the text is accepted as well.
base::Result<std::string> parse_version_check_response(std::string_view body);

// A stable display version: exactly three parts of ASCII digits, each at most 65535. Ordered
// part by part, so 1.5.100 sorts after 1.5.99 and before 1.6.0.
struct DisplayVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const DisplayVersion&) const = default;
  bool is_zero() const { return major == 0 && minor == 0 && patch == 0; }
};
std::optional<DisplayVersion> parse_display_version(std::string_view text);

// Every rule a release URL must pass; the release's version when it does.
base::Result<DisplayVersion> check_release_url(std::string_view release_url,
                                               std::string_view release_host = base::kReleaseHost);

// One check: stores or empties software_update_url.
// Starts from the TLS set-up `tls` remembers of the endpoint and records there the one that
// worked.
boost::asio::awaitable<base::Result<void>> check_software_update(
    UpdateCheckEndpoints endpoints, vqz_common::transport::TlsMemory& tls);
// The check on a runtime of its own; failures only reach the debug log.
void run_software_update_check(vqz_common::transport::TlsMemory& tls,
                               UpdateCheckEndpoints endpoints = {});

}  // namespace libquorvane::common
