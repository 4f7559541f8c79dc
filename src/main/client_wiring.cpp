#include "src/main/client_wiring.h"

#include "src/client/interfaces/desktop_ports.h"
#include "src/clipboard/program_clipboard.h"

namespace quorvane {

namespace interfaces = libquorvane::client::interfaces;
namespace clipboard = libquorvane::clipboard;

ClientWiring::ClientWiring()
    : transfer_(interfaces::engine_transfer_engine()),
      clipboard_(std::make_shared<interfaces::DesktopClipboard>(
          clipboard::program_clipboard_access(), clipboard::program_clipboard_listener(),
          clipboard::program_clipboard_writer())),
      audio_(std::make_shared<interfaces::DesktopAudio>()),
      session_ui_(std::make_shared<interfaces::NoSessionUi>()),
      webrtc_(std::make_shared<interfaces::NoWebRtc>()),
      client_clipboard_(std::make_shared<libquorvane::client::ClientClipboard>(clipboard_)) {}

libquorvane::client::SessionStartOptions ClientWiring::session_options() const {
  libquorvane::client::SessionStartOptions options;
  options.ui = session_ui_;
  options.ports.transfer = transfer_;
  options.ports.clipboard = clipboard_;
  options.ports.audio = audio_;
  options.ports.client_clipboard = client_clipboard_;
  options.env.webrtc = webrtc_;
  return options;
}

}  // namespace quorvane
