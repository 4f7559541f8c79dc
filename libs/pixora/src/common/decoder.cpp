#include "libs/pixora/src/common/decoder.h"

#include <aom/aom_decoder.h>
#include <aom/aom_integer.h>
#include <aom/aomdx.h>
#include <fmt/format.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from.h>
#include <libyuv/convert_from_argb.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "libs/vqz_common/log/log.h"

namespace pixora::common {
namespace {

constexpr std::string_view kLogTarget = "pixora::common::codec";

base::Error step_error(const DecodeStep& step, int status) {
  return decode_step_error(step, status).error();
}

// A decoded picture as both libraries describe it.
struct Picture {
  enum class Layout { k420, k422, k444, kOther };
  Layout layout = Layout::kOther;
  std::string_view name;
  bool high = false;  // 16-bit samples
  unsigned bit_depth = 8;
  const std::uint8_t* planes[3] = {};
  int stride[3] = {};
  unsigned w = 0;
  unsigned h = 0;
};

// The pixel formats we know of each library, by their number without the high-bit-depth flag.
struct PixelFormat {
  int fmt;
  Picture::Layout layout;
  std::string_view name;
};

constexpr PixelFormat kVpxFormats[] = {
    {VPX_IMG_FMT_I420, Picture::Layout::k420, "I420"},
    {VPX_IMG_FMT_YV12, Picture::Layout::k420, "I420"},
    {VPX_IMG_FMT_I422, Picture::Layout::k422, "I422"},
    {VPX_IMG_FMT_I444, Picture::Layout::k444, "I444"},
    {VPX_IMG_FMT_I440, Picture::Layout::kOther, "I440"},
    {VPX_IMG_FMT_NV12, Picture::Layout::kOther, "NV12"},
};

constexpr PixelFormat kAomFormats[] = {
    {AOM_IMG_FMT_I420, Picture::Layout::k420, "I420"},
    {AOM_IMG_FMT_YV12, Picture::Layout::k420, "I420"},
    {AOM_IMG_FMT_I422, Picture::Layout::k422, "I422"},
    {AOM_IMG_FMT_I444, Picture::Layout::k444, "I444"},
    {AOM_IMG_FMT_NV12, Picture::Layout::kOther, "NV12"},
};

// Both libraries' images name their format, depth, planes and size alike.
template <class Image>
Picture picture_of(const Image& img, std::span<const PixelFormat> formats, int high_bit_depth) {
  Picture p;
  p.name = "unknown";
  const int fmt = img.fmt & ~high_bit_depth;
  for (const PixelFormat& known : formats) {
    if (known.fmt == fmt) {
      p.layout = known.layout;
      p.name = known.name;
      break;
    }
  }
  p.high = (img.fmt & high_bit_depth) != 0;
  p.bit_depth = img.bit_depth;
  for (int i = 0; i < 3; ++i) {
    p.planes[i] = img.planes[i];
    p.stride[i] = img.stride[i];
  }
  p.w = img.d_w;
  p.h = img.d_h;
  return p;
}

Picture picture_of(const vpx_image_t& img) {
  return picture_of(img, kVpxFormats, VPX_IMG_FMT_HIGHBITDEPTH);
}

Picture picture_of(const aom_image_t& img) {
  return picture_of(img, kAomFormats, AOM_IMG_FMT_HIGHBITDEPTH);
}

base::Error unsupported_picture(const Picture& p) {
  return base::Error(
      fmt::format("unsupported pixfmt: {} with {}-bit samples", p.name, p.bit_depth));
}

base::Result<void> converted(int status, std::string_view what) {
  if (status == 0) return {};
  return base::make_error(fmt::format("{} failed: {}", what, status));
}

// The 8-bit converters of one chroma layout: to libyuv's RAW, ABGR and ARGB.
using Convert8 = int (*)(const std::uint8_t*, int, const std::uint8_t*, int, const std::uint8_t*,
                         int, std::uint8_t*, int, int, int);

struct Converters8 {
  Convert8 raw, abgr, argb;
  std::string_view name;
};

constexpr Converters8 kI420{libyuv::I420ToRAW, libyuv::I420ToABGR, libyuv::I420ToARGB, "I420"};
constexpr Converters8 kI422{libyuv::I422ToRAW, libyuv::I422ToABGR, libyuv::I422ToARGB, "I422"};
constexpr Converters8 kI444{libyuv::I444ToRAW, libyuv::I444ToABGR, libyuv::I444ToARGB, "I444"};

// The high-bit-depth converters (ARGB through a matrix; ABGR with U and V swapped).
using Convert16 = int (*)(const std::uint16_t*, int, const std::uint16_t*, int,
                          const std::uint16_t*, int, std::uint8_t*, int,
                          const libyuv::YuvConstants*, int, int);

// The converter of a picture: an 8-bit one, or a high-bit-depth one; none for what we refuse.
struct Converter {
  const Converters8* c8 = nullptr;
  Convert16 c16 = nullptr;
};

base::Result<Converter> converter_for(const Picture& p) {
  for (int i = 0; i < 3; ++i)
    if (p.planes[i] == nullptr || p.stride[i] <= 0)
      return base::make_error(fmt::format("decoded picture without plane {}", i));
  Converter c;
  if (!p.high) {
    if (p.bit_depth == 8 || p.bit_depth == 0) {
      c.c8 = p.layout == Picture::Layout::k420   ? &kI420
             : p.layout == Picture::Layout::k422 ? &kI422
             : p.layout == Picture::Layout::k444 ? &kI444
                                                 : nullptr;
    }
  } else if (p.bit_depth == 10) {
    c.c16 = p.layout == Picture::Layout::k420   ? libyuv::I010ToARGBMatrix
            : p.layout == Picture::Layout::k422 ? libyuv::I210ToARGBMatrix
            : p.layout == Picture::Layout::k444 ? libyuv::I410ToARGBMatrix
                                                : nullptr;
  } else if (p.bit_depth == 12 && p.layout == Picture::Layout::k420) {
    c.c16 = libyuv::I012ToARGBMatrix;
  }
  if (c.c8 == nullptr && c.c16 == nullptr) return std::unexpected(unsupported_picture(p));
  return c;
}

// Converts the picture into `dst` (rows `stride` apart) in `fmt`.
base::Result<void> convert_picture(const Picture& p, const Converter& conv, ImageFormat fmt,
                                   std::uint8_t* dst, int stride, Decoder::Scratch& scratch) {
  const int w = static_cast<int>(p.w);
  const int h = static_cast<int>(p.h);
  if (conv.c8 != nullptr) {
    const Convert8 f = fmt == ImageFormat::kRaw    ? conv.c8->raw
                       : fmt == ImageFormat::kABGR ? conv.c8->abgr
                                                   : conv.c8->argb;
    return converted(f(p.planes[0], p.stride[0], p.planes[1], p.stride[1], p.planes[2], p.stride[2],
                       dst, stride, w, h),
                     fmt::format("{} conversion", conv.c8->name));
  }
  const Convert16 f = conv.c16;
  auto plane16 = [&](int i) { return reinterpret_cast<const std::uint16_t*>(p.planes[i]); };
  // libyuv counts 16-bit strides in samples.
  const int sy = p.stride[0] / 2, su = p.stride[1] / 2, sv = p.stride[2] / 2;
  if (fmt == ImageFormat::kARGB)
    return converted(f(plane16(0), sy, plane16(1), su, plane16(2), sv, dst, stride,
                       &libyuv::kYuvI601Constants, w, h),
                     "high-bit-depth conversion");
  if (fmt == ImageFormat::kABGR)
    return converted(f(plane16(0), sy, plane16(2), sv, plane16(1), su, dst, stride,
                       &libyuv::kYvuI601Constants, w, h),
                     "high-bit-depth conversion");
  const std::size_t argb_stride = static_cast<std::size_t>(w) * 4;
  scratch.argb.resize(argb_stride * p.h);
  if (auto r = converted(f(plane16(0), sy, plane16(1), su, plane16(2), sv, scratch.argb.data(),
                           static_cast<int>(argb_stride), &libyuv::kYuvI601Constants, w, h),
                         "high-bit-depth conversion");
      !r)
    return r;
  return converted(
      libyuv::ARGBToRAW(scratch.argb.data(), static_cast<int>(argb_stride), dst, stride, w, h),
      "RAW conversion");
}

// Checks the picture's size and kind, sizes `rgb` for it and converts it.
base::Result<void> deliver(const Picture& p, ImageRgb& rgb, vqz::Chroma& chroma,
                           Decoder::Scratch& scratch) {
  if (p.w == 0 || p.h == 0 || p.w > kMaxDecodedSide || p.h > kMaxDecodedSide)
    return base::make_error(fmt::format("decoded picture of {}x{} refused: larger than {}x{}", p.w,
                                        p.h, kMaxDecodedSide, kMaxDecodedSide));
  // A picture we cannot convert is refused before the caller's picture is touched.
  const auto conv = converter_for(p);
  if (!conv) return std::unexpected(conv.error());
  ImageRgb probe;
  probe.w = p.w;
  probe.fmt = rgb.fmt;
  probe.align = rgb.align;
  const std::size_t stride = probe.stride();
  rgb.raw.resize(stride * p.h);
  rgb.w = p.w;
  rgb.h = p.h;
  if (auto r =
          convert_picture(p, *conv, rgb.fmt, rgb.raw.data(), static_cast<int>(stride), scratch);
      !r)
    return r;
  chroma = p.layout == Picture::Layout::k444 ? vqz::Chroma::I444 : vqz::Chroma::I420;
  return {};
}

base::Error oversized_stream(unsigned w, unsigned h) {
  return base::Error(fmt::format("stream of {}x{} refused: larger than {}x{}", w, h,
                                 kMaxDecodedSide, kMaxDecodedSide));
}

// Reads the bits of a VP9 uncompressed frame header, most significant first.
class HeaderBits {
 public:
  HeaderBits(const std::uint8_t* data, std::size_t size) : data_(data), bits_(size * 8) {}
  // Empty once the header runs past the data.
  std::optional<std::uint32_t> read(int n) {
    if (bits_ - pos_ < static_cast<std::size_t>(n) || pos_ > bits_) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++pos_) v = v << 1 | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
    return v;
  }

