#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace vqz_common::log {
enum class Level;
}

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

// The key custom.txt must be signed with: the vendor's (the test program pelvantor-test-keys
// takes another from QUORVANE_CUSTOM_CLIENT_KEY, see verification_keys.h).
std::string custom_client_verification_key();

// Reads "custom.txt" beside the executable in `exe_dir` (nothing when absent) and applies it
// with custom_client_verification_key(); the failure text, for the log that opens later.
std::optional<std::string> read_custom_client_config(const std::filesystem::path& exe_dir);

// The vendor's servers, key and defaults, inserted into the default and built-in maps.
void install_vendor_defaults();

// A record raised before the log is open, written once it is.
struct EarlyLogRecord {
  vqz_common::log::Level level;
  std::string target;
  std::string message;
};

struct ProcessConfig {
  // In the order they were raised.
  std::vector<EarlyLogRecord> early_records;
};

// The start-up steps before the service configuration import (internal_relay): custom.txt,
// then the application name.
ProcessConfig prepare_process_config(const std::filesystem::path& exe_dir);
// The steps after a successful import: the vendor defaults, then the warning about a built-in
// permanent password.
void finish_process_config(ProcessConfig& config);
void write_early_records(const std::vector<EarlyLogRecord>& records);

}  // namespace libquorvane::common
