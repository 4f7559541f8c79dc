#pragma once

// The state a server process shares with the main window about its links and sessions: the
// registration's last error (the rendezvous mediators write it into their shared state), the
// relayed connections' last failure (the relay acceptance writes it into its record), the
// connection error composed from both, the main window's own error text, and the registry of the
// running sessions through which every one of them can be told to end.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/rendezvous_mediator/mediator_state.h"
#include "src/server/interfaces/session_registry.h"
#include "src/server/relay_accept.h"

namespace libquorvane::internal_relay {

// The build's default ID server and relay server, host and port (the start-up code takes the
// same); a test build of the program may name other ones.
std::string id_server_address();
std::string relay_server_address();

// Over the two records the server's composition owns, which outlive this.
class RelayState {
 public:
  RelayState(rendezvous_mediator::MediatorState& mediator, server::RelayState& relay)
      : mediator_(mediator), relay_(relay) {}

  // Each replaces the whole text; the empty text clears it.
  void set_connection_error(std::string text);
  void set_relay_error(std::string text);

  // The answer to "internal-connection-error": the ID server's error when there is one (the
  // relay's is then not consulted), else the relay's failure, else empty. Read under both locks,
  // the registration's first.
  std::string connection_error_text() const;

 private:
  rendezvous_mediator::MediatorState& mediator_;
  server::RelayState& relay_;
};

// The error text the main window shows in its status area, one per process: the status poll
// replaces it with every connection error the server answers (an empty answer clears it).
void set_main_window_error(std::string text);
std::string main_window_error();
// The main window's "get_error": the text above when there is one; only otherwise what
// `own_checks` says (the display-server checks).
std::string main_window_error_or(const std::function<std::string()>& own_checks);

// The running sessions of the process, in registration order.
class SessionRegistry final : public server::interfaces::SessionRegistry {
 public:
  void register_session(std::int32_t conn_id, server::interfaces::SessionSender sender) override;
  void unregister_session(std::int32_t conn_id) override;
  void end_all_sessions() override;

  bool contains(std::int32_t conn_id) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::int32_t, server::interfaces::SessionSender>> entries_;
};

}  // namespace libquorvane::internal_relay