 private:
  const std::uint8_t* data_;
  std::size_t bits_;
  std::size_t pos_ = 0;
};

// The picture size a VP9 frame states in its header (key, intra-only, or an inter frame that
// names its size instead of taking a reference's); none when it states none or cannot be read.
std::optional<std::pair<unsigned, unsigned>> vp9_stated_size(const std::uint8_t* data,
                                                             std::size_t size) {
  HeaderBits b(data, size);
  auto marker = b.read(2), low = b.read(1), high = b.read(1);
  if (!marker || *marker != 2 || !high) return std::nullopt;
  const unsigned profile = *high << 1 | *low;
  if (profile == 3 && !b.read(1)) return std::nullopt;
  auto show_existing = b.read(1);
  if (!show_existing || *show_existing) return std::nullopt;
  auto frame_type = b.read(1), show_frame = b.read(1), error_res = b.read(1);
  if (!error_res) return std::nullopt;
  auto color_config = [&]() -> bool {
    if (profile >= 2 && !b.read(1)) return false;  // ten or twelve bit
    auto space = b.read(3);
    if (!space) return false;
    if (*space != 7) {  // not sRGB
      if (!b.read(1)) return false;
      if (profile == 1 || profile == 3) return b.read(3).has_value();
      return true;
    }
    return profile == 1 || profile == 3 ? b.read(1).has_value() : true;
  };
  auto frame_size = [&]() -> std::optional<std::pair<unsigned, unsigned>> {
    auto w = b.read(16), h = b.read(16);
    if (!w || !h) return std::nullopt;
    return std::pair{*w + 1, *h + 1};
  };
  if (*frame_type == 0) {  // key frame
    if (!b.read(24) || !color_config()) return std::nullopt;
    return frame_size();
  }
  bool intra_only = false;
  if (!*show_frame) {
    auto v = b.read(1);
    if (!v) return std::nullopt;
    intra_only = *v;
  }
  if (!*error_res && !b.read(2)) return std::nullopt;  // reset_frame_context
  if (intra_only) {
    if (!b.read(24)) return std::nullopt;
    if (profile > 0 && !color_config()) return std::nullopt;
    if (!b.read(8)) return std::nullopt;  // refresh_frame_flags
    return frame_size();
  }
  if (!b.read(8)) return std::nullopt;  // refresh_frame_flags
  for (int i = 0; i < 3; ++i)
    if (!b.read(4)) return std::nullopt;  // ref_frame_idx, sign bias
  for (int i = 0; i < 3; ++i) {
    auto found = b.read(1);
    if (!found || *found) return std::nullopt;  // the size of a reference
  }
  return frame_size();
}

// The frames of a VP9 packet: those its superframe index lists, else the packet itself.
std::vector<std::pair<const std::uint8_t*, std::size_t>> vp9_frames(const std::uint8_t* data,
                                                                    std::size_t size) {
  std::vector<std::pair<const std::uint8_t*, std::size_t>> out;
  if (size > 0) {
    const std::uint8_t marker = data[size - 1];
    if ((marker & 0xe0) == 0xc0) {
      const std::size_t frames = (marker & 7) + 1, mag = ((marker >> 3) & 3) + 1;
      const std::size_t index = 2 + mag * frames;
      if (size >= index && data[size - index] == marker) {
        const std::uint8_t* x = data + size - index + 1;
        std::size_t at = 0;
        for (std::size_t i = 0; i < frames; ++i) {
          std::size_t n = 0;
          for (std::size_t j = 0; j < mag; ++j) n |= std::size_t(*x++) << (8 * j);
          // The library lets the frames run up to the end of the packet, over the index too.
          if (n > size - at) break;
          out.emplace_back(data + at, n);
          at += n;
        }
        return out;
      }
    }
  }
  out.emplace_back(data, size);
  return out;
}

// The sequence header OBUs of an AV1 packet (each with its OBU header), in the order the library
// reads the packet: OBUs one after the other, each with its size field, zero bytes between
// temporal units passed over. The walk ends where the library could read no further OBU.
std::vector<std::pair<const std::uint8_t*, std::size_t>> av1_sequence_headers(
    const std::uint8_t* data, std::size_t size) {
  constexpr unsigned kSequenceHeader = 1;
  std::vector<std::pair<const std::uint8_t*, std::size_t>> out;
  std::size_t at = 0;
  while (at < size) {
    if (data[at] == 0) {
      ++at;
      continue;
    }
    const std::uint8_t head = data[at];
    const unsigned type = (head >> 3) & 0xf;
    const bool extension = (head & 0x04) != 0;
    const bool has_size = (head & 0x02) != 0;
    const std::size_t header = extension ? 2 : 1;
    if (!has_size || size - at <= header) break;
    std::uint64_t payload = 0;
    std::size_t length = 0;
    if (aom_uleb_decode(data + at + header, size - at - header, &payload, &length) != 0) break;
    const std::size_t before_payload = header + length;
    if (payload > size - at - before_payload) break;
    const std::size_t obu = before_payload + static_cast<std::size_t>(payload);
    if (type == kSequenceHeader) out.emplace_back(data + at, obu);
    at += obu;
  }
  return out;
}

}  // namespace

