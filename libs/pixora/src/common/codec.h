#pragma once

// The video encoders' common layer: codec formats, encoder settings, the encoder interface, the
// rate and quantizer rules both encoders share, the encoder thread count, and the choice of one
// encoding format for all connected peers from what each of them can decode.

#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "libs/base/result.h"
#include "libs/pixora/src/common/codec_types.h"
#include "proto/message.pb.h"

namespace pixora::common {

enum class CodecFormat : std::uint8_t { kVP8, kVP9, kAV1, kH264, kH265, kUnknown };

// "VP8", "VP9", "AV1", "H264", "H265", "Unknown" (recording file names use it).
std::string codec_format_name(CodecFormat format);

enum class VpxCodecId : std::uint8_t { kVP8, kVP9 };

// "VP8", "VP9".
std::string_view vpx_codec_id_name(VpxCodecId id);

struct VpxEncoderConfig {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The multiplier of the resolution's base bit rate (1.0: the table's rate).
  float quality = 1.0f;
  VpxCodecId codec = VpxCodecId::kVP9;
  // Frames between forced key frames; none disables periodic key frames.
  std::optional<std::uint32_t> keyframe_interval;
  bool operator==(const VpxEncoderConfig&) const = default;
};

struct AomEncoderConfig {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float quality = 1.0f;
  std::optional<std::uint32_t> keyframe_interval;
  bool operator==(const AomEncoderConfig&) const = default;
};

using EncoderConfig = std::variant<VpxEncoderConfig, AomEncoderConfig>;

// The printed form: "VPX(VpxEncoderConfig { width: 1920, ... })" or "AOM(AomEncoderConfig {...})".
std::string encoder_config_text(const EncoderConfig& config);
// The format the config encodes: AV1 for AOM, VP8 or VP9 after its codec for VPX.
CodecFormat encoder_config_format(const EncoderConfig& config);

// The two quantizer scales: libvpx's and libaom's.
enum class CodecFamily { kVpx, kAom };

struct QuantizerRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  bool operator==(const QuantizerRange&) const = default;
};

// The quantizers for a quality ratio: the family's worst range at 0, its best at 2.0 and above,
// linear in between.
QuantizerRange quantizer_range(float ratio, CodecFamily family);
// The target bit rate in kbit/s of a resolution at ratio 1.0, scaled from the nearest reference
// resolution by pixel count.
std::uint32_t base_bitrate(std::uint32_t width, std::uint32_t height);
// base_bitrate × ratio, truncated (negative gives 0, too large the largest u32).
std::uint32_t target_bitrate(std::uint32_t width, std::uint32_t height, float ratio);

// libvpx's and libaom's encoder configurations and images name the fields below alike.

// The rate control of a quality ratio: the family's quantizers and the size's target bit rate.
template <class Config>
void set_rate_control(Config& cfg, float ratio, CodecFamily family, std::uint32_t width,
                      std::uint32_t height) {
  const QuantizerRange q = quantizer_range(ratio, family);
  cfg.rc_min_quantizer = q.min;
  cfg.rc_max_quantizer = q.max;
  cfg.rc_target_bitrate = target_bitrate(width, height, ratio);
}

// The chroma rows of an image: as many as the luma rows for 4:4:4, half of them rounded up for
// 4:2:0.
template <class Image>
std::size_t chroma_rows_of(const Image& image) {
  return (std::size_t{image.d_h} + image.y_chroma_shift) >> image.y_chroma_shift;
}

// The layout of the planes an image wraps, with the library's plane numbers.
template <class Image>
YuvLayout wrapped_layout(const Image& image, bool i444, int y_plane, int u_plane, int v_plane) {
  YuvLayout layout;
  layout.pixfmt = i444 ? Pixfmt::kI444 : Pixfmt::kI420;
  layout.w = image.w;
  layout.h = image.h;
  layout.stride.assign(std::begin(image.stride), std::end(image.stride));
  layout.u = static_cast<std::size_t>(image.planes[u_plane] - image.planes[y_plane]);
  layout.v = static_cast<std::size_t>(image.planes[v_plane] - image.planes[y_plane]);
  return layout;
}

// The bytes an encoder reads of a buffer in that layout: up to the end of the V plane.
template <class Image>
std::size_t wrapped_extent(const Image& image, const YuvLayout& layout, int v_plane) {
  return layout.v + static_cast<std::size_t>(image.stride[v_plane]) * chroma_rows_of(image);
}

// What the encoder thread count is worked out from.
struct ThreadCountInputs {
  // Logical CPUs the process may use.
  std::uint32_t cpus = 1;
  // One-minute load average.
  double load = 0;
  std::uint64_t available_memory = 0;
};

// A power of two from 1 to 64: half the CPUs not busy, at most half the CPUs and at most one
// thread per 2 GiB of available memory.
std::uint32_t thread_count_for(const ThreadCountInputs& inputs);
// The CPUs a cgroup quota of `quota` per `period` (both in µs) grants, rounded up to whole CPUs
// and at least 1, as many as a u32 holds at most; none when either is not positive.
std::optional<std::uint32_t> cpus_of_quota(double quota, double period);
// The figures of this machine: the cgroup CPU quota or the affinity mask, MemAvailable and the
// first field of /proc/loadavg (0 when unreadable).
ThreadCountInputs system_thread_count_inputs();
// MemTotal of this machine in bytes, 0 when unreadable.
std::uint64_t system_total_memory();
// thread_count_for the machine's figures; logs them at most once every 2 seconds.
std::uint32_t encoder_thread_count();

