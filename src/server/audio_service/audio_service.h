#pragma once
// The audio service: records the sound of this computer through the capture channel "_pa",
// gates long silence, encodes each 10 ms block with Opus and sends it to the subscribed
// sessions, each new one receiving the stream format first. The server's voice-call input
// overrides the configured source; changing it restarts the running capture.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "src/server/service/service.h"

struct OpusEncoder;

namespace libquorvane::server::audio_service {

inline constexpr int kSampleRate = 48000;
inline constexpr int kChannels = 2;
inline constexpr std::size_t kBlockBytes = 3840;
inline constexpr std::size_t kBlockSamples = kBlockBytes / sizeof(float);  // 960
// Silent blocks still sent after the last sound (about 8 s); then the gate closes.
inline constexpr std::uint16_t kZeroGateOpen = 801;
inline constexpr int kOpusApplication = 2051;  // restricted low delay

// The server's voice-call input and restart request, one for the server: the connections'
// voice calls and the IPC audio control write it, the service's runs read it. Callable from any
// thread.
class AudioInputRecord {
 public:
  // Stores a new voice-call input and requests a restart of the audio service when the value
  // changes. With `set_if_present` false an input already set is kept.
  void switch_audio_input(std::optional<std::string> device, bool set_if_present);
  // A copy of the voice-call input.
  std::optional<std::string> voice_call_input() const;
  // Asks the running capture to start afresh (a changed "audio-input").
  void request_restart();
  // Whether a restart was requested and no run has started since.
  bool restart_requested() const;
  // A run has started: the request it answers is cleared.
  void restart_begun();

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> voice_call_;
  std::atomic<bool> restarting_{false};
};

// An Opus encoder for 48 kHz stereo float input.
class AudioEncoder {
 public:
  // Error: "opus_encoder_create" and the Opus error code.
  static base::Result<AudioEncoder> create(int channels = kChannels);
  AudioEncoder(AudioEncoder&& other) noexcept;
  AudioEncoder& operator=(AudioEncoder&& other) noexcept;
  ~AudioEncoder();
  int channels() const { return channels_; }
  // One packet of the interleaved samples (frame size = samples / channels); error:
  // "opus_encode_float" and the Opus error code.
  base::Result<std::vector<std::uint8_t>> encode(std::span<const float> samples);

 private:
  AudioEncoder(::OpusEncoder* encoder, int channels) : encoder_(encoder), channels_(channels) {}
  ::OpusEncoder* encoder_ = nullptr;
  int channels_ = kChannels;
};

// What one run keeps between blocks.
struct AudioRunState {
  AudioEncoder encoder;
  std::uint16_t silent_block_count = 0;
};

// Every sample equal to 0.0 (negative zero too; NaN is sound).
bool is_silent_block(std::span<const float> samples);

// The silence gate, then encoding; the packet goes to the established subscribers only.
// Failures are logged.
void send_audio_frame(std::span<const float> samples, AudioRunState& state,
                      const service::PlainServiceHandle& service);

// The capture channel as the run sees it.
class CaptureChannel {
 public:
  virtual ~CaptureChannel() = default;
  // Sends the source selection ("audio-input", text).
  virtual boost::asio::awaitable<base::Result<void>> send_source(std::string text) = 0;
  // The next raw frame; the end of the stream or a failed read is an error.
  virtual boost::asio::awaitable<base::Result<std::vector<std::uint8_t>>> next_frame() = 0;
};

struct AudioServiceDeps {
  // Opens the capture channel; empty: the "_pa" endpoint within 1000 ms.
  std::function<boost::asio::awaitable<base::Result<std::unique_ptr<CaptureChannel>>>()> connect;
  // Whether the active desktop user has no login shell; empty: never (the program hands in the
  // platform's answer).
  std::function<bool()> is_nologin_shell_user;
  // The configured source; empty: the option "audio-input".
  std::function<std::string()> audio_input;
};

// The source text a run sends: the voice-call input when set, else the configured one.
std::string capture_source_text(const AudioInputRecord& record, const AudioServiceDeps& deps);

// One run of the service body, on a fresh single-threaded runtime of its own. Returns success
// when the service has stopped or lost its subscribers or a restart was requested.
base::Result<void> audio_service_run(const service::PlainServiceHandle& service,
                                     AudioInputRecord& record, const AudioServiceDeps& deps = {});

}  // namespace libquorvane::server::audio_service
