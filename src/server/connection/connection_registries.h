#pragma once

// The process-wide lists that every connection joins when it is created and leaves when it is
// finished: the live connection ids, the control permissions of the connections that were given
// some, and the senders of every connection's command channel. Each list has its own mutex,
// held for one append, removal or scan and never while another list's is held.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "proto/rendezvous.pb.h"
#include "src/ipc/data/data.h"
#include "src/ipc/ipc_handler_services.h"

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

// The process's lists, created on first use.
LiveConnectionIds& live_connection_ids();
ControlPermissionsRegistry& control_permissions_registry();
CommandSenders& command_senders();

// The answer to the IPC layer's remote-modification question, over the process's list.
std::optional<bool> remote_modify_allowed();

// What the IPC server of this process asks of its sessions: their number (the registered command
// senders), the remote-modification answer, and the close of every session (Close on each
// command channel).
class ConnectionSessionRegistry final : public ipc::SessionRegistry {
 public:
  ConnectionSessionRegistry() = default;
  ConnectionSessionRegistry(CommandSenders& senders, ControlPermissionsRegistry& permissions)
      : senders_(&senders), permissions_(&permissions) {}

  std::size_t session_count() override;
  std::optional<bool> remote_modify_state() override;
  void end_all_sessions() override;
  // The terminal services and the shells still to be reaped.
  std::size_t terminal_session_count() override;

 private:
  CommandSenders* senders_ = &command_senders();
  ControlPermissionsRegistry* permissions_ = &control_permissions_registry();
};

}  // namespace libquorvane::server::connection