std::size_t image_format_bytes_per_pixel(ImageFormat fmt) {
  return fmt == ImageFormat::kRaw ? 3 : 4;
}

std::size_t ImageRgb::stride() const {
  const std::size_t a = align == 0 ? 1 : align;
  return (w * image_format_bytes_per_pixel(fmt) + a - 1) / a * a;
}

CodecError decode_step_error(const DecodeStep& step, int status) {
  return CodecError{
      step.kind, "errcode=" + std::to_string(step.kind == CodecError::Kind::kBadPtr ? 0 : status) +
                     " " + std::string(step.site)};
}

// One libvpx decoding context.
class VpxDecoder {
 public:
  static base::Result<std::unique_ptr<VpxDecoder>> create(bool vp9, unsigned threads) {
    vpx_codec_iface_t* iface = vp9 ? vpx_codec_vp9_dx() : vpx_codec_vp8_dx();
    if (iface == nullptr)
      return std::unexpected(
          step_error(vp9 ? decode_steps::kVp9Interface : decode_steps::kVp8Interface, 0));
    auto d = std::unique_ptr<VpxDecoder>(new VpxDecoder(iface, vp9));
    vpx_codec_dec_cfg_t cfg{};
    cfg.threads = threads;
    cfg.w = 0;
    cfg.h = 0;
    const vpx_codec_err_t status = vpx_codec_dec_init(&d->ctx_, iface, &cfg, 0);
    if (status != VPX_CODEC_OK) return std::unexpected(step_error(decode_steps::kVpxInit, status));
    d->open_ = true;
    return d;
  }
  ~VpxDecoder() {
    if (open_ && vpx_codec_destroy(&ctx_) != VPX_CODEC_OK)
      LOG_ERROR(kLogTarget, "failed to destroy vpx codec");
  }

