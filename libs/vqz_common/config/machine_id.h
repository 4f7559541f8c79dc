#pragma once

#include <filesystem>
#include <vector>

#include "libs/base/result.h"

namespace vqz_common::config {

// The operating system's machine identifier (/var/lib/dbus/machine-id, else /etc/machine-id,
// trimmed); the public key of this device's key pair when neither can be read.
std::vector<uint8_t> get_uuid();

// The text of the first readable identifier file.
base::Result<std::string> read_machine_id();

}  // namespace vqz_common::config
