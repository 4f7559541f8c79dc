#pragma once

// The serving side of the main channel (and of "_service", where only SyncConfig gets this far):
// one Data value in, its answer out on the same connection, changes made to this process's
// configuration, actions started.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/ipc/data/data.h"
#include "src/ipc/ipc_connection.h"

namespace libquorvane::ipc {

// Times of the last injected remote click and of the last other remote input (ms since the
// epoch), written by the controlled side's message dispatch.
extern std::atomic<std::int64_t> last_click_time;
extern std::atomic<std::int64_t> last_input_time;
// Cleared while the managed-service operation runs: a Close request must not end the process.
extern std::atomic<bool> exit_on_close;

// What the handler needs of subsystems that live outside the IPC library. Each owner installs
// its part when it starts; an entry left empty answers with the neutral value noted beside it
// (and an action left empty does nothing).
struct IpcHandlerHooks {
  // Managed service: "internal-host-status" text ("").
  std::function<std::string()> host_status_json;
  // Last failures of the built-in ID and relay servers, and their addresses (none, "").
  std::function<std::optional<std::string>()> id_server_error;
  std::function<std::optional<std::string>()> relay_error;
  std::function<std::string()> id_server_address;
  std::function<std::string()> relay_server_address;
  std::function<void()> end_all_sessions;
  // Controlled side: number of registered sessions (0), remote-modify state (none), the largest
  // rendezvous online time (0).
  std::function<std::size_t()> session_count;
  std::function<std::optional<bool>()> remote_modify_state;
  std::function<std::int64_t()> latest_online_time;
  // Rendezvous: mediator restart, deployment flag, server test, API sync flag (false),
  // protocol items (none), NAT test.
  std::function<void()> restart_rendezvous_mediator;
  std::function<void()> clear_deployment_required;
  std::function<void()> start_rendezvous_server_test;
  std::function<bool()> sync_config_snapshot;
  std::function<std::optional<std::string>(std::string_view name)> internal_protocol_item;
  std::function<void()> start_nat_test;
  // Session services: terminal sessions (0), voice-call input (none), audio input switch.
  std::function<std::size_t()> terminal_session_count;
  std::function<std::optional<std::string>()> voice_call_input;
  std::function<void(const std::string& input, bool restart)> switch_audio_input;
  // Platform: privacy mode, portal session (false), Wayland capture reset.
  std::function<void(const std::string& key)> privacy_mode_impl_lookup;
  std::function<void()> turn_off_privacy_mode;
  std::function<bool()> rdp_session_present;
  std::function<void()> reset_wayland_capture;
  // Input: release the keys remote input holds down.
  std::function<void()> fix_key_down_timeout_at_exit;
  // Start-up: a new process of the program with "--no-server"; whether the build renamed the
  // program (app name other than the product family's own).
  std::function<void()> spawn_no_server_process;
  std::function<bool()> is_custom_app_name;
  // Windows: quit the toolkit's main loop; host views: the cursor highlight.
  std::function<void()> quit_main_loop;
  std::function<void(bool on)> start_cursor_highlight;
  // Ends the process (tests replace it); std::exit when empty.
  std::function<void(int code)> exit_process;
};
void set_ipc_handler_hooks(IpcHandlerHooks hooks);
IpcHandlerHooks ipc_handler_hooks();

// Roles of this process, from its command line (second argument "--server"; no second
// argument, or one that does not start with "--").
bool is_server_role();
bool is_main_window_role();

// No proxy and "allow-websocket" not exactly "Y".
bool is_direct_mode();
// Starts the NAT test again when the direct mode differs from `before`.
void check_websocket_option_change(bool before);

// "{error}, libquorvane::ipc:{file}:{line}:{column}" at debug level.
void log_dropped_error(std::string_view error, const char* file, unsigned line, unsigned column);

// Handles one value; every failure stays inside.
asio::awaitable<void> handle_ipc_request(IpcConnection& connection, Data value);

// The Config branch: named items read and written.
asio::awaitable<void> handle_config_item(IpcConnection& connection, std::string name,
                                         std::optional<std::string> value);

// Sends a reply; a failure is logged in the dropped-error form.
asio::awaitable<void> send_reply(IpcConnection& connection, Data value,
                                 const char* file = __builtin_FILE(),
                                 unsigned line = __builtin_LINE());

}  // namespace libquorvane::ipc