  // Refuses a frame whose header announces a picture larger than we hand out: a VP8 key frame,
  // or any VP9 frame that states its size (key, intra-only, inter frames that name a new size).
  base::Result<void> check_size(const vqz::EncodedVideoFrame& f) {
    if (vp9_) {
      for (auto [data, size] : vp9_frames(f.data.data(), f.data.size()))
        if (auto s = vp9_stated_size(data, size);
            s && (s->first > kMaxDecodedSide || s->second > kMaxDecodedSide))
          return std::unexpected(oversized_stream(s->first, s->second));
      return {};
    }
    vpx_codec_stream_info_t si{};
    si.sz = sizeof(si);
    if (f.data.size() > 0 && f.data.size() <= UINT32_MAX &&
        vpx_codec_peek_stream_info(iface_, f.data.data(), static_cast<unsigned>(f.data.size()),
                                   &si) == VPX_CODEC_OK &&
        (si.w > kMaxDecodedSide || si.h > kMaxDecodedSide))
      return std::unexpected(oversized_stream(si.w, si.h));
    return {};
  }

  base::Result<void> decode(const std::uint8_t* data, std::size_t size, const DecodeStep& step) {
    if (size > UINT32_MAX - kOneFrameIndex)
      return std::unexpected(step_error(step, VPX_CODEC_INVALID_PARAM));
    // Without a superframe index libvpx decodes a VP9 packet frame after frame until its data
    // ends, so a frame whose header check_size never read could follow the first one. Behind an
    // index of ours that names the whole packet as one frame, it decodes the first frame only.
    if (vp9_ && data != nullptr && size > 0 && (data[size - 1] & 0xe0) != 0xc0) {
      one_frame_.assign(data, data + size);
      const auto n = static_cast<std::uint32_t>(size);
      one_frame_.push_back(kOneFrameMarker);
      for (int i = 0; i < 4; ++i) one_frame_.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
      one_frame_.push_back(kOneFrameMarker);
      data = one_frame_.data();
      size = one_frame_.size();
    }
    const vpx_codec_err_t status =
        vpx_codec_decode(&ctx_, data, static_cast<unsigned>(size), nullptr, 0);
    if (status != VPX_CODEC_OK) return std::unexpected(step_error(step, status));
    return {};
  }

