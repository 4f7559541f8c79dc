// The LAN peers and status files: any text that parses as TOML goes through both record
// readers, and a list read back after writing must equal what was written.
#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/vqz_common/config/config_sync.h"
#include "libs/vqz_common/config/lan_peers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vqz_common::config;
  toml::table table;
  try {
    table = toml::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  (void)Status::from_toml(table);
  auto list = LanPeerList::from_toml(table);
  if (!list) return 0;
  toml::table again;
  try {
    again = toml::parse(list->to_toml());
  } catch (const std::exception&) {
    std::abort();
  }
  auto reread = LanPeerList::from_toml(again);
  if (!reread || !(*reread == *list)) std::abort();
  return 0;
}
