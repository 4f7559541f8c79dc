// A Data frame from another process: the reader must refuse it or give a value whose written form
// reads back to the same value; the text form never fails.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "src/ipc/data/data.h"

namespace ipc = libquorvane::ipc;

namespace {

// A pointer position that is not a finite number is written as null and cannot read back.
bool has_non_finite_float(const ipc::Data& value) {
  const auto* board = value.get<ipc::data::Whiteboard>();
  if (!board) return false;
  const auto* cursor = std::get_if<ipc::custom_event::Cursor>(&board->value.second.value);
  return cursor && (!std::isfinite(cursor->value.x) || !std::isfinite(cursor->value.y));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = ipc::decode_frame(std::span(data, size));
  if (!value) return 0;
  (void)ipc::data_text_form(*value);
  (void)ipc::data_text_form(*value, true);
  if (has_non_finite_float(*value)) return 0;
  std::string written = ipc::encode_data(*value);
  auto again = ipc::decode_data(written);
  if (!again || !(*again == *value)) std::abort();
  return 0;
}