  // The last picture the library has ready, if any.
  std::optional<Picture> last_picture() {
    vpx_codec_iter_t iter = nullptr;
    const vpx_image_t* last = nullptr;
    while (const vpx_image_t* img = vpx_codec_get_frame(&ctx_, &iter)) last = img;
    if (last == nullptr) return std::nullopt;
    return picture_of(*last);
  }

  static constexpr const DecodeStep& kDecodeStep = decode_steps::kVpxDecode;
  static constexpr const DecodeStep& kFlushStep = decode_steps::kVpxFlush;

 private:
  // A superframe index of one frame with a four-byte size: marker, size, marker.
  static constexpr std::uint8_t kOneFrameMarker = 0xc0 | (3 << 3);
  static constexpr std::size_t kOneFrameIndex = 6;

  VpxDecoder(vpx_codec_iface_t* iface, bool vp9) : iface_(iface), vp9_(vp9) {}
  vpx_codec_iface_t* iface_;
  bool vp9_;
  std::vector<std::uint8_t> one_frame_;  // a packet handed on behind its index
  vpx_codec_ctx_t ctx_{};
  bool open_ = false;
};

// One libaom decoding context.
class AomDecoder {
 public:
  static base::Result<std::unique_ptr<AomDecoder>> create(unsigned threads) {
    aom_codec_iface_t* iface = aom_codec_av1_dx();
    if (iface == nullptr) return std::unexpected(step_error(decode_steps::kAomInterface, 0));
    auto d = std::unique_ptr<AomDecoder>(new AomDecoder(iface));
    aom_codec_dec_cfg_t cfg{};
    cfg.threads = threads;
    cfg.w = 0;
    cfg.h = 0;
    cfg.allow_lowbitdepth = 1;
    const aom_codec_err_t status = aom_codec_dec_init(&d->ctx_, iface, &cfg, 0);
    if (status != AOM_CODEC_OK) return std::unexpected(step_error(decode_steps::kAomInit, status));
    d->open_ = true;
    return d;
  }
  ~AomDecoder() {
    if (open_ && aom_codec_destroy(&ctx_) != AOM_CODEC_OK)
      LOG_ERROR(kLogTarget, "failed to destroy aom codec");
  }

