#pragma once

#include <chrono>
#include <string>

namespace libquorvane::internal_relay {

// The time in this computer's time zone, written by strftime's `format` ("%H:%M:%S").
std::string format_local_time(std::chrono::system_clock::time_point at, const char* format);

}  // namespace libquorvane::internal_relay
