#include "src/internal_relay/relay_state.h"

#include <fmt/format.h>

#include <algorithm>

#include "libs/vqz_common/config/rendezvous_servers.h"
#include "src/common/default_port.h"

namespace libquorvane::internal_relay {

std::string id_server_address() {
  const auto& servers = vqz_common::config::builtin_rendezvous_servers();
  if (servers.empty()) return {};
  return common::with_default_port(servers.front(), vqz_common::config::kRendezvousPort);
}

std::string relay_server_address() {
  return common::with_default_port(server::builtin_relay_endpoint(), server::kDefaultRelayPort);
}

void RelayState::set_connection_error(std::string text) {
  mediator_.set_connection_error(std::move(text));
}

void RelayState::set_relay_error(std::string text) {
  relay_.set_server_state_text(std::move(text));
}

std::string RelayState::connection_error_text() const {
  return mediator_.with_connection_error([this](const std::string& rendezvous) -> std::string {
    if (!rendezvous.empty()) {
      return fmt::format("Der Kennungsserver {} ist nicht verbunden. Ursache: {}",
                         id_server_address(), rendezvous);
    }
    const std::string relay = relay_.server_state_text();
    if (relay.empty()) return {};
    return fmt::format("Die Verbindung über den Relay-Server {} ist fehlgeschlagen. Ursache: {}",
                       relay_server_address(), relay);
  });
}

namespace {

struct MainWindowError {
  std::mutex mutex;
  std::string text;
};

MainWindowError& main_window_error_slot() {
  static MainWindowError slot;  // never destroyed before the window's threads end
  return slot;
}

}  // namespace

void set_main_window_error(std::string text) {
  auto& slot = main_window_error_slot();
  std::lock_guard lock(slot.mutex);
  slot.text = std::move(text);
}

std::string main_window_error() {
  auto& slot = main_window_error_slot();
  std::lock_guard lock(slot.mutex);
  return slot.text;
}

std::string main_window_error_or(const std::function<std::string()>& own_checks) {
  std::string text = main_window_error();
  if (!text.empty() || !own_checks) return text;
  return own_checks();
}

void SessionRegistry::register_session(std::int32_t conn_id,
                                       server::interfaces::SessionSender sender) {
  std::lock_guard lock(mutex_);
  entries_.emplace_back(conn_id, std::move(sender));
}

void SessionRegistry::unregister_session(std::int32_t conn_id) {
  // The removed senders are dropped after the lock: a last sender closes its channel, which
  // wakes the connection's loop.
  std::vector<server::interfaces::SessionSender> removed;
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_)
    if (entry.first == conn_id) removed.push_back(std::move(entry.second));
  std::erase_if(entries_, [conn_id](const auto& entry) { return entry.first == conn_id; });
}

// Sent under the lock, so that once unregister_session() has returned no copy of a removed
// sender is left anywhere: the connection's channel then closes with its own last sender. A
// send only queues and wakes (the waiting task resumes on its own executor, never inside the
// send), so no connection is waited for under the lock.
void SessionRegistry::end_all_sessions() {
  std::lock_guard lock(mutex_);
  for (const auto& entry : entries_) (void)entry.second.send(ipc::Data{ipc::data::Close{}});
}

bool SessionRegistry::contains(std::int32_t conn_id) const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [conn_id](const auto& entry) { return entry.first == conn_id; });
}

std::size_t SessionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace libquorvane::internal_relay