  // Refuses a packet any of whose sequence headers allows pictures larger than we hand out (no
  // frame may be larger than its sequence header's maximum). The library decodes every temporal
  // unit of a packet in one call, so each sequence header counts, not only the first one.
  base::Result<void> check_size(const vqz::EncodedVideoFrame& f) {
    for (auto [data, size] : av1_sequence_headers(f.data.data(), f.data.size())) {
      aom_codec_stream_info_t si{};
      if (aom_codec_peek_stream_info(iface_, data, size, &si) == AOM_CODEC_OK &&
          (si.w > kMaxDecodedSide || si.h > kMaxDecodedSide))
        return std::unexpected(oversized_stream(si.w, si.h));
    }
    return {};
  }

  base::Result<void> decode(const std::uint8_t* data, std::size_t size, const DecodeStep& step) {
    const aom_codec_err_t status = aom_codec_decode(&ctx_, data, size, nullptr);
    if (status != AOM_CODEC_OK) return std::unexpected(step_error(step, status));
    return {};
  }

  std::optional<Picture> last_picture() {
    aom_codec_iter_t iter = nullptr;
    const aom_image_t* last = nullptr;
    while (const aom_image_t* img = aom_codec_get_frame(&ctx_, &iter)) last = img;
    if (last == nullptr) return std::nullopt;
    return picture_of(*last);
  }

  static constexpr const DecodeStep& kDecodeStep = decode_steps::kAomDecode;
  static constexpr const DecodeStep& kFlushStep = decode_steps::kAomFlush;

 private:
  explicit AomDecoder(aom_codec_iface_t* iface) : iface_(iface) {}
  aom_codec_iface_t* iface_;
  aom_codec_ctx_t ctx_{};
  bool open_ = false;
};

namespace {

// Decodes every frame of the batch, then flushes. A picture the library hands out is valid only
// until the next decode call, so a pending one is converted before the library is called again:
// the result never shows an image whose buffer the library has taken back.
template <class D>
base::Result<bool> decode_batch(D& d, const vqz::EncodedVideoFrames& frames, ImageRgb& rgb,
                                vqz::Chroma& chroma, Decoder::Scratch& scratch) {
  std::optional<Picture> pending;
  bool delivered = false;
  auto take_pending = [&]() -> base::Result<void> {
    if (!pending) return {};
    const Picture p = *pending;
    pending.reset();
    if (auto r = deliver(p, rgb, chroma, scratch); !r) return r;
    delivered = true;
    return {};
  };
  for (const auto& f : frames.frames) {
    if (auto r = d.check_size(f); !r) return std::unexpected(r.error());
    if (auto r = take_pending(); !r) return std::unexpected(r.error());
    if (auto r = d.decode(f.data.data(), f.data.size(), D::kDecodeStep); !r)
      return std::unexpected(r.error());
    if (auto p = d.last_picture()) pending = p;
  }
  if (auto r = take_pending(); !r) return std::unexpected(r.error());
  if (auto r = d.decode(nullptr, 0, D::kFlushStep); !r) return std::unexpected(r.error());
  if (auto p = d.last_picture()) {
    if (auto r = deliver(*p, rgb, chroma, scratch); !r) return std::unexpected(r.error());
    delivered = true;
  }
  return delivered;
}

}  // namespace

Decoder::Decoder(CodecFormat format) : format_(format) {}
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

