#include "src/server/connection/server_activity.h"

namespace libquorvane::server::connection {

ipc::ServerActivity& server_activity() {
  // Never destroyed: the endpoint's thread still reads it while the process exits.
  static auto* const activity = new ipc::ServerActivity;
  return *activity;
}

}  // namespace libquorvane::server::connection
