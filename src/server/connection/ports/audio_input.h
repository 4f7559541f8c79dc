#pragma once

// The audio service's input choice: the close of a connection switches it back to the default.

#include <memory>

namespace libquorvane::server::connection::ports {

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  virtual void switch_to_default() = 0;
};

// Not built yet: nothing was switched.
std::shared_ptr<AudioInput> program_audio_input();

}  // namespace libquorvane::server::connection::ports
