#pragma once

// The runtime's throttled interval under the connection's namespace.

#include "libs/vqz_common/runtime/throttled_interval.h"
#include "src/server/connection/time_source.h"

namespace libquorvane::server::connection {

using vqz_common::runtime::ThrottledInterval;

}  // namespace libquorvane::server::connection
