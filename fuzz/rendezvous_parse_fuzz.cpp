// Any frame or datagram from a rendezvous server or LAN peer decodes to a RendezvousMessage or an
// error; a decoded one re-encodes to bytes that decode to an equal value and encode alike.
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
  // A NaN double is unequal to itself; only a value equal to itself must equal its re-decoding.
  if (*msg == *msg && !(*again == *msg)) std::abort();
  if (*base::proto::rendezvous_message_write_to_bytes(*again) != *bytes) std::abort();
  return 0;
}
