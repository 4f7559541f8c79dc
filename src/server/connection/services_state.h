#pragma once

// What the session start keeps of a connection: whether the desktop services were subscribed
// (once per connection) and the terminal service the connection is attached to.

#include <memory>
#include <string>

#include "src/server/service/service.h"

namespace libquorvane::server::connection {

struct ServicesState {
  bool services_subscribed = false;
  // Released with the connection; a later attach replaces it.
  std::shared_ptr<service::Service> terminal_service;
  // The session's terminal service id when the table of terminal services was full at the
  // session's start: its actions are answered as those of an unknown id.
  std::string terminal_service_refused;
};

}  // namespace libquorvane::server::connection
