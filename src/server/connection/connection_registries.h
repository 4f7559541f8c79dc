#pragma once

// The lists that every connection of the server joins when it is created and leaves when it is
// finished: the live connection ids, the control permissions of the connections that were given
// some, and the senders of every connection's command channel; beside them the modifiers each
// connection's peer holds and the times of the last remote click and input; the authorised
// connections, the recent sessions that may skip the password, and the wake-lock and
// portal-close threads that follow the authorised connections. Each list has its own mutex, held
// for one append, removal or scan and never while another list's is held (the recent sessions
// alone are locked before the authorised list).

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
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

namespace libquorvane::server::terminal_service {
class TerminalHost;
}

namespace libquorvane::server::connection {

using ConnectionId = std::int32_t;
using CommandSender = vqz_common::runtime::ChannelSender<ipc::Data>;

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

class CommandSenders {
 public:
  void add(ConnectionId id, CommandSender sender);
  // Removes every entry of the id (the connection's channel closes once its other senders are
  // gone too).
  void remove(ConnectionId id);
  bool contains(ConnectionId id) const;
  std::size_t size() const;
  // Queues `value` for the connection; false when it has no entry or its loop is gone.
  bool send_to(ConnectionId id, const ipc::Data& value) const;
  // Queues `value` for every registered connection; the number of queues that took it.
  std::size_t send_to_all(const ipc::Data& value) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<ConnectionId, CommandSender>> entries_;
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
  CommandSenders command_senders;
  HeldKeyRegistry held_keys;
  // The connections' input writes it, the connection manager's link and the IPC handler read it.
  ipc::ServerActivity activity;
  RecentSessions recent_sessions;
  raii::AuthedConnList authed_conns;
  // Follows `authed_conns`' counts; its thread reads nothing else of the registries.
  WakeLockThread wakelock;
  // Its thread reads `authed_conns`.
  raii::PortalCloseHolder portal_close;
};

// What the IPC server of this process asks of its sessions: their number (the authenticated
// connections, so a connection still logging in is not counted), the remote-modification
// answer, and the close of every session (Close on each registered command channel).
class ConnectionSessionRegistry final : public ipc::SessionRegistry {
 public:
  // The terminals counted are those of `terminals` (none: no terminal is counted), the sessions
  // those of `authed` (none: no session is counted).
  ConnectionSessionRegistry(CommandSenders& senders, ControlPermissionsRegistry& permissions,
                            terminal_service::TerminalHost* terminals = nullptr,
                            raii::AuthedConnList* authed = nullptr)
      : senders_(&senders), permissions_(&permissions), terminals_(terminals), authed_(authed) {}
  explicit ConnectionSessionRegistry(ConnectionRegistries& registries,
                                     terminal_service::TerminalHost* terminals = nullptr)
      : ConnectionSessionRegistry(registries.command_senders, registries.control_permissions,
                                  terminals, &registries.authed_conns) {}

  std::size_t session_count() override;
  std::optional<bool> remote_modify_state() override;
  void end_all_sessions() override;
  // The terminal services and the shells still to be reaped.
  std::size_t terminal_session_count() override;

 private:
  CommandSenders* senders_;
  ControlPermissionsRegistry* permissions_;
  terminal_service::TerminalHost* terminals_;
  raii::AuthedConnList* authed_;
};

}  // namespace libquorvane::server::connection
