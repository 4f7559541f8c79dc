#pragma once

// The server's video side as this program builds it, once, beside the capture: the registry of
// the displays' fetch waits and screenshot requests, the quality controller over the system
// clock and the configuration store's options, the refresh log gates, the codec negotiation
// over those options, and the video services' view of the displays, the Wayland capture table
// and the cameras.

#include <cstdint>
#include <memory>

#include "libs/pixora/src/common/codec.h"
#include "src/server/cursor_service/cursor_service.h"
#include "src/server/display_service/display_service.h"
#include "src/server/interfaces/logon_host.h"
#include "src/server/interfaces/session_services.h"
#include "src/server/interfaces/video.h"
#include "src/server/video_qos/video_qos.h"
#include "src/server/video_service/static_refresh.h"
#include "src/server/video_service/video_registry.h"
#include "src/server/wayland/wayland_setup.h"

namespace quorvane {

class ServerVideo {
 public:
  // `display`, `wayland` and `cameras` outlive this; the capturers' failures go through
  // `map_error`.
  ServerVideo(libquorvane::server::display_service::DisplayService& display,
              libquorvane::server::wayland::WaylandCapture& wayland,
              pixora::common::Cameras& cameras, pixora::common::CaptureErrorHook map_error);
  ServerVideo(const ServerVideo&) = delete;
  ServerVideo& operator=(const ServerVideo&) = delete;

  // The configuration store's options as the codec layer reads and writes them ("av1-test").
  pixora::common::CodecOptions& codec_options() { return *codec_options_; }

  // The port over the registry, quality controller, negotiation, displays and cameras, shared
  // by every connection; the registry accepts screenshot requests for the displays and cameras
  // that exist.
  std::shared_ptr<libquorvane::server::interfaces::Video> video_port() { return port_; }
  // The login's view of video and capture over `rest` (which keeps the desktop facts): the
  // encodings this host offers, the peer's decodings and its quality entry for the negotiation
  // and quality controller, the display list (X11 monitors or the Wayland capture table, handed
  // to the display service) and the cameras.
  std::shared_ptr<libquorvane::server::interfaces::LogonHost> video_logon_host(
      std::shared_ptr<libquorvane::server::interfaces::LogonHost> rest);
  // Connection `conn_id`'s session services over `rest`: its screenshots and acknowledgements,
  // display switches and resolution changes through the display service, cursor images by id
  // from `cursors`.
  std::shared_ptr<libquorvane::server::interfaces::SessionServices> video_session_services(
      std::shared_ptr<libquorvane::server::interfaces::SessionServices> rest, std::int32_t conn_id,
      libquorvane::server::cursor_service::CursorCache& cursors);

 private:
  libquorvane::server::display_service::DisplayService& display_;
  libquorvane::server::wayland::WaylandCapture& wayland_;
  pixora::common::Cameras& cameras_;
  libquorvane::server::video_service::VideoRegistry registry_;
  libquorvane::server::video_qos::QosController qos_;
  libquorvane::server::video_service::RefreshLogGates refresh_gates_;
  std::unique_ptr<pixora::common::CodecOptions> codec_options_;
  pixora::common::CodecNegotiation negotiation_;
  std::shared_ptr<libquorvane::server::interfaces::Video> port_;
};

}  // namespace quorvane
