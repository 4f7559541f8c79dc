#include "src/server/video_service/encoder_setup.h"

#include <utility>

namespace libquorvane::server::video_service {

namespace pc = pixora::common;

base::Result<EncoderSetup> setup_encoder(EncoderSetupPorts& ports, std::uint32_t width,
                                         std::uint32_t height, float quality, bool client_record,
                                         bool record_incoming, bool camera, std::size_t index) {
  EncoderSetup setup;
  setup.config = pc::encoder_config_for(width, height, quality, client_record || record_incoming,
                                        ports.negotiation.negotiated_codec());
  ports.negotiation.encoder_set_fallback(setup.config);
  setup.codec_format = ports.negotiation.negotiated_codec();

  setup.recorder = std::make_shared<SharedRecorder>();
  if (record_incoming) {
    pc::RecorderContext context;
    context.server = true;
    context.id = ports.device_id();
    context.dir = ports.save_directory();
    context.display = index;
    context.camera = camera;
    if (ports.upload_enabled && ports.upload_enabled() && ports.start_uploader) {
      if (auto sender = ports.start_uploader()) context.tx = std::move(*sender);
    }
    setup.recorder->recorder.emplace(std::move(context));
  }

  setup.use_i444 = ports.negotiation.encoder_use_i444(setup.config);
  auto encoder = ports.make_encoder(setup.config, setup.use_i444);
  if (!encoder) return std::unexpected(encoder.error());
  setup.encoder = std::move(*encoder);
  return setup;
}

}  // namespace libquorvane::server::video_service
