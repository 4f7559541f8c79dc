#include "src/internal_relay/host_views/local_time.h"

#include <time.h>

namespace libquorvane::internal_relay {

std::string format_local_time(std::chrono::system_clock::time_point at, const char* format) {
  const time_t seconds = std::chrono::system_clock::to_time_t(at);
  tm local{};
  if (!::localtime_r(&seconds, &local)) return {};
  char text[64];
  const std::size_t n = ::strftime(text, sizeof text, format, &local);
  return std::string(text, n);
}

}  // namespace libquorvane::internal_relay
