#pragma once

// The lists that every connection of the server joins when it is created and leaves when it is
// finished: the live connection ids and the control permissions of the connections that were
// given some (the senders of their command channels are the session registry's); beside them the
// modifiers each connection's peer holds and the times of the last remote click and input; the
// authorised connections, the recent sessions that may skip the password, and the wake-lock and
// portal-close threads that follow the authorised connections. Each list has its own mutex, held
// for one append, removal or scan and never while another list's is held (the recent sessions
// alone are locked before the authorised list).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "proto/rendezvous.pb.h"
#include "src/ipc/data/data.h"
#include "src/ipc/ipc_handler_services.h"
#include "src/server/connection/authed_conn.h"
#include "src/server/connection/recent_sessions.h"
#include "src/server/connection/wakelock.h"
#include "src/server/interfaces/input.h"
#include "src/server/interfaces/session_registry.h"

namespace libquorvane::server::terminal_service {
class TerminalHost;
}

namespace libquorvane::server::connection {

using ConnectionId = std::int32_t;

class LiveConnectionIds {
 public:
  void add(ConnectionId id);
  // Removes every occurrence.
  void remove(ConnectionId id);
  bool contains(ConnectionId id) const;
  std::vector<ConnectionId> ids() const;

 private:
  mutable std::mutex mutex_;
  std::vector<ConnectionId> ids_;
};

// The connections whose accepted voice call switched the audio input to the microphone. The
// input is one for the whole computer: it goes back when the last of them ends its call, not
// when a session that never held one ends or its peer sends a call's end.
class VoiceCallHolders {
 public:
  void hold(ConnectionId id);
  // The id leaves; true when it held a call and no other connection holds one now.
  bool release(ConnectionId id);

 private:
  std::mutex mutex_;
  std::set<ConnectionId> ids_;
};

class ControlPermissionsRegistry {
 public:
  void add(ConnectionId id, const vqz::ControlPermissions& permissions);
  // Removes every entry of the id.
  void remove(ConnectionId id);
  bool contains(ConnectionId id) const;
  std::size_t size() const;
  // Slot 11 (bits 22 and 23) over every entry: false when one holds 1, else true when one holds
  // 2, else nothing (no entry, or only 0 and 3).
  std::optional<bool> remote_modify_allowed() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<ConnectionId, vqz::ControlPermissions>> entries_;
};

class Connection;

// Every connection's held modifiers, for the release when the process is interrupted. A
// connection is listed only while it holds a key, so the entry's input sender does not keep the
// input thread of an ended connection alive.
struct HeldKeyRegistry {
  struct Entry {
    interfaces::InputSender input;
    std::vector<vqz::KeyEvent> releases;
  };
  std::mutex mutex;
  std::map<const Connection*, Entry> entries;
};

// What every connection of the server shares: built once by the program's wiring and owned for
// the process's life (the interrupt path and the IPC endpoint's thread still read them while the
// process exits), handed to each connection through its deps. A test's own registries end with
// the test: the threads they started are waited for then (the members are destroyed in reverse
// order, so each thread ends before what it reads).
struct ConnectionRegistries {
  LiveConnectionIds live_ids;
  ControlPermissionsRegistry control_permissions;
  HeldKeyRegistry held_keys;
  // The connections' input writes it, the connection manager's link and the IPC handler read it.
  ipc::ServerActivity activity;
  RecentSessions recent_sessions;
  VoiceCallHolders voice_calls;
  raii::AuthedConnList authed_conns;
  // Follows `authed_conns`' counts; its thread reads nothing else of the registries.
  WakeLockThread wakelock;
  // Its thread reads `authed_conns`.
  raii::PortalCloseHolder portal_close;
};

// What the IPC server of this process asks of its sessions: their number (the authenticated
// connections, so a connection still logging in is not counted), the remote-modification
// answer, and the close of every session (the session registry's).
class ConnectionSessionRegistry final : public ipc::SessionRegistry {
 public:
  // The sessions ended are those of `sessions` (none: nothing is ended), the terminals counted
  // those of `terminals` (none: no terminal is counted), the sessions counted those of `authed`
  // (none: no session is counted).
  ConnectionSessionRegistry(std::shared_ptr<interfaces::SessionRegistry> sessions,
                            ControlPermissionsRegistry& permissions,
                            terminal_service::TerminalHost* terminals = nullptr,
                            raii::AuthedConnList* authed = nullptr)
      : sessions_(std::move(sessions)),
        permissions_(&permissions),
        terminals_(terminals),
        authed_(authed) {}
  ConnectionSessionRegistry(ConnectionRegistries& registries,
                            std::shared_ptr<interfaces::SessionRegistry> sessions,
                            terminal_service::TerminalHost* terminals = nullptr)
      : ConnectionSessionRegistry(std::move(sessions), registries.control_permissions, terminals,
                                  &registries.authed_conns) {}

  std::size_t session_count() override;
  std::optional<bool> remote_modify_state() override;
  void end_all_sessions() override;
  // The terminal services and the shells still to be reaped.
  std::size_t terminal_session_count() override;

 private:
  std::shared_ptr<interfaces::SessionRegistry> sessions_;
  ControlPermissionsRegistry* permissions_;
  terminal_service::TerminalHost* terminals_;
  raii::AuthedConnList* authed_;
};

}  // namespace libquorvane::server::connection
