#include "src/client/interfaces/not_built.h"

#include <mutex>
#include <set>
#include <string>

#include "libs/vqz_common/log/log.h"

namespace libquorvane::client::interfaces {

void log_not_built_once(std::string_view facility) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>>* const seen = new std::set<std::string, std::less<>>;
  {
    std::lock_guard lock(mutex);
    if (!seen->emplace(facility).second) return;
  }
  LOG_INFO("libquorvane::client::interfaces", "{} is not built in this program yet", facility);
}

}  // namespace libquorvane::client::interfaces
