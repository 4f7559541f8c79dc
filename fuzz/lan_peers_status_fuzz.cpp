// The LAN peers and status files: any text goes through both record readers, and a list read
// back after writing must equal what was written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/vqz_common/config/config_sync.h"
#include "libs/vqz_common/config/lan_peers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vqz_common::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)Status::from_toml(text);
  auto list = LanPeerList::from_toml(text);
  if (!list) return 0;
  auto reread = LanPeerList::from_toml(list->to_toml());
  if (!reread || !(*reread == *list)) std::abort();
  return 0;
}
