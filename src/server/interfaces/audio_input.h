#pragma once

// The audio service's input choice: a voice call switches it to the sound server's default
// source and back, at the call's end or at the close of its connection.

#include <memory>
#include <optional>
#include <string>

namespace libquorvane::server::audio_service {
class AudioInputRecord;
}  // namespace libquorvane::server::audio_service

namespace libquorvane::server::interfaces {

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // The sound server's default audio source; none when it cannot be found.
  virtual std::optional<std::string> default_source() = 0;
  // Switches the audio service's input to `source` (none: the default), restarting the service
  // when that changes its input; `restore` marks the switch back after a voice call.
  virtual void switch_input(std::optional<std::string> source, bool restore) = 0;
};

// The server's audio service input in `record`, which outlives this.
class ProgramAudioInput final : public AudioInput {
 public:
  explicit ProgramAudioInput(audio_service::AudioInputRecord& record) : record_(record) {}
  std::optional<std::string> default_source() override;
  void switch_input(std::optional<std::string> source, bool restore) override;

 private:
  audio_service::AudioInputRecord& record_;
};

}  // namespace libquorvane::server::interfaces
