#pragma once

#include "src/clipboard/clipboard_writer.h"
#include "src/internal_relay/host_views/host_protocol.h"
#include "src/ipc/ipc_auth.h"
#include "src/server/audio_service/audio_service.h"
#include "src/server/connection/connection_registries.h"
#include "src/server/interfaces/neighbours.h"
#include "src/vqzs_http/heartbeat.h"

namespace quorvane {

// The objects beside the server that every connection of this process reaches, each built once:
// the program's own answers (the subsystems not built yet say so once), the host views (the
// activity log, transfers and commands without a terminal of every connection), the terminal
// services with their session table over `terminals`, the logon host and the session teardown. The
// peer's clipboards go to the process's clipboard `writer`; the web console's close lists come from
// `api_sync`; the voice calls switch the audio service's input in `audio_input`; the logon host
// asks `desktop` for the active user and the login screen. All four outlive them. A peer's quit
// goes to `quit` (none: refused as not built). When `protocol` is given it receives the protocol
// over these host views and `terminals`, for the caller to keep and to hand to its IPC answers.
libquorvane::server::interfaces::ServerNeighbours wire_server_interfaces(
    libquorvane::clipboard::ClipboardWriter& writer, libquorvane::vqzs_http::ApiSync& api_sync,
    libquorvane::server::audio_service::AudioInputRecord& audio_input,
    std::shared_ptr<libquorvane::server::terminal_service::TerminalHost> terminals,
    libquorvane::ipc::DesktopSessionSource& desktop,
    std::shared_ptr<libquorvane::server::interfaces::RemoteQuit> quit = nullptr,
    std::shared_ptr<libquorvane::internal_relay::HostProtocol>* protocol = nullptr);

// The program's remote quit over the server's authenticated connections and running sessions,
// which it keeps.
std::shared_ptr<libquorvane::server::interfaces::RemoteQuit> program_remote_quit(
    std::shared_ptr<libquorvane::server::connection::ConnectionRegistries> connections,
    std::shared_ptr<libquorvane::server::interfaces::SessionRegistry> sessions);

}  // namespace quorvane
