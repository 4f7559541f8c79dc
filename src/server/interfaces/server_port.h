#pragma once

// What a connection needs of the server that accepted it: the server is held weakly and every
// step upgrades it first, skipping the step once the server is gone. The service table is
// reached only under the server's lock (read or write, as the step says), one step at a time.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/server/service/service.h"

namespace libquorvane::server::interfaces {

// The server's services by name, as one step under its lock sees them.
using ServiceMap = std::unordered_map<std::string, std::shared_ptr<service::Service>>;

enum class ServerLock { kRead, kWrite };

class ServerPort {
 public:
  virtual ~ServerPort() = default;

  // Runs `step` with the service table under the server's lock; false (nothing run) when the
  // server is gone.
  virtual bool with_services(ServerLock lock, const std::function<void(ServiceMap&)>& step) = 0;
  // Enters the connection into the server's table of live connections (an entry with the same
  // id is replaced); false when the server is gone.
  virtual bool add_connection(const service::ServiceSubscriber& subscriber) = 0;
  // Under the write lock: unsubscribes `id` from every service, then removes it from the table
  // of live connections; false when the server is gone.
  virtual bool remove_connection(service::ConnectionId id) = 0;
  // Appends a child process the connection started to the server's list, which reaps it.
  virtual void add_child_process(pid_t pid) = 0;
};

}  // namespace libquorvane::server::interfaces
