#include "src/server/audio_service/audio_service.h"

#include <fmt/format.h>
#include <opus/opus.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <source_location>
#include <utility>

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/log/log.h"
#include "src/ipc/data/data.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_connection.h"

namespace libquorvane::server::audio_service {
namespace asio = boost::asio;
using service::PlainServiceHandle;

namespace {

constexpr const char* kTarget = "libquorvane::server::audio_service";
constexpr const char* kRunTarget = "libquorvane::server::audio_service::pa_impl";

// The "_pa" endpoint.
class IpcCaptureChannel final : public CaptureChannel {
 public:
  explicit IpcCaptureChannel(ipc::IpcConnection connection) : connection_(std::move(connection)) {}
  asio::awaitable<base::Result<void>> send_source(std::string text) override {
    ipc::Data value{ipc::data::Config{ipc::ConfigItem{"audio-input", std::move(text)}}};
    co_return co_await ipc::ipc_send(connection_, value);
  }
  asio::awaitable<base::Result<std::vector<std::uint8_t>>> next_frame() override {
    co_return co_await ipc::ipc_next_raw(connection_);
  }

 private:
  ipc::IpcConnection connection_;
};

asio::awaitable<base::Result<std::unique_ptr<CaptureChannel>>> connect_pa() {
  auto connection = co_await ipc::ipc_connect(1000, "_pa");
  if (!connection) co_return std::unexpected(connection.error());
  co_return std::make_unique<IpcCaptureChannel>(std::move(*connection));
}

bool still_wanted(const PlainServiceHandle& service) {
  return service.record().is_active() && service.record().has_any_subscriber();
}

vqz::Message audio_format_message() {
  vqz::Message message;
  auto& format = message.mut_misc().mut_audio_format();
  format.sample_rate = kSampleRate;
  format.channels = kChannels;
  return message;
}

asio::awaitable<base::Result<void>> run_capture(const PlainServiceHandle& service,
                                                AudioInputRecord& record,
                                                const AudioServiceDeps& deps) {
  auto& sleeper = *service.record().timing().sleeper;
  sleeper.sleep(std::chrono::milliseconds(100));
  record.restart_begun();

  while (deps.is_nologin_shell_user && deps.is_nologin_shell_user()) {
    if (!still_wanted(service)) co_return base::Result<void>{};
    sleeper.sleep(std::chrono::seconds(3));
  }

  base::Result<std::unique_ptr<CaptureChannel>> channel = std::unexpected(base::Error("unset"));
  if (deps.connect) {
    channel = co_await deps.connect();
  } else {
    channel = co_await connect_pa();
  }
  if (!channel) co_return std::unexpected(channel.error());

  auto encoder = AudioEncoder::create(kChannels);
  if (!encoder) co_return std::unexpected(encoder.error());
  AudioRunState state{std::move(*encoder), 0};

  auto sent = co_await (*channel)->send_source(capture_source_text(record, deps));
  if (!sent) {
    const auto where = std::source_location::current();
    LOG_DEBUG(kRunTarget, "{} {} {}:{}", sent.error().message(), kRunTarget, where.file_name(),
              where.line());
  }

  const std::vector<float> silence(kBlockSamples, 0.0f);
  std::vector<float> aligned(kBlockSamples);
  const auto format = std::make_shared<const vqz::Message>(audio_format_message());
  while (still_wanted(service) && !record.restart_requested()) {
    (void)service.snapshot([&](service::SnapshotHandle<service::ServiceSubscriber>& handle) {
      handle.send_to_pending(format);
      return base::Result<void>{};
    });
    auto frame = co_await (*channel)->next_frame();
    if (!frame) co_return base::make_error("reset by the peer");
    if (frame->empty()) {
      send_audio_frame(silence, state, service);
    } else if (frame->size() == kBlockBytes) {
      const auto address = reinterpret_cast<std::uintptr_t>(frame->data());
      if (address % alignof(float) == 0) {
        send_audio_frame(std::span(reinterpret_cast<const float*>(frame->data()), kBlockSamples),
                         state, service);
      } else {
        std::memcpy(aligned.data(), frame->data(), kBlockBytes);
        send_audio_frame(aligned, state, service);
      }
    }
    // Any other length is dropped.
  }
  co_return base::Result<void>{};
}

}  // namespace

void AudioInputRecord::switch_audio_input(std::optional<std::string> device, bool set_if_present) {
  {
    std::lock_guard lock(mutex_);
    if (!set_if_present && voice_call_) return;
    if (voice_call_ == device) return;
    voice_call_ = std::move(device);
  }
  LOG_INFO(kTarget, "restart the audio service, freezing now...");
  request_restart();
}

std::optional<std::string> AudioInputRecord::voice_call_input() const {
  std::lock_guard lock(mutex_);
  return voice_call_;
}

void AudioInputRecord::request_restart() { restarting_.store(true); }
bool AudioInputRecord::restart_requested() const { return restarting_.load(); }
void AudioInputRecord::restart_begun() { restarting_.store(false); }

base::Result<AudioEncoder> AudioEncoder::create(int channels) {
  int error = OPUS_OK;
  ::OpusEncoder* encoder = opus_encoder_create(kSampleRate, channels, kOpusApplication, &error);
  if (error != OPUS_OK || encoder == nullptr) {
    if (encoder) opus_encoder_destroy(encoder);
    return base::make_error(fmt::format("opus_encoder_create failed: {}", error));
  }
  return AudioEncoder(encoder, channels);
}

AudioEncoder::AudioEncoder(AudioEncoder&& other) noexcept
    : encoder_(std::exchange(other.encoder_, nullptr)), channels_(other.channels_) {}

AudioEncoder& AudioEncoder::operator=(AudioEncoder&& other) noexcept {
  if (this != &other) {
    if (encoder_) opus_encoder_destroy(encoder_);
    encoder_ = std::exchange(other.encoder_, nullptr);
    channels_ = other.channels_;
  }
  return *this;
}

AudioEncoder::~AudioEncoder() {
  if (encoder_) opus_encoder_destroy(encoder_);
}

base::Result<std::vector<std::uint8_t>> AudioEncoder::encode(std::span<const float> samples) {
  std::vector<std::uint8_t> out(samples.size() * 6);
  const int frame_size = static_cast<int>(samples.size()) / channels_;
  const int n = opus_encode_float(encoder_, samples.data(), frame_size, out.data(),
                                  static_cast<opus_int32>(out.size()));
  if (n < 0) return base::make_error(fmt::format("opus_encode_float failed: {}", n));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool is_silent_block(std::span<const float> samples) {
  for (float s : samples) {
    if (!(s == 0.0f)) return false;  // NaN compares unequal: sound
  }
  return true;
}

void send_audio_frame(std::span<const float> samples, AudioRunState& state,
                      const PlainServiceHandle& service) {
  if (!is_silent_block(samples)) {
    state.silent_block_count = 0;
  } else if (state.silent_block_count < kZeroGateOpen) {
    ++state.silent_block_count;
  } else {
    if (state.silent_block_count == kZeroGateOpen) {
      LOG_DEBUG(kRunTarget, "Audio Zero Gate Attack");
      state.silent_block_count = kZeroGateOpen + 1;
    }
    return;
  }
  auto packet = state.encoder.encode(samples);
  if (!packet) {
    LOG_WARN(kRunTarget, "Failed to encode audio frame: {}", packet.error().message());
    return;
  }
  vqz::Message message;
  message.mut_audio_frame().data = base::proto::Bytes::from_vector(std::move(*packet));
  service.send_to_all(std::make_shared<const vqz::Message>(std::move(message)));
}

std::string capture_source_text(const AudioInputRecord& record, const AudioServiceDeps& deps) {
  if (auto voice = record.voice_call_input()) return *voice;
  if (deps.audio_input) return deps.audio_input();
  return vqz_common::config::get_option("audio-input");
}

base::Result<void> audio_service_run(const PlainServiceHandle& service, AudioInputRecord& record,
                                     const AudioServiceDeps& deps) {
  try {
    asio::io_context io(1);
    auto future = asio::co_spawn(io, run_capture(service, record, deps), asio::use_future);
    io.run();
    return future.get();
  } catch (const std::exception& e) {
    return base::make_error(std::string("audio run failed: ") + e.what());
  }
}

}  // namespace libquorvane::server::audio_service
