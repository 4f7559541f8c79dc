#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace libquorvane::common {

// The application name every start settles on.
inline constexpr const char* kAppName = "QuorvaneInternal";

// Deployment values of the vendor, set by the build.
struct VendorValues {
  std::string id_server_ip;
  std::string host_name;         // used in WebSocket addresses of the built-in servers
  std::string id_server_key;     // Base64 of 32 bytes
  std::string verification_key;  // Base64 of the Ed25519 key that signs custom.txt
};
const VendorValues& vendor_values();

// The WebSocket host name installed by the vendor defaults ("" before).
std::string websocket_host_name();

// Verifies and applies one custom.txt text with `verification_key`; the error is the text the
// start-up logs ("Failed to decode custom client config", ...). Nothing is applied on error.
base::Result<void> apply_custom_client_text(std::string_view text,
                                            std::string_view verification_key);

// Reads "custom.txt" beside the executable in `exe_dir` (silent when absent) and applies it
// with the built-in verification key; failures are logged.
void read_custom_client_config(const std::filesystem::path& exe_dir);

// Copies the staged service configuration (main then second file) into the configuration
// directory and removes the staging folder; only for the first argument "--service".
base::Result<void> import_service_config(const std::vector<std::string>& args,
                                         const std::filesystem::path& folder);
inline const std::filesystem::path kServiceConfigFolder = "/opt/pelvantor/service-config";

// The vendor's servers, key and defaults, inserted into the default and built-in maps.
void install_vendor_defaults();

// The start-up steps in order: custom.txt, the application name, the service configuration
// import (a failure is returned; the caller ends with status 1), the vendor defaults.
base::Result<void> prepare_process_config(const std::filesystem::path& exe_dir,
                                          const std::vector<std::string>& args);

}  // namespace libquorvane::common
