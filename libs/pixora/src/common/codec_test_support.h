#pragma once

// Test support for the encoders: scenes to encode, the codec libraries' own decoders and
// libavcodec/dav1d as independent checks of what the encoders emit, and the codec options.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "libs/pixora/src/common/capturer.h"
#include "libs/pixora/src/common/codec.h"
#include "tests/support/option_values.h"

namespace pixora::common::codec_test {

// A BGRA picture owned by the test, and the Frame view of it a capturer would hand out.
struct Picture {
  std::size_t w = 0;
  std::size_t h = 0;
  std::vector<std::uint8_t> bgra;
  Frame frame() const;
};

// A gradient that shifts with `step`, with a bright block moving across it.
Picture moving_scene(std::size_t w, std::size_t h, int step);
// White with one-pixel red, green and blue dots and lines: what 4:2:0 chroma smears.
Picture coloured_text(std::size_t w, std::size_t h);

// A frame counter of 2 rows of 24 cells, 16 x 16 pixels each, at the top left of a picture: row 0
// is the value, most significant bit first, white = 1, and row 1 its complement, so a reader
// knows a picture whose cells come from different frames.
inline constexpr std::size_t kCounterCell = 16;
inline constexpr int kCounterBits = 24;
// Whether the cell of `bit` (0 = the most significant) in `row` is white for `value`.
bool counter_cell_white(std::uint32_t value, int row, int bit);
// The counter read at the centre of each cell by `white(x, y)`; none when the rows disagree.
std::optional<std::uint32_t> read_counter(
    const std::function<bool(std::size_t, std::size_t)>& white);
// A desktop with a live picture, the way the screen changes in a session: a still gradient with
// a grid and text-like dashes, a striped box that moves 8 pixels a frame, a patch of fresh noise,
// and the counter showing `frame`.
Picture counter_scene(std::size_t w, std::size_t h, std::uint32_t frame);

// The picture in the encoder's layout, as the video service converts it.
std::vector<std::uint8_t> to_layout(const Picture& picture, const YuvLayout& layout);

// `size` bytes that end where an unreadable page begins: reading one byte past them faults,
// whoever reads (a codec library's own loops are not watched by the sanitizer).
class GuardedBuffer {
 public:
  explicit GuardedBuffer(std::size_t size);
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
  std::span<std::uint8_t> bytes() { return {data_, size_}; }

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t mapped_ = 0;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A decoded picture with tightly packed planes (chroma halved in both directions unless i444).
struct Planes {
  std::size_t w = 0;
  std::size_t h = 0;
  bool i444 = false;
  std::vector<std::uint8_t> y, u, v;
  bool operator==(const Planes&) const = default;
};

// The counter of counter_scene read from a decoded picture's luma.
std::optional<std::uint32_t> read_counter(const Planes& planes);

// The source picture as the encoder saw it, in tight planes.
Planes planes_of(const std::vector<std::uint8_t>& yuv, const YuvLayout& layout, std::size_t w,
                 std::size_t h);

// The frames' data through one decoder, one picture per frame. libvpx and libaom decode what
// their encoders emit; libavcodec ("vp8", "vp9") and dav1d are the independent ones.
base::Result<std::vector<Planes>> decode_with_libvpx(
    CodecFormat format, const std::vector<vqz::EncodedVideoFrame>& frames);
base::Result<std::vector<Planes>> decode_with_libaom(
    const std::vector<vqz::EncodedVideoFrame>& frames);
base::Result<std::vector<Planes>> decode_with_libavcodec(
    CodecFormat format, const std::vector<vqz::EncodedVideoFrame>& frames);
base::Result<std::vector<Planes>> decode_with_dav1d(
    const std::vector<vqz::EncodedVideoFrame>& frames);

// The picture in libyuv's ARGB (B, G, R, A bytes), rows w * 4 apart, by libyuv's BT.601 rules.
std::vector<std::uint8_t> argb_of(const Planes& planes);

// The pictures our Decoder makes of the frames, one by one, in ARGB.
base::Result<std::vector<std::vector<std::uint8_t>>> decode_with_ours(
    CodecFormat format, const std::vector<vqz::EncodedVideoFrame>& frames);

// PSNR in dB of two planes of equal size (99 when identical).
double plane_psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);
// PSNR in dB over the B, G and R bytes of the decoded picture turned back into BGRA against the
// picture that was encoded.
double rgb_psnr(const Planes& decoded, const Picture& source);

// The frames of a VideoFrame of any of our codecs.
const std::vector<vqz::EncodedVideoFrame>& frames_of(const vqz::VideoFrame& frame);

// Whether two configurations of one codec library (libvpx's or libaom's) are the same, byte for
// byte, but for the quantizer range and the target bit rate: all that a quality change may touch.
template <class Config>
bool same_but_rate(Config after, const Config& before) {
  after.rc_min_quantizer = before.rc_min_quantizer;
  after.rc_max_quantizer = before.rc_max_quantizer;
  after.rc_target_bitrate = before.rc_target_bitrate;
  return std::memcmp(&after, &before, sizeof(after)) == 0;
}

// The checks of an encoder's input bound, `extent` bytes (what its input_extent() says): an
// input one byte shorter is refused with the encoders' message, and one of exactly that length,
// ending where an unreadable page begins, is encoded (the codec library reads nothing beyond it).
// The result of that last encode.
base::Result<vqz::VideoFrame> encode_at_extent(VideoEncoder& encoder, std::size_t extent);
// A texture input is refused: the encoders take pixels only.
void expect_refuses_texture(VideoEncoder& encoder);

// Four pictures of moving_scene (steps 0 to 3, 33 ms apart) of a w x h encoder of `format`: one
// frame each, only the first a key frame. Decoded by the codec library's own decoder, by an
// independent one (libavcodec for VP8 and VP9, dav1d for AV1) and by our Decoder, they are the
// same pictures everywhere, in the encoder's chroma (`i444`), and close to what was encoded.
void expect_round_trip(VideoEncoder& encoder, CodecFormat format, std::size_t w, std::size_t h,
                       bool i444);

// The codec options (the AV1 self-test's verdict) in memory, as the configuration keeps them:
// unwritten keys read empty, an empty value removes its key. Safe across threads.
class MemoryOptions : public CodecOptions, private test_support::OptionValues {
 public:
  std::string get_option(const std::string& k) override { return get(k); }
  void set_option(const std::string& k, const std::string& v) override { set(k, v); }
};

}  // namespace pixora::common::codec_test
