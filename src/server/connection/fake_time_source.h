#pragma once

// The runtime's virtual time for tests under the connection's namespace.

#include "libs/vqz_common/runtime/fake_time_source.h"
#include "src/server/connection/time_source.h"

namespace libquorvane::server::connection {

using vqz_common::runtime::FakeTimeSource;

}  // namespace libquorvane::server::connection
