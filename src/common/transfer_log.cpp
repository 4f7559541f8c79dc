#include "src/common/transfer_log.h"

#include <string_view>

#include "libs/base/fs/transfer_job.h"
#include "libs/vqz_common/log/log.h"

namespace libquorvane::common {
namespace {

namespace bfs = base::fs;

void engine_log(bfs::LogLevel level, std::string_view target, std::string_view text) {
  switch (level) {
    case bfs::LogLevel::kDebug:
      LOG_DEBUG(target, "{}", text);
      break;
    case bfs::LogLevel::kInfo:
      LOG_INFO(target, "{}", text);
      break;
    case bfs::LogLevel::kWarn:
      LOG_WARN(target, "{}", text);
      break;
    case bfs::LogLevel::kError:
      LOG_ERROR(target, "{}", text);
      break;
  }
}

}  // namespace

void install_transfer_log() { bfs::set_log_hook(&engine_log); }

}  // namespace libquorvane::common
