#include "src/server/connection_run.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <shared_mutex>

#include "src/server/port_forward_mux/connection_port.h"
#include "src/server/server_threads.h"

namespace libquorvane::server {

bool ServerConnectionPort::with_services(interfaces::ServerLock lock,
                                         const std::function<void(interfaces::ServiceMap&)>& step) {
  auto server = server_.lock();
  if (!server) return false;
  if (lock == interfaces::ServerLock::kRead) {
    std::shared_lock guard(server->lock);
    step(server->services);
  } else {
    std::unique_lock guard(server->lock);
    step(server->services);
  }
  return true;
}

bool ServerConnectionPort::add_connection(const service::ServiceSubscriber& subscriber) {
  auto server = server_.lock();
  if (!server) return false;
  std::unique_lock guard(server->lock);
  server->connections[subscriber.id] = subscriber;
  return true;
}

bool ServerConnectionPort::remove_connection(service::ConnectionId id) {
  auto server = server_.lock();
  if (!server) return false;
  std::unique_lock guard(server->lock);
  for (auto& [name, service] : server->services) service->unsubscribe(id);
  server->connections.erase(id);
  return true;
}

void ServerConnectionPort::add_child_process(pid_t pid) {
  children_->add(std::make_shared<ChildProcess>(pid));
}

asio::awaitable<void> run_server_connection(ConnectionStart start, connection::ConnectionDeps deps,
                                            ChildProcesses& children) {
  auto guard = std::make_shared<UnauthenticatedGuard>(std::move(start.guard));
  connection::ConnectionArgs args;
  args.peer_addr = start.peer_addr;
  args.stream = std::move(start.stream);
  args.id = start.conn_id;
  args.server = std::make_shared<ServerConnectionPort>(start.server, children);
  args.control_permissions = std::move(start.control_permissions);
  if (guard->held()) {
    const std::shared_ptr<EvictionSignal> signal = guard->signal();
    connection::AdmissionHandle admission;
    admission.sequence = static_cast<std::uint32_t>(start.conn_id);
    admission.signalled = [signal] { return signal->evicted(); };
    admission.release = [guard] { guard->release(); };
    args.admission = std::move(admission);
  }
  auto executor = co_await asio::this_coro::executor;
  // The channels of a multiplexed port forward run on the shared runtime, not the strand.
  deps.port_forward_muxes = port_forward_mux::connection_port_forward_muxes(executor);
  co_await asio::co_spawn(asio::make_strand(executor),
                          connection::run_connection(std::move(args), std::move(deps)),
                          asio::use_awaitable);
  // The pending-admission entry never outlives its connection.
  guard->release();
}

}  // namespace libquorvane::server
