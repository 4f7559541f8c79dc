#pragma once

// The screen capture and video objects of the server as its start and its IPC handler reach
// them; the composition root owns the one set of the process and hands it in.

#include "libs/pixora/src/common/codec.h"
#include "src/server/cursor_service/cursor_service.h"
#include "src/server/server.h"

namespace libquorvane::server {

class ServerCaptureParts {
 public:
  virtual ~ServerCaptureParts() = default;
  // Fills the "display" and "window_focus" bodies.
  virtual void fill_capture_bodies(StandardServiceDeps& deps) = 0;
  // The configuration store's options as the codec layer reads and writes them ("av1-test").
  virtual pixora::common::CodecOptions& codec_options() = 0;
  // "a portal session is held", and the release of the stored portal state.
  virtual bool portal_session_held() = 0;
  virtual void portal_state_release_task() = 0;
  // The server's one cache of cursor images: the cursor service fills it and the connections
  // answer a peer's request for an image by id from it.
  virtual cursor_service::CursorCache& cursor_cache() = 0;
};

}  // namespace libquorvane::server
