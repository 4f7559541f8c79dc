#pragma once

// The objects of the client role, built once per process and owned here: the transfer engine,
// the desktop's clipboard, the sound with the voice call's capture, the facilities not built
// yet, the client clipboard loop's state, the last screenshot, the ID-server choice, punch
// sockets, key exchanges, local server and options of the connects, and the keyboard with its
// grab.
// The program's window role and tools/headless-client start their sessions on them.

#include <memory>
#include <optional>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/stream_threads.h"
#include "libs/vqz_common/transport/tls_settings.h"
#include "src/client/clipboard_start.h"
#include "src/client/connect_env.h"
#include "src/client/interfaces/audio.h"
#include "src/client/interfaces/clipboard.h"
#include "src/client/interfaces/session_ui.h"
#include "src/client/interfaces/transfer_jobs.h"
#include "src/client/interfaces/webrtc.h"
#include "src/client/peer_support.h"
#include "src/client/server_choice.h"
#include "src/client/session_start.h"
#include "src/clipboard/system_clipboard.h"
#include "src/keyboard/keyboard.h"
#include "src/keyboard/x11_keyboard_hook.h"

namespace quorvane {

class ClientWiring {
 public:
  // The desktop's clipboard is the process's `clipboard`; the connects go through `connector`
  // and their keyed links work on `stream_threads`; the sessions' own API posts learn into `tls`,
  // the program's TLS memory. All outlive this and every session started on it.
  ClientWiring(libquorvane::clipboard::SystemClipboard& clipboard,
               const vqz_common::transport::Connector& connector,
               vqz_common::transport::StreamThreads& stream_threads,
               vqz_common::transport::TlsMemory& tls);
  ClientWiring(const ClientWiring&) = delete;
  ClientWiring& operator=(const ClientWiring&) = delete;

  // A session's start options on these objects: the window's ports, the session window and the
  // WebRTC transport; the caller adds the peer and what it answers itself.
  libquorvane::client::SessionStartOptions session_options() const;

  // The local clipboard and the peer's last screenshot, as the session loop holds them.
  std::shared_ptr<libquorvane::client::interfaces::Clipboard> clipboard() const {
    return clipboard_;
  }
  std::shared_ptr<libquorvane::client::ScreenshotSlot> screenshots() const { return screenshots_; }

  // The controlling side's keyboard, whose grab goes nowhere until the grab listener runs.
  libquorvane::keyboard::Keyboard& keyboard() { return *keyboard_; }
  vqz_common::transport::TlsMemory& tls_memory() { return tls_; }
  // Starts the X11 grab listener for the keyboard once; a later call gives the first's outcome.
  base::Result<void> start_keyboard_grab();

 private:
  std::shared_ptr<libquorvane::client::interfaces::TransferEngine> transfer_;
  std::shared_ptr<libquorvane::client::interfaces::Clipboard> clipboard_;
  std::shared_ptr<libquorvane::client::interfaces::Audio> audio_;
  std::shared_ptr<libquorvane::client::interfaces::SessionUi> session_ui_;
  std::shared_ptr<libquorvane::client::interfaces::WebRtc> webrtc_;
  std::shared_ptr<libquorvane::client::ConnectServers> connect_servers_;
  std::shared_ptr<libquorvane::client::PunchSockets> punches_;
  vqz_common::transport::StreamThreads& stream_threads_;
  std::shared_ptr<libquorvane::client::ConnectSecurity> security_;
  std::shared_ptr<libquorvane::client::LocalServer> local_server_;
  std::shared_ptr<libquorvane::client::ConnectOptions> connect_options_;
  std::shared_ptr<libquorvane::client::ClientClipboard> client_clipboard_;
  std::shared_ptr<libquorvane::client::ScreenshotSlot> screenshots_;
  std::shared_ptr<libquorvane::keyboard::GrabHookSlot> grab_hook_;
  std::unique_ptr<libquorvane::keyboard::Keyboard> keyboard_;
  const vqz_common::transport::Connector& connector_;
  vqz_common::transport::TlsMemory& tls_;
  std::optional<base::Result<std::shared_ptr<libquorvane::keyboard::X11KeyboardHook>>> grab_;
};

}  // namespace quorvane
