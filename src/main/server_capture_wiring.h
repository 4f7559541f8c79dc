#pragma once

// The server's screen capture and video as this program builds them, once: the display service,
// the portal session record, the Wayland display cache, the Wayland capture table over the desktop
// portal and PipeWire, the video side's registry, quality controller and codec negotiation, and the
// connection's views of them.

#include <memory>

#include "libs/pixora/src/common/camera.h"
#include "libs/pixora/src/common/capturer.h"
#include "libs/pixora/src/common/codec.h"
#include "libs/pixora/src/common/display_list.h"
#include "libs/pixora/src/wayland/portal.h"
#include "libs/pixora/src/wayland/wayland_source.h"
#include "libs/vqz_common/runtime/blocking_pool.h"
#include "src/server/display_service/display_service.h"
#include "src/server/input_service/pointer_mover.h"
#include "src/server/interfaces/displays.h"
#include "src/server/interfaces/logon_host.h"
#include "src/server/interfaces/session_services.h"
#include "src/server/interfaces/session_teardown.h"
#include "src/server/interfaces/video.h"
#include "src/server/start/server_capture.h"
#include "src/server/wayland/wayland_setup.h"
#include "src/server/wayland/wayland_texts.h"

namespace quorvane {

class ServerVideo;

// The local options of this process's configuration as the portal code reads and writes them
// (the restore tokens); one for the process.
pixora::wayland::LocalOptions& config_local_options();

// What the capture takes from the input side: the virtual mouse's range update, the portal
// input of a renewed session (over the capture's portal session record), a pointer mover for the
// display placement, the end of a connection's relative pointer moves, and the layouts the input
// side remaps positions by (which outlives the capture).
struct CaptureInputSide {
  libquorvane::server::display_service::MouseResolutionUpdate update_mouse_resolution;
  std::function<::base::Result<void>(pixora::common::RdpSessionInfo&)> setup_rdp_input;
  std::function<std::unique_ptr<libquorvane::server::input_service::TemporaryMouseMoveHandle>()>
      temporary_mouse_move;
  std::function<void(std::int32_t conn_id)> relative_mouse_off;
  libquorvane::server::display_service::DisplayLayoutRemap* layout_remap = nullptr;
};

class ServerCapture final : public libquorvane::server::ServerCaptureParts {
 public:
  // The Wayland set-up's blocking steps run on `blocking` (kCaptureBlockingThreads); the capture's
  // failures go through `map_error` (the composition root's one hook, empty on X11).
  ServerCapture(vqz_common::runtime::BlockingLane blocking, CaptureInputSide input,
                pixora::common::CaptureErrorHook map_error);
  ~ServerCapture() override;
  ServerCapture(const ServerCapture&) = delete;
  ServerCapture& operator=(const ServerCapture&) = delete;

  libquorvane::server::display_service::DisplayService& display_service() { return display_; }
  libquorvane::server::wayland::WaylandCapture& wayland_capture() { return *wayland_; }

  void fill_capture_bodies(libquorvane::server::StandardServiceDeps& deps) override;
  pixora::common::CodecOptions& codec_options() override;
  bool portal_session_held() override;
  void portal_state_release_task() override;
  libquorvane::server::cursor_service::CursorCache& cursor_cache() override { return cursors_; }

  // The connection's views: the shared display list; a session teardown whose resolution table
  // and portal session are the display service's and the Wayland capture's (the other steps go
  // to `rest`); the video port; the login's view of video and capture over `rest`; connection
  // `conn_id`'s session services over `rest` with its screenshots and acknowledgements.
  std::shared_ptr<libquorvane::server::interfaces::Displays> displays_port();
  std::shared_ptr<libquorvane::server::interfaces::SessionTeardown> session_teardown(
      std::shared_ptr<libquorvane::server::interfaces::SessionTeardown> rest);
  std::shared_ptr<libquorvane::server::interfaces::Video> video_port();
  std::shared_ptr<libquorvane::server::interfaces::LogonHost> video_logon_host(
      std::shared_ptr<libquorvane::server::interfaces::LogonHost> rest);
  std::shared_ptr<libquorvane::server::interfaces::SessionServices> video_session_services(
      std::shared_ptr<libquorvane::server::interfaces::SessionServices> rest, std::int32_t conn_id);

 private:
  CaptureInputSide input_;
  const libquorvane::server::wayland::OsNameAndVersion os_;
  const pixora::common::CaptureErrorHook map_error_;
  // The process's portal session record: the listing, the placement, the portal input and the
  // release share it.
  pixora::common::RdpSessionInfo rdp_;
  // The computer's cameras, listed for the display service and opened by the video side.
  pixora::common::Cameras cameras_;
  // The compositor's outputs as last read: the display service's scale rule, the placement and
  // the input's rectangles read it; a renewed or released portal session forgets it.
  pixora::wayland::WaylandDisplayCache displays_;
  std::unique_ptr<pixora::wayland::LocalOptions> local_options_;
  std::unique_ptr<pixora::wayland::PipewirePortalSource> portal_source_;
  libquorvane::server::display_service::DisplayService display_;
  std::unique_ptr<libquorvane::server::wayland::WaylandCapture> wayland_;
  libquorvane::server::cursor_service::CursorCache cursors_;
  std::unique_ptr<ServerVideo> video_;
};

}  // namespace quorvane
