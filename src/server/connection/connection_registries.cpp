#include "src/server/connection/connection_registries.h"

#include <algorithm>

#include "src/server/connection/permissions.h"
#include "src/server/terminal_service/terminal_service.h"

namespace libquorvane::server::connection {

void LiveConnectionIds::add(ConnectionId id) {
  std::lock_guard lock(mutex_);
  ids_.push_back(id);
}

void LiveConnectionIds::remove(ConnectionId id) {
  std::lock_guard lock(mutex_);
  std::erase(ids_, id);
}

bool LiveConnectionIds::contains(ConnectionId id) const {
  std::lock_guard lock(mutex_);
  return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

std::vector<ConnectionId> LiveConnectionIds::ids() const {
  std::lock_guard lock(mutex_);
  return ids_;
}

void ControlPermissionsRegistry::add(ConnectionId id, const vqz::ControlPermissions& permissions) {
  std::lock_guard lock(mutex_);
  entries_.emplace_back(id, permissions);
}

void ControlPermissionsRegistry::remove(ConnectionId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [id](const auto& entry) { return entry.first == id; });
}

bool ControlPermissionsRegistry::contains(ConnectionId id) const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [id](const auto& entry) { return entry.first == id; });
}

std::size_t ControlPermissionsRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<bool> ControlPermissionsRegistry::remote_modify_allowed() const {
  std::lock_guard lock(mutex_);
  std::optional<bool> answer;
  for (const auto& [id, permissions] : entries_) {
    const unsigned slot = control_slot_value(permissions, kRemoteModifySlot);
    if (slot == 1) return false;
    if (slot == 2) answer = true;
  }
  return answer;
}

void CommandSenders::add(ConnectionId id, CommandSender sender) {
  std::lock_guard lock(mutex_);
  entries_.emplace_back(id, std::move(sender));
}

void CommandSenders::remove(ConnectionId id) {
  // The removed senders are dropped after the lock: a last sender closes its channel, which
  // wakes the connection's loop.
  std::vector<CommandSender> removed;
  {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<ConnectionId, CommandSender>> kept;
    kept.reserve(entries_.size());
    for (auto& entry : entries_) {
      if (entry.first == id)
        removed.push_back(std::move(entry.second));
      else
        kept.push_back(std::move(entry));
    }
    entries_.swap(kept);
  }
}

bool CommandSenders::contains(ConnectionId id) const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [id](const auto& entry) { return entry.first == id; });
}

std::size_t CommandSenders::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// Sent under the lock, so that once remove() has returned no copy of a removed sender is left
// anywhere: the connection's channel then closes with its own last sender. A send only queues
// and wakes (the waiting task resumes on its own executor, never inside the send).
bool CommandSenders::send_to(ConnectionId id, const ipc::Data& value) const {
  std::lock_guard lock(mutex_);
  bool sent = false;
  for (const auto& [entry_id, sender] : entries_)
    if (entry_id == id) sent = sender.send(value) || sent;
  return sent;
}

std::size_t CommandSenders::send_to_all(const ipc::Data& value) const {
  std::lock_guard lock(mutex_);
  std::size_t taken = 0;
  for (const auto& entry : entries_)
    if (entry.second.send(value)) ++taken;
  return taken;
}

std::size_t ConnectionSessionRegistry::session_count() {
  return authed_ ? authed_->lock().conns.size() : 0;
}

std::optional<bool> ConnectionSessionRegistry::remote_modify_state() {
  return permissions_->remote_modify_allowed();
}

void ConnectionSessionRegistry::end_all_sessions() {
  senders_->send_to_all(ipc::Data{ipc::data::Close{}});
}

std::size_t ConnectionSessionRegistry::terminal_session_count() {
  return terminals_ ? terminal_service::terminal_session_count(*terminals_) : 0;
}

}  // namespace libquorvane::server::connection
