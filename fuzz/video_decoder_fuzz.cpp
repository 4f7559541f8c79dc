// A peer's session message as received, through the video decoder: the message is parsed, and a
// VideoFrame it carries is decoded by a fresh decoder for its codec and converted into the output
// layout the first input byte chooses. A picture handed out fills exactly its rows and stays
// within 8192 on a side; nothing the peer sends may crash or exhaust the process.
#include <cstdint>
#include <cstdlib>

#include "libs/base/proto/message_codec.h"
#include "libs/pixora/src/common/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pixora::common;
  if (size < 1) return 0;
  ImageRgb rgb;
  rgb.fmt = static_cast<ImageFormat>(data[0] % 3);
  rgb.align = std::size_t{1} << ((data[0] >> 2) % 8);
  auto msg = base::proto::parse_message_from_bytes(std::span(data + 1, size - 1));
  if (!msg || !msg->has_video_frame()) return 0;
  const vqz::VideoFrame& frame = msg->video_frame();
  // The decoder of the frame's codec, and now and then another one that must refuse the frame.
  const CodecFormat format = (data[0] & 0x80) ? CodecFormat::kVP8 : codec_format_of_frame(frame);
  Decoder decoder = decoder_new(format, 1);
  vqz::Chroma chroma = vqz::Chroma::I420;
  for (int round = 0; round < 2; ++round) {
    auto r = decoder.handle_video_frame(frame, rgb, chroma);
    if (r && *r) {
      if (rgb.w == 0 || rgb.h == 0 || rgb.w > kMaxDecodedSide || rgb.h > kMaxDecodedSide)
        std::abort();
      if (rgb.raw.size() != rgb.stride() * rgb.h) std::abort();
    }
  }
  return 0;
}
