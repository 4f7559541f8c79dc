// The main window reads whatever text the server's main channel answers for its host status:
// any bytes, as long as the channel's frames. A text that reads writes back in the compact form,
// which reads again as the same status; one that does not leaves the cache as it was.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/internal_relay/host_status.h"

namespace relay = libquorvane::internal_relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  auto status = relay::read_host_status(text);
  relay::HostStatusCache cache;
  cache.parse_host_status(text);
  if (!status) {
    if (cache.cached()) std::abort();
    return 0;
  }
  if (cache.cached() != *status) std::abort();
  auto again = relay::read_host_status(relay::host_status_to_json(*status));
  if (!again || *again != *status) std::abort();
  return 0;
}
