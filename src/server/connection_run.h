#pragma once

// Where the server hands an admitted, keyed stream to the controlled-side connection: the
// server as the connection's port, and the run that turns a ConnectionStart into the
// connection task's arguments (the admission guard becomes its admission handle, released at
// logon and once the task has ended). The composition root installs the entry that calls it.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "src/server/connection/connection.h"
#include "src/server/connection_entry.h"
#include "src/server/interfaces/neighbours.h"
#include "src/server/interfaces/server_port.h"
#include "src/server/server.h"

namespace libquorvane::server {

// The server behind a weak reference: every step upgrades it and is skipped once it is gone.
class ServerConnectionPort final : public interfaces::ServerPort {
 public:
  explicit ServerConnectionPort(std::weak_ptr<Server> server) : server_(std::move(server)) {}

  bool with_services(interfaces::ServerLock lock,
                     const std::function<void(interfaces::ServiceMap&)>& step) override;
  bool add_connection(const service::ServiceSubscriber& subscriber) override;
  bool remove_connection(service::ConnectionId id) override;
  void add_child_process(pid_t pid) override;

 private:
  std::weak_ptr<Server> server_;
};

// Runs one connection on a strand of its own with the given neighbours; returns when it ends.
asio::awaitable<void> run_server_connection(ConnectionStart start, connection::ConnectionDeps deps);

}  // namespace libquorvane::server
