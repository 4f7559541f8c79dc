#include <cstdlib>

#include "src/common/startup/relay_settings.h"
#include "src/server/relay_accept.h"

namespace libquorvane::server {

// Compiled a second time with PELVANTOR_TEST_RELAY_ENDPOINT into the test programs only (their
// object goes before the library and replaces this one), so that tests can point the relay at
// loopback; the program itself always relays through the build's endpoint.
std::string builtin_relay_endpoint() {
#ifdef PELVANTOR_TEST_RELAY_ENDPOINT
  if (const char* endpoint = std::getenv("PELVANTOR_TEST_RELAY_SERVER"); endpoint && *endpoint) {
    return endpoint;
  }
#endif
  return std::string(common::builtin_relay_server());
}

}  // namespace libquorvane::server
