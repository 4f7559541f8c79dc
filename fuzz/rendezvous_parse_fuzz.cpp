// Any frame or datagram from a rendezvous server or LAN peer decodes to a RendezvousMessage or an
// error; a decoded one re-encodes stably.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "libs/base/proto/message_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = base::proto::rendezvous_message_parse(std::span<const uint8_t>(data, size));
  if (!msg) return 0;
  auto bytes = base::proto::rendezvous_message_write_to_bytes(*msg);
  if (!bytes) std::abort();
  auto again = base::proto::rendezvous_message_parse(*bytes);
  if (!again) std::abort();
  if (*base::proto::rendezvous_message_write_to_bytes(*again) != *bytes) std::abort();
  return 0;
}
