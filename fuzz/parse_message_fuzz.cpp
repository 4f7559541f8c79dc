// Any frame decodes to a Message or an error; a decoded Message re-encodes to bytes that decode
// and encode again to the same bytes.
#include <cstdint>
#include <cstdlib>

#include "libs/base/proto/message_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::proto::Bytes frame(data, size);
  auto msg = base::proto::parse_message_from_bytes(frame);
  if (!msg) return 0;
  auto bytes = base::proto::message_write_to_bytes(*msg);
  if (!bytes) std::abort();
  auto again = base::proto::parse_message_from_bytes(*bytes);
  if (!again) std::abort();
  if (*base::proto::message_write_to_bytes(*again) != *bytes) std::abort();
  vqz::Message copy = *again;
  if (*base::proto::message_write_to_bytes(copy) != *bytes) std::abort();
  return 0;
}
