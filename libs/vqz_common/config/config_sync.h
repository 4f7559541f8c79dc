#pragma once

#include <string>
#include <string_view>

#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_file.h"
#include "libs/vqz_common/config/config_settings.h"

namespace vqz_common::config {

// The whole Config2 record, as the IPC configuration sync carries it between processes.
Config2 config2_get();
// Replaces the process-wide record (and its file) when `config` differs from it in any field
// (options compared as a set of pairs); false, and nothing written, when they are equal.
bool config2_set(Config2 config);

// Values the program keeps for itself between runs (application name + "_status.toml").
struct Status {
  StringMap values;
  bool operator==(const Status&) const = default;

  static FileResult<Status> from_toml(std::string_view text);
  std::string to_toml() const;
};

// "" when the key was never set.
std::string get_status_value(std::string_view key);
// Writes the file only when the value changes.
void set_status_value(std::string key, std::string value);

// Whether the option "allow-websocket" is exactly "Y".
bool is_websocket_allowed();

}  // namespace vqz_common::config
