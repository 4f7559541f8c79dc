#pragma once

// The controlled side's input as this program builds it, once per process: the input service
// (the simulator and its state) over the real environment, the uinput keyboard's layout cache,
// and what the capture side, the cursor service and the server start ask of it.

#include <memory>

#include "libs/base/result.h"
#include "libs/vqz_common/runtime/blocking_pool.h"
#include "src/clipboard/clipboard_access.h"
#include "src/main/server_capture_wiring.h"
#include "src/server/display_service/display_service.h"
#include "src/server/input_service/input_service.h"
#include "src/server/input_service/pointer_mover.h"
#include "src/server/uinput/layout/layout_cache.h"
#include "src/server/uinput/mouse_resolution.h"

namespace quorvane {

class ServerInput {
 public:
  // The threads it takes from the program's blocking pool: the virtual mouse's refreshes and
  // the keyboard layout's.
  static constexpr std::size_t kBlockingThreads =
      libquorvane::server::uinput::kMouseResolutionThreads +
      libquorvane::server::uinput::layout::kLayoutRefreshThreads;

  // Paste typing and the portal input's text go through `clipboard`; the pointer follows the
  // layouts of the remap record it owns (the display service writes it); the virtual mouse's
  // and the layout cache's refreshes run on lanes of `blocking`, taken here. The environment is
  // read here: the display-server kind and the process's role.
  ServerInput(libquorvane::clipboard::ClipboardAccess& clipboard,
              vqz_common::runtime::BlockingPool& blocking);
  ServerInput(const ServerInput&) = delete;
  ServerInput& operator=(const ServerInput&) = delete;

  libquorvane::server::input_service::InputService& service() { return *service_; }
  // The desktop's keyboard layout for the uinput keyboard, primed by the server start and
  // waited for by the input service before it types characters.
  libquorvane::server::uinput::layout::LayoutCache& layout() { return layout_; }

  // The portal input (rdp_input::setup_rdp_input) over the service's simulator and the process's
  // portal session record, which the capture side owns.
  base::Result<void> setup_rdp_input(pixora::common::RdpSessionInfo& session);
  // A pointer mover over the service's simulator.
  std::unique_ptr<libquorvane::server::input_service::TemporaryMouseMoveHandle>
  temporary_mouse_move_handle();
  // The virtual mouse's range update on Wayland: the ranges to the root service, then the
  // refresh of the service's uinput mouse under its lock.
  libquorvane::server::display_service::MouseResolutionUpdate mouse_resolution_update();
  // What the capture side takes from it: the three above, the end of a connection's relative
  // pointer moves and the remap record.
  CaptureInputSide capture_input();

 private:
  libquorvane::clipboard::ClipboardAccess& clipboard_;
  vqz_common::runtime::BlockingLane blocking_;
  libquorvane::server::display_service::DisplayLayoutRemap layout_remap_;
  // The records the service writes and the server's mouse-position service reads.
  libquorvane::server::service::CursorPositionRecord cursor_record_;
  libquorvane::server::service::PeerInputRecord peer_input_record_;
  // Before the service: its simulator's uinput keyboard looks characters up here.
  libquorvane::server::uinput::layout::LayoutCache layout_;
  std::unique_ptr<libquorvane::server::input_service::InputService> service_;
};

}  // namespace quorvane
