#pragma once

// The controlling side's video decoder: VP8 and VP9 through libvpx, AV1 through libaom, the
// decoded picture converted with libyuv into the pixel layout the session window draws; and the
// SupportedDecoding record that tells the peer what this side can decode.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "libs/pixora/src/common/codec.h"
#include "libs/pixora/src/common/codec_types.h"
#include "proto/message.pb.h"

namespace pixora::common {

// The largest picture side a decode hands out; larger pictures are refused before the output
// buffer grows.
inline constexpr std::size_t kMaxDecodedSide = 8192;

// The caller's output layout: Raw is libyuv's RAW (3 bytes a pixel), ABGR and ARGB 4 bytes.
enum class ImageFormat : std::uint8_t { kRaw = 0, kABGR = 1, kARGB = 2 };

std::size_t image_format_bytes_per_pixel(ImageFormat fmt);

// The caller's picture, reused from call to call: `raw` is resized by every decode that yields
// a picture; `w` and `h` are written by the decode; `fmt` and `align` (a power of two, the row
// alignment in bytes) are the caller's.
struct ImageRgb {
  std::vector<std::uint8_t> raw;
  std::size_t w = 0;
  std::size_t h = 0;
  ImageFormat fmt = ImageFormat::kARGB;
  std::size_t align = 1;

  // Bytes from one row to the next: w times the pixel size, rounded up to `align`.
  std::size_t stride() const;
};

// One error of the decoding steps: kind and the call site its text names.
struct DecodeStep {
  CodecError::Kind kind;
  std::string_view site;
};

// The call sites the decoding errors name. The positions are part of the texts peers and logs
// have always shown; they are data here, not the places of these calls in our sources.
namespace decode_steps {
inline constexpr DecodeStep kVp8Interface{
    CodecError::Kind::kBadPtr, "pixora::common::vpxcodec:libs/pixora/src/common/vpxcodec:458:37"};
inline constexpr DecodeStep kVp9Interface{
    CodecError::Kind::kBadPtr, "pixora::common::vpxcodec:libs/pixora/src/common/vpxcodec:459:37"};
inline constexpr DecodeStep kVpxInit{
    CodecError::Kind::kFailedCall,
    "pixora::common::vpxcodec:libs/pixora/src/common/vpxcodec:472:9"};
inline constexpr DecodeStep kVpxDecode{
    CodecError::Kind::kFailedCall,
    "pixora::common::vpxcodec:libs/pixora/src/common/vpxcodec:488:9"};
inline constexpr DecodeStep kVpxFlush{
    CodecError::Kind::kFailedCall,
    "pixora::common::vpxcodec:libs/pixora/src/common/vpxcodec:504:9"};
inline constexpr DecodeStep kAomInterface{CodecError::Kind::kBadPtr,
                                          "pixora::common::aom:libs/pixora/src/common/aom:448:17"};
inline constexpr DecodeStep kAomInit{CodecError::Kind::kFailedCall,
                                     "pixora::common::aom:libs/pixora/src/common/aom:456:9"};
inline constexpr DecodeStep kAomDecode{CodecError::Kind::kFailedCall,
                                       "pixora::common::aom:libs/pixora/src/common/aom:467:9"};
inline constexpr DecodeStep kAomFlush{CodecError::Kind::kFailedCall,
                                      "pixora::common::aom:libs/pixora/src/common/aom:482:9"};
}  // namespace decode_steps

// The error of `step` with the library's `status` (0 for a missing interface).
CodecError decode_step_error(const DecodeStep& step, int status);

class VpxDecoder;
class AomDecoder;

// One displayed stream's decoder, made for one format: at most one of the three library
// decoders is present, and `valid` says whether the one for `format` was created.
class Decoder {
 public:
  explicit Decoder(CodecFormat format);
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;
  ~Decoder();

  CodecFormat format() const { return format_; }
  bool valid() const { return valid_; }

  // Decodes the batch of `frame` with the decoder of its codec and converts the last picture into
  // `rgb`, its chroma into `chroma`. True: a new picture is in `rgb`; false: the batch gave no
  // picture (`rgb` and `chroma` untouched).
  base::Result<bool> handle_video_frame(const vqz::VideoFrame& frame, ImageRgb& rgb,
                                        vqz::Chroma& chroma);

  // Scratch of the conversions, kept so a steady stream allocates nothing per frame.
  struct Scratch {
    std::vector<std::uint8_t> argb;
  };

 private:
  friend Decoder decoder_new(CodecFormat format, std::optional<unsigned> threads);
  std::unique_ptr<VpxDecoder> vp8_;
  std::unique_ptr<VpxDecoder> vp9_;
  std::unique_ptr<AomDecoder> av1_;
  bool valid_ = false;
  CodecFormat format_;
  Scratch scratch_;
};

inline base::Result<bool> decoder_handle_video_frame(Decoder& decoder, const vqz::VideoFrame& frame,
                                                     ImageRgb& rgb, vqz::Chroma& chroma) {
  return decoder.handle_video_frame(frame, rgb, chroma);
}

// Creates the decoder for `format`; never fails (a decoder that could not be made is not valid).
// The library's worker count is the machine's encoder thread count unless `threads` is given.
Decoder decoder_new(CodecFormat format, std::optional<unsigned> threads = std::nullopt);

// The format the VideoFrame's union names: VP8, VP9, AV1, H264, H265; Unknown for rgb, yuv and
// an unset union.
CodecFormat codec_format_of_frame(const vqz::VideoFrame& frame);

// The options of a peer's stored settings ("codec-preference", "i444", ...); empty when the
// peer has none.
using PeerOptionsLookup = std::function<std::map<std::string, std::string>(std::string_view)>;

// What the controlling side declares it can decode: VP8, VP9 and AV1 unless listed in
// `unsupported`, never H264 or H265, I444 with VP9 and AV1; the preferred codec and chroma from
// the peer's stored options when `peer_id` is not empty.
vqz::SupportedDecoding supported_decoding(std::string_view peer_id,
                                          const std::vector<CodecFormat>& unsupported,
                                          const PeerOptionsLookup& peer_options);

}  // namespace pixora::common
