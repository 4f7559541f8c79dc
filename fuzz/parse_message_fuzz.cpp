// Any frame decodes to a Message or an error. A decoded Message re-encodes to bytes that decode to
// an equal Message and encode again to the same bytes; a copy is equal and encodes alike.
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
  // A NaN double is unequal to itself, so only a value that equals itself can be held to equal
  // its re-decoded form.
  if (*msg == *msg && !(*again == *msg)) std::abort();
  if (*base::proto::message_write_to_bytes(*again) != *bytes) std::abort();
  vqz::Message copy = *again;
  if (*again == *again && !(copy == *again)) std::abort();
  if (*base::proto::message_write_to_bytes(copy) != *bytes) std::abort();
  return 0;
}
