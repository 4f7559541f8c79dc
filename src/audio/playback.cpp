#include "src/audio/playback.h"

#include <fmt/format.h>
#include <opus/opus.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "libs/vqz_common/log/log.h"

namespace libquorvane::audio {
namespace {

constexpr const char* kTarget = "libquorvane::audio";
// The largest Opus frame: 120 ms.
constexpr int kMaxFrameMs = 120;

class PulseOutput final : public PcmOutput {
 public:
  explicit PulseOutput(pa_simple* stream) : stream_(stream) {}
  ~PulseOutput() override {
    int error = 0;
    pa_simple_drain(stream_, &error);
    pa_simple_free(stream_);
  }
  base::Result<void> write(std::span<const float> samples) override {
    int error = 0;
    if (pa_simple_write(stream_, samples.data(), samples.size_bytes(), &error) < 0) {
      return base::make_error(pa_strerror(error));
    }
    return {};
  }

 private:
  pa_simple* stream_;
};

}  // namespace

std::size_t PlaybackBuffer::push(std::span<const float> samples) {
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return samples.size();
    if (samples.size() > max_samples_) {
      dropped += samples.size() - max_samples_;
      samples = samples.last(max_samples_);
    }
    const std::size_t room = max_samples_ - std::min(max_samples_, samples_.size());
    if (samples.size() > room) {
      const std::size_t excess = samples.size() - room;
      samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(excess));
      dropped += excess;
    }
    samples_.insert(samples_.end(), samples.begin(), samples.end());
  }
  ready_.notify_one();
  return dropped;
}

std::vector<float> PlaybackBuffer::pop(std::size_t max) {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !samples_.empty(); });
  const std::size_t n = std::min(max, samples_.size());
  std::vector<float> out(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(n));
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

void PlaybackBuffer::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::size_t PlaybackBuffer::size() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

base::Result<AudioDecoder> AudioDecoder::create(int sample_rate, int channels) {
  int error = OPUS_OK;
  ::OpusDecoder* decoder = opus_decoder_create(sample_rate, channels, &error);
  if (error != OPUS_OK || !decoder) {
    if (decoder) opus_decoder_destroy(decoder);
    return base::make_error(fmt::format("opus_decoder_create failed: {}", error));
  }
  return AudioDecoder(decoder, sample_rate, channels);
}

AudioDecoder::AudioDecoder(::OpusDecoder* decoder, int sample_rate, int channels)
    : decoder_(decoder),
      sample_rate_(sample_rate),
      channels_(channels),
      last_frame_(sample_rate / 100) {}

AudioDecoder::AudioDecoder(AudioDecoder&& other) noexcept
    : decoder_(std::exchange(other.decoder_, nullptr)),
      sample_rate_(other.sample_rate_),
      channels_(other.channels_),
      last_frame_(other.last_frame_) {}

AudioDecoder& AudioDecoder::operator=(AudioDecoder&& other) noexcept {
  if (this != &other) {
    if (decoder_) opus_decoder_destroy(decoder_);
    decoder_ = std::exchange(other.decoder_, nullptr);
    sample_rate_ = other.sample_rate_;
    channels_ = other.channels_;
    last_frame_ = other.last_frame_;
  }
  return *this;
}

AudioDecoder::~AudioDecoder() {
  if (decoder_) opus_decoder_destroy(decoder_);
}

std::vector<float> AudioDecoder::decode(std::span<const std::uint8_t> packet) {
  const int max_frame = sample_rate_ / 1000 * kMaxFrameMs;
  std::vector<float> out(static_cast<std::size_t>(max_frame) * static_cast<std::size_t>(channels_));
  int n = OPUS_BAD_ARG;
  if (!packet.empty() && packet.size() <= 0x7fffffff) {
    n = opus_decode_float(decoder_, packet.data(), static_cast<opus_int32>(packet.size()),
                          out.data(), max_frame, 0);
  }
  if (n <= 0) {
    // Silence of the length the stream had so far.
    out.assign(static_cast<std::size_t>(last_frame_) * static_cast<std::size_t>(channels_), 0.0f);
    return out;
  }
  last_frame_ = n;
  out.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(channels_));
  return out;
}

PcmOutputFactory pulse_output(std::string server) {
  return [server](int sample_rate, int channels) -> base::Result<std::unique_ptr<PcmOutput>> {
    pa_sample_spec sample_format{};
    sample_format.format = PA_SAMPLE_FLOAT32LE;
    sample_format.rate = static_cast<std::uint32_t>(sample_rate);
    sample_format.channels = static_cast<std::uint8_t>(channels);
    // A short server-side buffer: the bound of this side's buffer sets the latency.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(playback_bound(sample_rate, channels) / 2 * 4);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int error = 0;
    pa_simple* stream =
        pa_simple_new(server.empty() ? nullptr : server.c_str(), "pelvantor", PA_STREAM_PLAYBACK,
                      nullptr, "playback", &sample_format, nullptr, &attr, &error);
    if (!stream) return base::make_error(pa_strerror(error));
    return std::make_unique<PulseOutput>(stream);
  };
}

std::size_t playback_bound(int sample_rate, int channels) {
  return static_cast<std::size_t>(sample_rate) / 5 * static_cast<std::size_t>(channels);
}

Playback::Playback(PcmOutputFactory output) : factory_(std::move(output)) {}

Playback::~Playback() { stop_output(); }

void Playback::stop_output() {
  if (buffer_) buffer_->close();
  if (thread_.joinable()) thread_.join();
  buffer_.reset();
}

base::Result<void> Playback::on_format(std::uint32_t sample_rate, std::uint32_t channels) {
  stop_output();
  decoder_.reset();
  if (channels < 1 || channels > 2) {
    return base::make_error(fmt::format("unsupported channel count {}", channels));
  }
  auto decoder = AudioDecoder::create(static_cast<int>(sample_rate), static_cast<int>(channels));
  if (!decoder) return std::unexpected(decoder.error());
  auto output = factory_(static_cast<int>(sample_rate), static_cast<int>(channels));
  if (!output) return std::unexpected(output.error());
  decoder_.emplace(std::move(*decoder));
  buffer_ = std::make_shared<PlaybackBuffer>(
      playback_bound(static_cast<int>(sample_rate), static_cast<int>(channels)));
  const std::size_t chunk = sample_rate / 100 * channels;
  // The caller is a thread body itself: a process out of threads refuses the format, and the
  // frames that follow are dropped until a later format finds one.
  try {
    thread_ = std::thread([buffer = buffer_, out = std::move(*output), chunk]() mutable {
      for (;;) {
        auto samples = buffer->pop(chunk);
        if (samples.empty()) break;
        if (auto written = out->write(samples); !written) {
          LOG_WARN(kTarget, "Failed to play audio: {}", written.error().message());
          break;
        }
      }
    });
  } catch (const std::system_error& error) {
    buffer_.reset();
    decoder_.reset();
    return base::make_error(fmt::format("no thread for the audio output: {}", error.what()));
  }
  return {};
}

void Playback::on_frame(std::span<const std::uint8_t> packet) {
  if (!decoder_ || !buffer_) return;
  auto samples = decoder_->decode(packet);
  dropped_ += buffer_->push(samples);
}

void Playback::finish() { stop_output(); }

}  // namespace libquorvane::audio
