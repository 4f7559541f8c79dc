#include "libs/vqz_common/log.h"

// Until a logger is installed nothing is written.
namespace vqz_common::log {

bool enabled(Level, std::string_view) { return false; }

void write(Level, std::string_view, const char*, int, std::string_view) {}

}  // namespace vqz_common::log
