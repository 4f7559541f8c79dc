#pragma once

// The audio service's input choice: a voice call switches it to the sound server's default
// source and back; the close of a connection switches it back to the default.

#include <memory>
#include <optional>
#include <string>

namespace libquorvane::server::interfaces {

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  virtual void switch_to_default() = 0;
  // The sound server's default audio source; none when it cannot be found.
  virtual std::optional<std::string> default_source() = 0;
  // Switches the audio service's input to `source` (none: the default), restarting the service
  // when that changes its input; `restore` marks the switch back after a voice call.
  virtual void switch_input(std::optional<std::string> source, bool restore) = 0;
};

// Not built yet: nothing was switched.
class ProgramAudioInput final : public AudioInput {
 public:
  void switch_to_default() override;
  std::optional<std::string> default_source() override;
  void switch_input(std::optional<std::string> source, bool restore) override;
};

}  // namespace libquorvane::server::interfaces
