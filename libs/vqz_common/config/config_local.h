#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/vqz_common/config/config_file.h"
#include "libs/vqz_common/config/config_settings.h"

namespace vqz_common::config {

// What belongs to the user of this computer as a client (application name + "_local.toml").
struct LocalConfig {
  std::string remote_id;
  std::string kb_layout_type;
  std::array<int32_t, 4> size{0, 0, 0, 0};  // x, y, width, height
  std::vector<std::string> fav;
  StringMap options;
  StringMap ui_flutter;

  bool operator==(const LocalConfig&) const = default;

  static FileResult<LocalConfig> from_toml(std::string_view text);
  std::string to_toml() const;
};

// Read afresh from the file (defaults after any failure).
LocalConfig load_local_config();
void store_local_config(const LocalConfig& config);

std::string get_local_option(std::string_view key);
void set_local_option(std::string key, std::string value);
std::string get_remote_id();
void set_remote_id(std::string id);
std::array<int32_t, 4> get_size();
void set_size(int32_t x, int32_t y, int32_t width, int32_t height);
std::vector<std::string> get_fav();
void set_fav(std::vector<std::string> fav);
std::string get_kb_layout_type();
// A local option with legacy values corrected ("pt"/"br" -> "pt-br"; the punch and WebRTC
// switches off for servers that are not of the product family).
std::string get_option_normalized(std::string_view key);

// How get_option_normalized tells a product-family server; set by the start-up code.
using RendezvousServerTest = bool (*)(std::string_view server);
void set_rendezvous_server_test(RendezvousServerTest test);

}  // namespace vqz_common::config