Decoder decoder_new(CodecFormat format, std::optional<unsigned> threads) {
  LOG_INFO(kLogTarget, "try create new decoder, format: {}, _luid: None",
           codec_format_name(format));
  Decoder d(format);
  auto count = [&] { return threads ? *threads : encoder_thread_count(); };
  switch (format) {
    case CodecFormat::kVP8:
    case CodecFormat::kVP9: {
      const bool vp9 = format == CodecFormat::kVP9;
      auto r = VpxDecoder::create(vp9, count());
      if (r)
        (vp9 ? d.vp9_ : d.vp8_) = std::move(*r);
      else
        LOG_ERROR(kLogTarget, "create {} decoder failed: {}", vp9 ? "VP9" : "VP8",
                  r.error().message());
      break;
    }
    case CodecFormat::kAV1: {
      auto r = AomDecoder::create(count());
      if (r)
        d.av1_ = std::move(*r);
      else
        LOG_ERROR(kLogTarget, "create AV1 decoder failed: {}", r.error().message());
      break;
    }
    case CodecFormat::kUnknown:
      LOG_ERROR(kLogTarget, "unknown codec format, cannot create decoder");
      break;
    case CodecFormat::kH264:
    case CodecFormat::kH265:
      break;
  }
  d.valid_ = d.vp8_ || d.vp9_ || d.av1_;
  if (d.valid_)
    LOG_INFO(kLogTarget, "create {} decoder success", codec_format_name(format));
  else
    LOG_ERROR(kLogTarget, "failed to create {} decoder", codec_format_name(format));
  return d;
}

base::Result<bool> Decoder::handle_video_frame(const vqz::VideoFrame& frame, ImageRgb& rgb,
                                               vqz::Chroma& chroma) {
  using Case = vqz::VideoFrame::UnionCase;
  switch (frame.union_case()) {
    case Case::kVp9s:
      if (!vp9_) return base::make_error("vp9 decoder not available");
      return decode_batch(*vp9_, frame.vp9s(), rgb, chroma, scratch_);
    case Case::kVp8s:
      if (!vp8_) return base::make_error("vp8 decoder not available");
      return decode_batch(*vp8_, frame.vp8s(), rgb, chroma, scratch_);
    case Case::kAv1s:
      if (!av1_) return base::make_error("av1 decoder not available");
      return decode_batch(*av1_, frame.av1s(), rgb, chroma, scratch_);
    case Case::kNone:
      return false;
    default:
      return base::make_error("unsupported video frame type!");
  }
}

CodecFormat codec_format_of_frame(const vqz::VideoFrame& frame) {
  using Case = vqz::VideoFrame::UnionCase;
  switch (frame.union_case()) {
    case Case::kVp8s:
      return CodecFormat::kVP8;
    case Case::kVp9s:
      return CodecFormat::kVP9;
    case Case::kAv1s:
      return CodecFormat::kAV1;
    case Case::kH264s:
      return CodecFormat::kH264;
    case Case::kH265s:
      return CodecFormat::kH265;
    default:
      return CodecFormat::kUnknown;
  }
}

vqz::SupportedDecoding supported_decoding(std::string_view peer_id,
                                          const std::vector<CodecFormat>& unsupported,
                                          const PeerOptionsLookup& peer_options) {
  using Prefer = vqz::SupportedDecoding::PreferCodec;
  vqz::SupportedDecoding d;
  d.prefer = Prefer::Auto;
  d.prefer_chroma = vqz::Chroma::I420;
  if (!peer_id.empty() && peer_options) {
    const auto options = peer_options(peer_id);
    if (auto it = options.find("codec-preference"); it != options.end()) {
      static const std::map<std::string_view, Prefer> kPrefer = {{"vp8", Prefer::VP8},
                                                                 {"vp9", Prefer::VP9},
                                                                 {"av1", Prefer::AV1},
                                                                 {"h264", Prefer::H264},
                                                                 {"h265", Prefer::H265}};
      if (auto p = kPrefer.find(it->second); p != kPrefer.end()) d.prefer = p->second;
    }
    if (auto it = options.find("i444"); it != options.end() && it->second == "Y")
      d.prefer_chroma = vqz::Chroma::I444;
  }
  auto listed = [&](CodecFormat f) {
    return std::find(unsupported.begin(), unsupported.end(), f) != unsupported.end();
  };
  d.ability_vp8 = listed(CodecFormat::kVP8) ? 0 : 1;
  d.ability_vp9 = listed(CodecFormat::kVP9) ? 0 : 1;
  d.ability_av1 = listed(CodecFormat::kAV1) ? 0 : 1;
  d.ability_h264 = 0;
  d.ability_h265 = 0;
  vqz::CodecAbility i444;
  i444.vp9 = true;
  i444.av1 = true;
  d.i444 = std::move(i444);
  return d;
}

}  // namespace pixora::common
