// The size, stride and layout checks of frame conversion: a frame and an encoder layout whose
// geometry comes from the input, over the input's own bytes as pixels. Whatever passes the
// checks is converted, and must stay inside the frame's data and the destination buffer.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_input_reader.h"
#include "libs/pixora/src/common/convert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pixora::common;
  fuzz_support::Reader in{{data, size}};
  // Each value is the next four bytes, little-endian, modulo its bound.
  const auto next = [&in](std::uint32_t bound) { return in.little_endian(4, bound); };
  Frame frame;
  frame.pixfmt = static_cast<Pixfmt>(next(6));
  frame.width = next(1025);
  frame.height = next(1025);
  frame.stride = {next(4 * 1024 + 64)};
  YuvLayout layout;
  layout.pixfmt = static_cast<Pixfmt>(next(6));
  layout.w = next(2049);
  layout.h = next(2049);
  const std::uint32_t strides = next(4);
  for (std::uint32_t i = 0; i < strides; ++i) layout.stride.push_back(next(4097));
  layout.u = next(0);
  layout.v = next(0);
  // The pixels are a copy of what is left, so that a read past them is caught.
  std::vector<std::uint8_t> pixels = in.take(in.data.size());
  frame.data = pixels;

  std::vector<std::uint8_t> dst, scratch;
  if (convert_to_yuv(frame, layout, dst, scratch)) {
    if (frame.width > layout.w || frame.height > layout.h) std::abort();
    if (frame.data.size() < frame.stride[0] * frame.height) std::abort();
  }
  std::vector<std::uint8_t> rgba;
  if (convert_frame(frame, rgba) && frame.pixfmt == Pixfmt::kBGRA &&
      rgba.size() != frame.data.size())
    std::abort();
  return 0;
}
