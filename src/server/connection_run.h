#pragma once

// Where the server hands an admitted, keyed stream to the controlled-side connection: the
// server as the connection's port, and the run that turns a ConnectionStart into the
// connection task's arguments (the admission guard becomes its admission handle, released at
// logon and once the task has ended). The composition root gives the server the entry that calls
// it.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "src/server/connection/connection.h"
#include "src/server/connection_entry.h"
#include "src/server/interfaces/neighbours.h"
#include "src/server/interfaces/server_port.h"
#include "src/server/server.h"
#include "src/server/server_threads.h"

namespace libquorvane::server {

// The server behind a weak reference: every step upgrades it and is skipped once it is gone. A
// started child joins `children` (the reaper's list, which outlives every connection).
class ServerConnectionPort final : public interfaces::ServerPort {
 public:
  ServerConnectionPort(std::weak_ptr<Server> server, ChildProcesses& children)
      : server_(std::move(server)), children_(&children) {}

  bool with_services(interfaces::ServerLock lock,
                     const std::function<void(interfaces::ServiceMap&)>& step) override;
  bool add_connection(const service::ServiceSubscriber& subscriber) override;
  bool remove_connection(service::ConnectionId id) override;
  void add_child_process(pid_t pid) override;

 private:
  std::weak_ptr<Server> server_;
  ChildProcesses* children_;
};

// Runs one connection on a strand of its own with the given neighbours; returns when it ends.
// The processes it starts join `children`.
asio::awaitable<void> run_server_connection(ConnectionStart start, connection::ConnectionDeps deps,
                                            ChildProcesses& children);

}  // namespace libquorvane::server
