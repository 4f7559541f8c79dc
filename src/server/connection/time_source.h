#pragma once

// The connections' time is the runtime's (libs/vqz_common/runtime/time_source.h); these names
// keep it within reach of the connection's code under its own namespace.

#include "libs/vqz_common/runtime/time_source.h"

namespace libquorvane::server::connection {

namespace asio = boost::asio;

using vqz_common::runtime::AsioTimeSource;
using vqz_common::runtime::DoorbellTimer;
using vqz_common::runtime::system_time_source;
using vqz_common::runtime::TimeSource;

}  // namespace libquorvane::server::connection