// What an encoder is handed: a YUV buffer in the encoder's layout, or a kind it cannot take.
struct EncodeInput {
  enum class Kind { kYuv, kTexture };
  Kind kind = Kind::kYuv;
  std::span<const std::uint8_t> yuv;

  static EncodeInput from_yuv(std::span<const std::uint8_t> bytes) { return {Kind::kYuv, bytes}; }
};

// The error text of an encode in which the codec library emitted no frame (rate control dropped
// it); the caller goes on with the next frame.
inline constexpr std::string_view kVpxNoOutput = "VpxNoOutput";

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // One VideoFrame holding every frame the library emitted for the input, `display` left 0.
  virtual base::Result<vqz::VideoFrame> encode_to_video_frame(const EncodeInput& input,
                                                              std::int64_t ms) = 0;
  virtual YuvLayout yuv_layout() const = 0;
  // Changes the running encoder's quantizer range and bit rate.
  virtual base::Result<void> set_quality(float ratio) = 0;
  // The target bit rate in kbit/s the library holds now.
  virtual std::uint32_t bitrate() const = 0;
  virtual bool supports_quality_change() const { return true; }
  virtual bool is_latency_free() const { return true; }
  virtual bool is_hardware() const { return false; }
  virtual void disable() {}
};

using Encoder = std::unique_ptr<VideoEncoder>;

// The call-site text of a codec-library call: module path, source file (no extension), line and
// column.
std::string codec_call_site(std::string_view module,
                            std::source_location where = std::source_location::current());
// A kBadPtr error ("errcode=0 <site>").
CodecError bad_ptr(std::string_view site);

// A change of the connected peers' decoding abilities.
struct PeerDecodingUpdate {
  enum class Kind { kUpdate, kRemove, kNewOnlyVP9, kCheck };
  Kind kind = Kind::kCheck;
  std::int32_t conn_id = 0;
  vqz::SupportedDecoding decoding;

  static PeerDecodingUpdate update(std::int32_t conn_id, vqz::SupportedDecoding decoding);
  static PeerDecodingUpdate remove(std::int32_t conn_id);
  static PeerDecodingUpdate new_only_vp9(std::int32_t conn_id);
  static PeerDecodingUpdate check();
  // "Update(1, <decoding>)", "Remove(1)", "NewOnlyVP9(1)", "Check". The decoding is the peer's
  // record: its form is cut after its first 4096 bytes.
  std::string text() const;
};

// The configuration options the codec layer reads and writes ("av1-test"); the composition root
// hands in the configuration store's.
class CodecOptions {
 public:
  virtual ~CodecOptions() = default;
  virtual std::string get_option(const std::string& key) = 0;
  virtual void set_option(const std::string& key, const std::string& value) = 0;
};

inline constexpr const char* kAv1TestOption = "av1-test";

// The peers' decoding abilities and the format the encoders shall use; one per server process.
// Lock order: the peer table, then the format; no other path holds both.
class CodecNegotiation {
 public:
  explicit CodecNegotiation(CodecOptions& options,
                            std::function<std::uint64_t()> total_memory = system_total_memory);

  // Applies the update and chooses the format anew.
  void encoder_update_format(const PeerDecodingUpdate& update);
  CodecFormat negotiated_codec() const;
  // Makes the negotiated format name what `config` really encodes.
  void encoder_set_fallback(const EncoderConfig& config);
  // True when there are peers, all prefer I444 and all can decode I444 of the config's codec.
  bool encoder_use_i444(const EncoderConfig& config) const;

 private:
  CodecOptions& options_;
  std::function<std::uint64_t()> total_memory_;
  mutable std::mutex decodings_mutex_;
  // Ordered by connection id, so ties between preferences go the same way every time.
  std::map<std::int32_t, vqz::SupportedDecoding> decodings_;
  mutable std::mutex format_mutex_;
  CodecFormat format_ = CodecFormat::kVP9;
};

// How a capture run answers its encoder's failures, so a software encoder that keeps failing
// is replaced instead of failing every frame. Rate control dropping a frame ("VpxNoOutput") is
// no failure and changes nothing; a success ends a streak. The first streak of
// kEncodeFailureStreak failures rebuilds the encoder; the next one falls back to VP9, or, when
// the encoder is VP9 already, ends the run with a clear error (the text of `end_error`).
class EncodeFailures {
 public:
  static constexpr int kEncodeFailureStreak = 3;
  enum class Action { kGoOn, kRebuild, kFallBackToVp9, kEnd };

  // The action after one encode; `error` is none on success.
  Action record(const base::Error* error, CodecFormat format);
  // "encoder keeps failing: " + the last failure.
  base::Error end_error() const;

 private:
  int streak_ = 0;
  bool rebuilt_ = false;
  bool fell_back_ = false;
  std::string last_;
};

// The encoders this host offers a peer: VP8 and AV1 (VP9 always), no H264 or H265, I444 with
// VP9 and AV1.
vqz::SupportedEncoding supported_encoding();

// The config for a capture of `width` × `height` in the negotiated format (VP9 for a format we
// cannot encode); a recording asks for a key frame every 240 frames.
EncoderConfig encoder_config_for(std::uint32_t width, std::uint32_t height, float quality,
                                 bool record, CodecFormat negotiated);
// The VP8/VP9 or AV1 encoder of the config.
base::Result<Encoder> encoder_new(const EncoderConfig& config, bool i444);

}  // namespace pixora::common
