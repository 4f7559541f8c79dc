#pragma once

// The root service's first start after an installation of the managed service: it takes over
// the configuration files the installer staged in the service configuration folder.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "src/common/startup/custom_client.h"

namespace libquorvane::internal_relay {

inline const std::filesystem::path kServiceConfigFolder = "/opt/pelvantor/service-config";

// Copies the staged service configuration (main then second file) into the configuration
// directory and removes the staging folder; only for the first argument "--service".
base::Result<void> import_service_config(const std::vector<std::string>& args,
                                         const std::filesystem::path& folder);

// The import as a step of the start-up, between the custom configuration and the vendor
// defaults. A failure gives the record for the service's log; the caller writes it once that
// log is open and ends the process with status 1.
std::optional<common::EarlyLogRecord> import_service_config_at_start(
    const std::vector<std::string>& args,
    const std::filesystem::path& folder = kServiceConfigFolder);

}  // namespace libquorvane::internal_relay
