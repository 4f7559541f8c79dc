#include "src/ui_interface/deployed_state.h"

#include "libs/vqz_common/log/log.h"

namespace libquorvane::ui_interface {

void notify_deployed_state(const std::function<base::Result<void>()>& send) {
  if (auto noted = send(); !noted) {
    LOG_WARN("libquorvane::ui_interface", "Failed to notify deployed state: {}",
             noted.error().message());
  }
}

}  // namespace libquorvane::ui_interface
