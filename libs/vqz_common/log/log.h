#pragma once

#include <fmt/format.h>

#include <string_view>

namespace vqz_common::log {

enum class Level { kOff = 0, kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

// Whether a record of `level` from `target` would be written; callers skip formatting otherwise.
bool enabled(Level level, std::string_view target);

// Writes one record (synchronously, in the calling thread) when a logger is installed.
void write(Level level, std::string_view target, const char* file, int line,
           std::string_view message);

}  // namespace vqz_common::log

#define PELVANTOR_LOG(level, target, ...)                                                    \
  do {                                                                                       \
    if (::vqz_common::log::enabled(level, target))                                           \
      ::vqz_common::log::write(level, target, __FILE__, __LINE__, fmt::format(__VA_ARGS__)); \
  } while (0)

// LOG_INFO("vqz_common::config", "Stored {}", path): the target names the module that writes.
#define LOG_ERROR(target, ...) PELVANTOR_LOG(::vqz_common::log::Level::kError, target, __VA_ARGS__)
#define LOG_WARN(target, ...) PELVANTOR_LOG(::vqz_common::log::Level::kWarn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) PELVANTOR_LOG(::vqz_common::log::Level::kInfo, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) PELVANTOR_LOG(::vqz_common::log::Level::kDebug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) PELVANTOR_LOG(::vqz_common::log::Level::kTrace, target, __VA_ARGS__)
