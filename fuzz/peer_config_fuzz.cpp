// A peer settings file or a user default file of any content: the reader gives a record or an
// error, and a record written back reads again as the same record; every user default a peer
// record asks for keeps to its rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/vqz_common/config/config_toml.h"
#include "libs/vqz_common/config/peer_config.h"
#include "libs/vqz_common/config/peer_config_defaults.h"

namespace cfg = vqz_common::config;

namespace {

void peer_file(std::string_view text) {
  auto table = cfg::parse_config_text(text);
  if (!table) return;
  auto record = cfg::deserialize_peer_config(*table);
  if (!record) return;
  // Our own writer must never produce text our reader rejects or reads differently.
  auto again = cfg::parse_config_text(cfg::serialize_peer_config(*record));
  if (!again) std::abort();
  auto back = cfg::deserialize_peer_config(*again);
  if (!back || !(*back == *record)) std::abort();
}

void user_default_file(std::string_view text) {
  auto config = cfg::parse_user_default_config(text);
  if (!config) return;
  cfg::UserDefaultStore store([] { return std::chrono::steady_clock::time_point{}; },
                              [&] { return *config; });
  for (const char* key :
       {"view_style", "scroll_style", "image_quality", "codec-preference", "enable-file-copy-paste",
        "custom_image_quality", "custom-fps", "trackpad-speed", "edge-scroll-edge-thickness"}) {
    const std::string value = store.get(key);
    if (value.empty() && std::string_view(key) != "enable-file-copy-paste") std::abort();
  }
  const auto speed = cfg::parse_decimal_i32(store.get("trackpad-speed"));
  if (!speed || *speed < 10 || *speed > 1000) std::abort();
  const auto fps = cfg::parse_decimal_number(store.get("custom-fps"));
  if (!fps || *fps < 5 || *fps > 120) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The readers look up the user defaults of this process: none, whatever HOME holds.
  ::setenv("HOME", "/nonexistent-peer-config-fuzz-home", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  peer_file(text);
  user_default_file(text);
  return 0;
}
