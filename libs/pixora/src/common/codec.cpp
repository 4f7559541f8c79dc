#include "libs/pixora/src/common/codec.h"

#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "libs/base/proto/debug_form.h"
#include "libs/pixora/src/common/aom.h"
#include "libs/pixora/src/common/vpxcodec.h"
#include "libs/vqz_common/log/log.h"

namespace pixora::common {
namespace {

constexpr const char* kTarget = "pixora::common::codec";
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// An f32 to u32 as a saturating cast does it: NaN and negatives give 0, too large the maximum.
std::uint32_t saturate_u32(float value) {
  if (!(value > 0)) return 0;
  if (value >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

std::string float_text(float value) {
  std::string text = fmt::format("{}", value);
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string interval_text(const std::optional<std::uint32_t>& interval) {
  return interval ? fmt::format("Some({})", *interval) : "None";
}

std::string format_name(CodecFormat format) { return codec_format_name(format); }

// The first whitespace-separated number after `key` in /proc/meminfo, in bytes.
std::uint64_t meminfo_bytes(std::string_view key) {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0 || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::istringstream fields(line.substr(key.size() + 1));
    std::uint64_t kib = 0;
    if (fields >> kib) return kib * 1024;
    return 0;
  }
  return 0;
}

// The CPU quota of the process's cgroup (v2 "cpu.max", else v1 "cpu.cfs_quota_us"), rounded up
// to whole CPUs; none when no quota is set.
std::optional<std::uint32_t> cgroup_cpu_quota() {
  std::string relative;
  {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("0::", 0) == 0) relative = line.substr(3);
  }
  for (const std::string& path :
       {"/sys/fs/cgroup" + relative + "/cpu.max", std::string("/sys/fs/cgroup/cpu.max")}) {
    std::ifstream in(path);
    std::string quota;
    double period = 0;
    if (!(in >> quota >> period)) continue;
    if (quota == "max") return std::nullopt;
    try {
      return cpus_of_quota(std::stod(quota), period);
    } catch (...) {
      return std::nullopt;
    }
  }
  std::ifstream quota_in("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
  std::ifstream period_in("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  double quota = 0;
  double period = 0;
  if (quota_in >> quota && period_in >> period) return cpus_of_quota(quota, period);
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> cpus_of_quota(double quota, double period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  const double cpus = std::max(1.0, std::ceil(quota / period));
  if (!(cpus < 4294967296.0)) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(cpus);
}

namespace {

std::uint32_t usable_cpus() {
  if (auto quota = cgroup_cpu_quota()) return *quota;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::uint32_t>(count);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::uint32_t>(online) : 1;
}

std::mutex thread_log_mutex;
std::optional<std::chrono::steady_clock::time_point> thread_log_time;

bool has_i444_prefer(const vqz::SupportedDecoding& decoding) {
  return decoding.prefer_chroma == vqz::Chroma::I444;
}

}  // namespace

std::string codec_format_name(CodecFormat format) {
  switch (format) {
    case CodecFormat::kVP8:
      return "VP8";
    case CodecFormat::kVP9:
      return "VP9";
    case CodecFormat::kAV1:
      return "AV1";
    case CodecFormat::kH264:
      return "H264";
    case CodecFormat::kH265:
      return "H265";
    case CodecFormat::kUnknown:
      break;
  }
  return "Unknown";
}

std::string_view vpx_codec_id_name(VpxCodecId id) { return id == VpxCodecId::kVP8 ? "VP8" : "VP9"; }

std::string encoder_config_text(const EncoderConfig& config) {
  if (const auto* vpx = std::get_if<VpxEncoderConfig>(&config))
    return fmt::format(
        "VPX(VpxEncoderConfig {{ width: {}, height: {}, quality: {}, codec: {}, "
        "keyframe_interval: {} }})",
        vpx->width, vpx->height, float_text(vpx->quality), vpx_codec_id_name(vpx->codec),
        interval_text(vpx->keyframe_interval));
  const auto& aom = std::get<AomEncoderConfig>(config);
  return fmt::format(
      "AOM(AomEncoderConfig {{ width: {}, height: {}, quality: {}, keyframe_interval: {} }})",
      aom.width, aom.height, float_text(aom.quality), interval_text(aom.keyframe_interval));
}

CodecFormat encoder_config_format(const EncoderConfig& config) {
  if (const auto* vpx = std::get_if<VpxEncoderConfig>(&config))
    return vpx->codec == VpxCodecId::kVP8 ? CodecFormat::kVP8 : CodecFormat::kVP9;
  return CodecFormat::kAV1;
}

QuantizerRange quantizer_range(float ratio, CodecFamily family) {
  struct Scale {
    std::uint32_t min_worst, min_best, max_worst, max_best;
  };
  const Scale scale = family == CodecFamily::kVpx ? Scale{36, 0, 56, 37} : Scale{24, 5, 45, 25};
  const float t =
      static_cast<float>(std::min<std::uint32_t>(saturate_u32(ratio * 100.0f), 200)) / 200.0f;
  auto mix = [t](std::uint32_t worst, std::uint32_t best) {
    return saturate_u32(
        std::round((1.0f - t) * static_cast<float>(worst) + t * static_cast<float>(best)));
  };
  return QuantizerRange{
      std::clamp(mix(scale.min_worst, scale.min_best), scale.min_best, scale.min_worst),
      std::clamp(mix(scale.max_worst, scale.max_best), scale.max_best, scale.max_worst)};
}

std::uint32_t base_bitrate(std::uint32_t width, std::uint32_t height) {
  struct Row {
    std::uint32_t width, height, kbps;
  };
  static constexpr std::array<Row, 13> kRows{{{640, 480, 400},
                                              {800, 600, 500},
                                              {1024, 768, 800},
                                              {1280, 720, 1000},
                                              {1366, 768, 1100},
                                              {1440, 900, 1300},
                                              {1600, 900, 1500},
                                              {1920, 1080, 2073},
                                              {2048, 1080, 2200},
                                              {2560, 1440, 3000},
                                              {3440, 1440, 4000},
                                              {3840, 2160, 5000},
                                              {7680, 4320, 12000}}};
  // The product wraps like the 32-bit product it is.
  const std::uint32_t pixels = width * height;
  const Row* best = &kRows[0];
  std::uint64_t best_distance = std::numeric_limits<std::uint64_t>::max();
  for (const Row& row : kRows) {
    const std::int64_t diff =
        static_cast<std::int64_t>(pixels) - static_cast<std::int64_t>(row.width * row.height);
    const std::uint64_t distance = static_cast<std::uint64_t>(diff < 0 ? -diff : diff);
    if (distance < best_distance) {
      best_distance = distance;
      best = &row;
    }
  }
  const float scaled = static_cast<float>(pixels) / static_cast<float>(best->width * best->height) *
                       static_cast<float>(best->kbps);
  return saturate_u32(std::round(scaled));
}

std::uint32_t target_bitrate(std::uint32_t width, std::uint32_t height, float ratio) {
  return saturate_u32(static_cast<float>(base_bitrate(width, height)) * ratio);
}

std::uint32_t thread_count_for(const ThreadCountInputs& inputs) {
  const double free_half = std::round((static_cast<double>(inputs.cpus) - inputs.load) * 0.5);
  std::uint64_t r = 0;
  if (free_half > 0)
    r = free_half >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max()
                            : static_cast<std::uint64_t>(free_half);
  r = std::min<std::uint64_t>(r, inputs.cpus / 2);
  r = std::min<std::uint64_t>(r, inputs.available_memory / (std::uint64_t{2} << 30));
  std::uint32_t threads = 1;
  while (threads < 64 && std::uint64_t{threads} * 2 <= r) threads *= 2;
  return threads;
}

ThreadCountInputs system_thread_count_inputs() {
  ThreadCountInputs inputs;
  inputs.cpus = usable_cpus();
  inputs.available_memory = meminfo_bytes("MemAvailable");
  std::ifstream loadavg("/proc/loadavg");
  double load = 0;
  if (loadavg >> load) inputs.load = load;
  return inputs;
}

std::uint64_t system_total_memory() { return meminfo_bytes("MemTotal"); }

std::uint32_t encoder_thread_count() {
  const ThreadCountInputs inputs = system_thread_count_inputs();
  const std::uint32_t threads = thread_count_for(inputs);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(thread_log_mutex);
  if (!thread_log_time ||
      std::chrono::duration_cast<std::chrono::seconds>(now - *thread_log_time).count() >= 2) {
    LOG_INFO(kTarget, "cpu num: {}, {}, available memory: {}G, codec thread: {}", inputs.cpus,
             fmt::format("cpu loadavg: {}", inputs.load), inputs.available_memory / kGiB, threads);
    thread_log_time = now;
  }
  return threads;
}

std::string codec_call_site(std::string_view module, std::source_location where) {
  std::string_view file = where.file_name();
  if (auto at = file.find("libs/"); at != std::string_view::npos) file.remove_prefix(at);
  if (auto dot = file.rfind('.'); dot != std::string_view::npos)
    file.remove_suffix(file.size() - dot);
  return fmt::format("{}:{}:{}:{}", module, file, where.line(), where.column());
}

CodecError bad_ptr(std::string_view site) {
  return CodecError{CodecError::Kind::kBadPtr, "errcode=0 " + std::string(site)};
}

PeerDecodingUpdate PeerDecodingUpdate::update(std::int32_t conn_id,
                                              vqz::SupportedDecoding decoding) {
  return {Kind::kUpdate, conn_id, std::move(decoding)};
}
PeerDecodingUpdate PeerDecodingUpdate::remove(std::int32_t conn_id) {
  return {Kind::kRemove, conn_id, {}};
}
PeerDecodingUpdate PeerDecodingUpdate::new_only_vp9(std::int32_t conn_id) {
  return {Kind::kNewOnlyVP9, conn_id, {}};
}
PeerDecodingUpdate PeerDecodingUpdate::check() { return {Kind::kCheck, 0, {}}; }

std::string PeerDecodingUpdate::text() const {
  switch (kind) {
    case Kind::kUpdate:
      // The peer's record: its unknown fields alone could make the full form many times the
      // size of the frame that carried it.
      return fmt::format("Update({}, {})", conn_id, base::proto::debug_prefix(decoding));
    case Kind::kRemove:
      return fmt::format("Remove({})", conn_id);
    case Kind::kNewOnlyVP9:
      return fmt::format("NewOnlyVP9({})", conn_id);
    case Kind::kCheck:
      break;
  }
  return "Check";
}

CodecNegotiation::CodecNegotiation(CodecOptions& options,
                                   std::function<std::uint64_t()> total_memory)
    : options_(options), total_memory_(std::move(total_memory)) {}

void CodecNegotiation::encoder_update_format(const PeerDecodingUpdate& update) {
  using Prefer = vqz::SupportedDecoding::PreferCodec;
  LOG_INFO(kTarget, "update:{}", update.text());
  std::lock_guard decodings_lock(decodings_mutex_);
  switch (update.kind) {
    case PeerDecodingUpdate::Kind::kUpdate:
      decodings_[update.conn_id] = update.decoding;
      break;
    case PeerDecodingUpdate::Kind::kRemove:
      decodings_.erase(update.conn_id);
      break;
    case PeerDecodingUpdate::Kind::kNewOnlyVP9: {
      vqz::SupportedDecoding only_vp9;
      only_vp9.ability_vp9 = 1;
      decodings_[update.conn_id] = only_vp9;
      break;
    }
    case PeerDecodingUpdate::Kind::kCheck:
      break;
  }
  const std::size_t count = decodings_.size();
  const bool vp8_usable =
      count > 0 && std::all_of(decodings_.begin(), decodings_.end(),
                               [](const auto& entry) { return entry.second.ability_vp8 > 0; });
  const bool av1_usable =
      count > 0 && std::all_of(decodings_.begin(), decodings_.end(),
                               [](const auto& entry) { return entry.second.ability_av1 > 0; });

  std::lock_guard format_lock(format_mutex_);
  // Counted in order of first appearance: the first of the most frequent wins a tie.
  std::vector<std::pair<Prefer, std::size_t>> counts;
  for (const auto& [id, decoding] : decodings_) {
    const Prefer prefer = decoding.prefer;
    const bool counted = prefer == Prefer::VP9 || (prefer == Prefer::VP8 && vp8_usable) ||
                         (prefer == Prefer::AV1 && av1_usable);
    if (!counted) continue;
    auto found = std::find_if(counts.begin(), counts.end(),
                              [prefer](const auto& pair) { return pair.first == prefer; });
    if (found == counts.end())
      counts.emplace_back(prefer, 1);
    else
      ++found->second;
  }
  Prefer preference = Prefer::Auto;
  std::size_t most = 0;
  for (const auto& [prefer, n] : counts)
    if (n > most) {
      most = n;
      preference = prefer;
    }

  CodecFormat automatic = CodecFormat::kVP9;
  if (av1_usable && options_.get_option(kAv1TestOption) != "N") automatic = CodecFormat::kAV1;
  if (vp8_usable && total_memory_() <= 4 * kGiB) automatic = CodecFormat::kVP8;
  CodecFormat format = automatic;
  if (preference == Prefer::VP9) format = CodecFormat::kVP9;
  if (preference == Prefer::VP8) format = CodecFormat::kVP8;
  if (preference == Prefer::AV1) format = CodecFormat::kAV1;
  format_ = format;
  if (count > 0) {
    LOG_INFO(kTarget, "usable: vp8={}, av1={}, h264={}, h265={}", vp8_usable, av1_usable, false,
             false);
    LOG_INFO(kTarget, "connection count: {}, used preference: {}, encoder: {}", count,
             vqz::enum_name(preference), format_name(format));
  }
}

CodecFormat CodecNegotiation::negotiated_codec() const {
  std::lock_guard lock(format_mutex_);
  return format_;
}

void CodecNegotiation::encoder_set_fallback(const EncoderConfig& config) {
  const CodecFormat wanted = encoder_config_format(config);
  CodecFormat old;
  {
    std::lock_guard lock(format_mutex_);
    old = format_;
  }
  if (old == wanted) return;
  LOG_INFO(kTarget, "codec fallback: {} -> {}", format_name(old), format_name(wanted));
  std::lock_guard lock(format_mutex_);
  format_ = wanted;
}

bool CodecNegotiation::encoder_use_i444(const EncoderConfig& config) const {
  std::map<std::int32_t, vqz::SupportedDecoding> decodings;
  {
    std::lock_guard lock(decodings_mutex_);
    decodings = decodings_;
  }
  if (decodings.empty()) return false;
  const CodecFormat format = encoder_config_format(config);
  if (format == CodecFormat::kVP8) return false;
  for (const auto& [id, decoding] : decodings) {
    if (!has_i444_prefer(decoding)) return false;
    const vqz::CodecAbility& able = decoding.i444.get();
    if (!(format == CodecFormat::kAV1 ? able.av1 : able.vp9)) return false;
  }
  return true;
}

EncodeFailures::Action EncodeFailures::record(const base::Error* error, CodecFormat format) {
  if (!error) {
    streak_ = 0;
    return Action::kGoOn;
  }
  if (error->message() == kVpxNoOutput) return Action::kGoOn;
  last_ = error->message();
  if (++streak_ < kEncodeFailureStreak) return Action::kGoOn;
  streak_ = 0;
  if (!rebuilt_) {
    rebuilt_ = true;
    return Action::kRebuild;
  }
  if (format != CodecFormat::kVP9 && !fell_back_) {
    fell_back_ = true;
    return Action::kFallBackToVp9;
  }
  return Action::kEnd;
}

base::Error EncodeFailures::end_error() const {
  return base::Error("encoder keeps failing: " + last_);
}

vqz::SupportedEncoding supported_encoding() {
  vqz::SupportedEncoding encoding;
  encoding.h264 = false;
  encoding.h265 = false;
  encoding.vp8 = true;
  encoding.av1 = true;
  vqz::CodecAbility i444;
  i444.vp9 = true;
  i444.av1 = true;
  encoding.i444 = i444;
  return encoding;
}

EncoderConfig encoder_config_for(std::uint32_t width, std::uint32_t height, float quality,
                                 bool record, CodecFormat negotiated) {
  const std::optional<std::uint32_t> interval =
      record ? std::optional<std::uint32_t>(240) : std::nullopt;
  switch (negotiated) {
    case CodecFormat::kVP8:
      return VpxEncoderConfig{width, height, quality, VpxCodecId::kVP8, interval};
    case CodecFormat::kAV1:
      return AomEncoderConfig{width, height, quality, interval};
    default:
      return VpxEncoderConfig{width, height, quality, VpxCodecId::kVP9, interval};
  }
}

base::Result<Encoder> encoder_new(const EncoderConfig& config, bool i444) {
  LOG_INFO(kTarget, "new encoder: {}, i444: {}", encoder_config_text(config), i444);
  if (const auto* vpx = std::get_if<VpxEncoderConfig>(&config)) {
    auto encoder = vpx_encoder_new(*vpx, i444);
    if (!encoder) return std::unexpected(encoder.error());
    return Encoder(std::move(*encoder));
  }
  auto encoder = aom_encoder_new(config, i444);
  if (!encoder) return std::unexpected(encoder.error());
  return Encoder(std::move(*encoder));
}

}  // namespace pixora::common
