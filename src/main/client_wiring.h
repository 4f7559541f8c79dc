#pragma once

// The objects of the client role, built once per process and owned here: the transfer engine,
// the desktop's clipboard and sound, the facilities not built yet, and the client clipboard
// loop's state. The program's window role and tools/headless-client start their sessions on them.

#include <memory>

#include "src/client/clipboard_start.h"
#include "src/client/interfaces/audio.h"
#include "src/client/interfaces/clipboard.h"
#include "src/client/interfaces/session_ui.h"
#include "src/client/interfaces/transfer_jobs.h"
#include "src/client/interfaces/webrtc.h"
#include "src/client/session_start.h"

namespace quorvane {

class ClientWiring {
 public:
  ClientWiring();
  ClientWiring(const ClientWiring&) = delete;
  ClientWiring& operator=(const ClientWiring&) = delete;

  // A session's start options on these objects: the window's ports, the session window and the
  // WebRTC transport; the caller adds the peer and what it answers itself.
  libquorvane::client::SessionStartOptions session_options() const;

 private:
  std::shared_ptr<libquorvane::client::interfaces::TransferEngine> transfer_;
  std::shared_ptr<libquorvane::client::interfaces::Clipboard> clipboard_;
  std::shared_ptr<libquorvane::client::interfaces::Audio> audio_;
  std::shared_ptr<libquorvane::client::interfaces::SessionUi> session_ui_;
  std::shared_ptr<libquorvane::client::interfaces::WebRtc> webrtc_;
  std::shared_ptr<libquorvane::client::ClientClipboard> client_clipboard_;
};

}  // namespace quorvane
