#pragma once

// What the serving side of the main channel asks of subsystems that live above the IPC library.
// Whoever starts the server hands in an implementation of each; every method has the neutral
// answer of a subsystem that is not built into this program (noted beside it), so a class
// that is not handed in, or an implementation that leaves a method alone, answers neutrally.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vqz_common::transport {
class TlsMemory;
}  // namespace vqz_common::transport

namespace libquorvane::ipc {

// The controlled-side sessions of this process.
class SessionRegistry {
 public:
  virtual ~SessionRegistry() = default;
  // Number of registered sessions (0).
  virtual std::size_t session_count() { return 0; }
  // Whether peers may change the control permissions (none).
  virtual std::optional<bool> remote_modify_state() { return std::nullopt; }
  // Ends every session (nothing).
  virtual void end_all_sessions() {}
  // Terminal sessions of the terminal service (0).
  virtual std::size_t terminal_session_count() { return 0; }
};

// The audio service: voice-call input and capture restarts.
class AudioControl {
 public:
  virtual ~AudioControl() = default;
  // The input chosen for voice calls (none).
  virtual std::optional<std::string> voice_call_input() { return std::nullopt; }
  // Switches the voice-call input; `restart` restarts the capture when it differs (nothing).
  virtual void switch_audio_input(const std::string& input, bool restart) {
    (void)input;
    (void)restart;
  }
  // Asks the audio service to restart with the new "audio-input" (nothing; the service logs
  // its own record when it takes the request).
  virtual void restart_audio_service() {}
};

// The rendezvous mediator and the tests run beside it.
class RendezvousControl {
 public:
  virtual ~RendezvousControl() = default;
  // Sets both restart flags of the mediator (nothing; the mediator logs "server restart").
  virtual void restart_mediator() {}
  // Clears the deployment-required flag (nothing).
  virtual void clear_deployment_required() {}
  // The rendezvous server test on a detached thread (nothing).
  virtual void start_rendezvous_server_test() {}
  // The NAT type test again (nothing).
  virtual void start_nat_test() {}
  // The API sync flag (false).
  virtual bool sync_config_snapshot() { return false; }
  // "internal-protocol-…" items (none).
  virtual std::optional<std::string> internal_protocol_item(std::string_view name) {
    (void)name;
    return std::nullopt;
  }
  // The largest rendezvous online time, ms since the epoch (0).
  virtual std::int64_t latest_online_time() { return 0; }
};

// The managed service's view of this host and of the built-in servers.
class HostStatus {
 public:
  virtual ~HostStatus() = default;
  // "internal-host-status" text ("").
  virtual std::string host_status_json() { return {}; }
  // "internal-connection-error" text: why the built-in ID or relay server is not reached ("").
  virtual std::string connection_error_text() { return {}; }
};

// The operating system side: privacy mode, screen capture, held keys and this process.
class PlatformControl {
 public:
  virtual ~PlatformControl() = default;
  // Switches the privacy-mode implementation to the one registered under `key` (nothing).
  virtual void privacy_mode_impl_lookup(const std::string& key) { (void)key; }
  // Privacy mode off for every connection; its error is dropped (nothing).
  virtual void turn_off_privacy_mode() {}
  // Whether a portal remote-desktop session record is stored and free (false).
  virtual bool rdp_session_present() { return false; }
  // Drops the stored Wayland screen-capture session state (nothing).
  virtual void reset_wayland_capture() {}
  // Releases the keys that injected input still holds down (nothing).
  virtual void fix_key_down_timeout_at_exit() {}
  // A new process of the program with "--no-server" (nothing).
  virtual void spawn_no_server_process() {}
  // Whether the build renamed the program (an application name other than the product
  // family's own).
  virtual bool is_custom_app_name();
  // Ends the process (std::exit).
  virtual void exit_process(int code);
};

// The windows of this process.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  // Asks the window toolkit's main loop to quit (nothing).
  virtual void quit_main_loop() {}
  // The cursor highlight of the host views on or off (nothing).
  virtual void start_cursor_highlight(bool on) { (void)on; }
};

// The neutral instance of each interface: stateless, shared by every handler built without it.
SessionRegistry& neutral_session_registry();
AudioControl& neutral_audio_control();
RendezvousControl& neutral_rendezvous_control();
HostStatus& neutral_host_status();
PlatformControl& neutral_platform_control();
WindowControl& neutral_window_control();

// The subsystems one handler talks to; they outlive it.
// What the controlled side records for the main channel: the times of the last injected remote
// click and of the last other remote input (ms since the epoch), written by the connections'
// message dispatch, and whether a Close request ends the process (cleared while the
// managed-service operation runs). The server owns it; the handler only reads it. The neutral
// record is never written (times 0, Close exits).
struct ServerActivity {
  std::atomic<std::int64_t> last_click_time{0};
  std::atomic<std::int64_t> last_input_time{0};
  std::atomic<bool> exit_on_close{true};
};

ServerActivity& neutral_server_activity();

struct IpcHandlerServices {
  SessionRegistry& sessions = neutral_session_registry();
  AudioControl& audio = neutral_audio_control();
  RendezvousControl& rendezvous = neutral_rendezvous_control();
  HostStatus& host = neutral_host_status();
  PlatformControl& platform = neutral_platform_control();
  WindowControl& windows = neutral_window_control();
  ServerActivity& activity = neutral_server_activity();
  // The program's TLS memory, emptied when the TLS fallback policy changes; none in a process
  // that remembers no TLS peers.
  vqz_common::transport::TlsMemory* tls_memory = nullptr;
};

}  // namespace libquorvane::ipc
