#pragma once
// Playback of a peer's sound: an `AudioFormat` first, then `AudioFrame`s of Opus packets. The
// packets are decoded into a buffer bounded to about 200 ms (the oldest samples go first when
// the output falls behind) which an output stream plays on a thread of its own. A packet that
// does not decode plays as silence of one frame.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/result.h"

struct OpusDecoder;

namespace libquorvane::audio {

// Interleaved float samples, bounded by a number of samples; pushing past the bound drops the
// oldest.
class PlaybackBuffer {
 public:
  explicit PlaybackBuffer(std::size_t max_samples) : max_samples_(max_samples) {}
  // Returns how many samples were dropped to make room.
  std::size_t push(std::span<const float> samples);
  // Waits until samples are there or the buffer is closed; takes up to `max` of them. Empty
  // once closed and drained.
  std::vector<float> pop(std::size_t max);
  void close();
  std::size_t size() const;

 private:
  const std::size_t max_samples_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<float> samples_;
  bool closed_ = false;
};

// An Opus decoder for one stream format.
class AudioDecoder {
 public:
  static base::Result<AudioDecoder> create(int sample_rate, int channels);
  AudioDecoder(AudioDecoder&& other) noexcept;
  AudioDecoder& operator=(AudioDecoder&& other) noexcept;
  ~AudioDecoder();
  int channels() const { return channels_; }
  // The packet's interleaved samples; a packet that does not decode gives silence as long as
  // the last good frame (10 ms at first).
  std::vector<float> decode(std::span<const std::uint8_t> packet);

 private:
  AudioDecoder(::OpusDecoder* decoder, int sample_rate, int channels);
  ::OpusDecoder* decoder_ = nullptr;
  int sample_rate_ = 48000;
  int channels_ = 2;
  int last_frame_ = 480;
};

// Where decoded sound goes.
class PcmOutput {
 public:
  virtual ~PcmOutput() = default;
  virtual base::Result<void> write(std::span<const float> samples) = 0;
};
// Opens an output for the format; the program's answer is a PulseAudio playback stream.
using PcmOutputFactory =
    std::function<base::Result<std::unique_ptr<PcmOutput>>(int sample_rate, int channels)>;
// `server`: the sound server's address (empty: the default one).
PcmOutputFactory pulse_output(std::string server = {});

// One playback: takes the items in order; the first format opens the output (a new format
// reopens it), frames before any format are dropped.
class Playback {
 public:
  explicit Playback(PcmOutputFactory output = pulse_output());
  ~Playback();
  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;

  // Errors for a format that cannot be played (rate or channels out of range, no output).
  base::Result<void> on_format(std::uint32_t sample_rate, std::uint32_t channels);
  void on_frame(std::span<const std::uint8_t> packet);
  // Stops the output thread once what is buffered has been written.
  void finish();

  std::size_t dropped_samples() const { return dropped_.load(); }

 private:
  void stop_output();
  PcmOutputFactory factory_;
  std::optional<AudioDecoder> decoder_;
  std::shared_ptr<PlaybackBuffer> buffer_;
  std::thread thread_;
  std::atomic<std::size_t> dropped_{0};
};

// The bound: 200 ms of samples.
std::size_t playback_bound(int sample_rate, int channels);

}  // namespace libquorvane::audio
