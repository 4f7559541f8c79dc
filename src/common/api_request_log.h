#pragma once

// Rate limits of the API road's log lines. Requests to a heartbeat address repeat every few
// seconds while the server is unreachable; each of their warning kinds is logged at most once
// in ten minutes, with the number of events since the previous line. The gates are the
// process's log gates (like every log rate gate, not program state handed around); tests start
// them afresh through api_request_test_support.h only.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "libs/vqz_common/runtime/rate_limit.h"

namespace libquorvane::common {

enum class ApiLogLine {
  kFallbackWarn,
  kFallbackAlsoFailed,
  kStatusFallbackWarn,
  kStatusAlsoFailed,
  kTunnelDebug,
  kRetryInsecure,
  kRetryNative,
  kCount,
};

inline constexpr std::chrono::seconds kApiLogInterval{600};

// Always opened with a count of 1 for URLs that are not heartbeat addresses.
vqz_common::runtime::GateAnswer api_log_gate(ApiLogLine line, std::string_view url);

}  // namespace libquorvane::common
