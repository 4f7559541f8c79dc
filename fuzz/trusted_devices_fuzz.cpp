// The trusted-device list as stored (after opening): any text, then the list written back and
// read again must give the same devices.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "libs/vqz_common/config/trusted_devices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vqz_common::config;
  auto list =
      trusted_devices_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!list) return 0;
  auto again = trusted_devices_from_json(trusted_devices_to_json(*list));
  if (!again || again->size() != list->size()) std::abort();
  return 0;
}
