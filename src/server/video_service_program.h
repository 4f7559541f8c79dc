#pragma once

// The video services' deps as the program runs them.

#include <memory>

#include "libs/pixora/src/common/codec.h"
#include "src/server/video_service/encoder_setup.h"
#include "src/server/video_service/video_service.h"

namespace libquorvane::server {

// The program's deps: the process's registry, quality controller and X11 or Wayland capture,
// `negotiation` and `encoder_ports` handed in by the server (they live as long as it).
video_service::VideoServiceDeps program_video_service_deps(
    pixora::common::CodecNegotiation& negotiation,
    std::shared_ptr<video_service::EncoderSetupPorts> encoder_ports);

}  // namespace libquorvane::server
