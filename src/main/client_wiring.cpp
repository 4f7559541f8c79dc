#include "src/main/client_wiring.h"

#include "libs/vqz_common/config/config_local.h"
#include "src/client/interfaces/desktop_ports.h"
#include "src/client/interfaces/program_webrtc.h"
#include "src/main/client_audio_wiring.h"

namespace quorvane {

namespace interfaces = libquorvane::client::interfaces;
namespace clipboard = libquorvane::clipboard;
namespace keyboard = libquorvane::keyboard;

namespace {

keyboard::KeyboardDeps keyboard_deps(std::shared_ptr<keyboard::GrabHookSlot> hook) {
  keyboard::KeyboardDeps deps;
  deps.hook = std::move(hook);
  auto client_key_state = std::make_shared<keyboard::ClientKeyState>();
  deps.key_state = [client_key_state](keyvane::Key::Name name) {
    return (*client_key_state)(name);
  };
  deps.kb_layout_type = [] { return vqz_common::config::get_kb_layout_type(); };
  return deps;
}

}  // namespace

ClientWiring::ClientWiring(clipboard::SystemClipboard& clipboard,
                           const vqz_common::transport::Connector& connector,
                           vqz_common::transport::StreamThreads& stream_threads,
                           vqz_common::transport::TlsMemory& tls)
    : transfer_(interfaces::engine_transfer_engine()),
      clipboard_(std::make_shared<interfaces::DesktopClipboard>(
          clipboard.access(), clipboard.listener(), clipboard.writer())),
      audio_(std::make_shared<ClientAudio>()),
      session_ui_(std::make_shared<interfaces::NoSessionUi>()),
      webrtc_(interfaces::make_program_webrtc()),
      connect_servers_(std::make_shared<libquorvane::client::ConfiguredConnectServers>()),
      punches_(std::make_shared<libquorvane::client::HostPunchSockets>()),
      stream_threads_(stream_threads),
      security_(std::make_shared<libquorvane::client::KeyExchangeSecurity>(stream_threads)),
      local_server_(std::make_shared<libquorvane::client::IpcLocalServer>()),
      connect_options_(std::make_shared<libquorvane::client::ConfiguredConnectOptions>()),
      client_clipboard_(std::make_shared<libquorvane::client::ClientClipboard>(clipboard_)),
      screenshots_(std::make_shared<libquorvane::client::ScreenshotSlot>()),
      grab_hook_(std::make_shared<keyboard::GrabHookSlot>()),
      keyboard_(std::make_unique<keyboard::Keyboard>(keyboard_deps(grab_hook_))),
      connector_(connector),
      tls_(tls) {}

libquorvane::client::SessionStartOptions ClientWiring::session_options() const {
  libquorvane::client::SessionStartOptions options;
  options.ui = session_ui_;
  options.ports.transfer = transfer_;
  options.ports.clipboard = clipboard_;
  options.ports.audio = audio_;
  options.ports.client_clipboard = client_clipboard_;
  options.ports.screenshots = screenshots_;
  options.env.webrtc = webrtc_;
  options.env.servers = connect_servers_;
  options.env.punches = punches_;
  options.env.connect.security = security_;
  options.env.connect.stream_threads = &stream_threads_;
  options.env.connect.local_server = local_server_;
  options.env.connect.options = connect_options_;
  options.env.connect.connector = &connector_;
  return options;
}

base::Result<void> ClientWiring::start_keyboard_grab() {
  if (!grab_) grab_ = keyboard::start_grab_listener(*keyboard_, *grab_hook_);
  if (!*grab_) return std::unexpected(grab_->error());
  return {};
}

}  // namespace quorvane
