#pragma once

#include <atomic>

#include "src/server/connection/ports/audio_input.h"

namespace libquorvane::server::connection::ports {

class FakeAudioInput final : public AudioInput {
 public:
  void switch_to_default() override { ++switches; }
  std::atomic<int> switches{0};
};

}  // namespace libquorvane::server::connection::ports
