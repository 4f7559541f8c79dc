// The size, stride and layout checks of frame conversion: a frame and an encoder layout whose
// geometry comes from the input, over the input's own bytes as pixels. Whatever passes the
// checks is converted, and must stay inside the frame's data and the destination buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libs/pixora/src/common/convert.h"

namespace {

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::uint32_t next(std::uint32_t bound) {
    std::uint32_t value = 0;
    const std::size_t n = size < 4 ? size : 4;
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return bound == 0 ? value : value % bound;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pixora::common;
  Reader in{data, size};
  Frame frame;
  frame.pixfmt = static_cast<Pixfmt>(in.next(6));
  frame.width = in.next(1025);
  frame.height = in.next(1025);
  frame.stride = {in.next(4 * 1024 + 64)};
  YuvLayout layout;
  layout.pixfmt = static_cast<Pixfmt>(in.next(6));
  layout.w = in.next(2049);
  layout.h = in.next(2049);
  const std::uint32_t strides = in.next(4);
  for (std::uint32_t i = 0; i < strides; ++i) layout.stride.push_back(in.next(4097));
  layout.u = in.next(0);
  layout.v = in.next(0);
  // The pixels are a copy of what is left, so that a read past them is caught.
  std::vector<std::uint8_t> pixels(in.data, in.data + in.size);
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
