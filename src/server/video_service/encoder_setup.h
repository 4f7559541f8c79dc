#pragma once

// The complete encoder set-up of one capture run of a video service: the settings record, the
// encoder, the format it really encodes, whether it takes I444 input, and the recorder of
// incoming sessions. The order is fixed so the negotiated format always names what is encoded.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "libs/base/result.h"
#include "libs/pixora/src/common/codec.h"
#include "libs/pixora/src/common/record.h"

namespace libquorvane::server::video_service {

// The recorder a run shares with its frame delivery; empty when nothing is recorded here.
struct SharedRecorder {
  std::mutex mutex;
  std::optional<pixora::common::Recorder> recorder;
};

struct EncoderSetup {
  pixora::common::Encoder encoder;
  pixora::common::EncoderConfig config;
  pixora::common::CodecFormat codec_format = pixora::common::CodecFormat::kVP9;
  bool use_i444 = false;
  std::shared_ptr<SharedRecorder> recorder;
};

// What the set-up takes from the rest of the server.
struct EncoderSetupPorts {
  pixora::common::CodecNegotiation& negotiation;
  // This device's ID (get_id) and the folder for recordings (video_save_directory).
  std::function<std::string()> device_id;
  std::function<std::string()> save_directory;
  // Whether recordings are uploaded; and the uploader started on a detached thread of its own
  // with a new channel, giving the channel's sending end, or none when no thread could start
  // (then the recording is kept without uploading).
  std::function<bool()> upload_enabled;
  std::function<std::optional<pixora::common::RecordStateSender>()> start_uploader;
  // The encoder factory (pixora::common::encoder_new unless a test hands in another).
  std::function<base::Result<pixora::common::Encoder>(const pixora::common::EncoderConfig&, bool)>
      make_encoder = pixora::common::encoder_new;
};

// The set-up for a capture of `width` × `height` at `quality`: key frames every 240 frames when
// either side records, the recorder only when this side records incoming sessions. An encoder
// that cannot be made is an error, and the recorder made for it is released.
base::Result<EncoderSetup> setup_encoder(EncoderSetupPorts& ports, std::uint32_t width,
                                         std::uint32_t height, float quality, bool client_record,
                                         bool record_incoming, bool camera, std::size_t index);

}  // namespace libquorvane::server::video_service
