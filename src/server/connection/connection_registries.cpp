#include "src/server/connection/connection_registries.h"

#include <algorithm>

#include "src/server/connection/permissions.h"
#include "src/server/terminal_service/terminal_service.h"

namespace libquorvane::server::connection {

void VoiceCallHolders::hold(ConnectionId id) {
  std::lock_guard lock(mutex_);
  ids_.insert(id);
}

bool VoiceCallHolders::release(ConnectionId id) {
  std::lock_guard lock(mutex_);
  return ids_.erase(id) != 0 && ids_.empty();
}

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

std::size_t ConnectionSessionRegistry::session_count() {
  return authed_ ? authed_->lock().conns.size() : 0;
}

std::optional<bool> ConnectionSessionRegistry::remote_modify_state() {
  return permissions_->remote_modify_allowed();
}

void ConnectionSessionRegistry::end_all_sessions() {
  if (sessions_) sessions_->end_all_sessions();
}

std::size_t ConnectionSessionRegistry::terminal_session_count() {
  return terminals_ ? terminal_service::terminal_session_count(*terminals_) : 0;
}

}  // namespace libquorvane::server::connection
