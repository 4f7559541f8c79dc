#include "libs/vqz_common/log/log.h"

#include <spdlog/logger.h>

#include <atomic>
#include <memory>

#include "libs/vqz_common/log/log_filter.h"
#include "libs/vqz_common/log/log_format.h"
#include "libs/vqz_common/log/log_install.h"

namespace vqz_common::log {
namespace {

// Installed once and never replaced or freed, so readers need no lock: a record may be written
// from any thread at any time, including while the process exits.
struct Installed {
  std::shared_ptr<spdlog::logger> logger;
  TargetFilter filter;
};

std::atomic<const Installed*>& installed() {
  static std::atomic<const Installed*> state{nullptr};
  return state;
}

}  // namespace

bool enabled(Level level, std::string_view target) {
  const Installed* state = installed().load(std::memory_order_acquire);
  return state != nullptr && state->filter.allows(level, target);
}

void write(Level level, std::string_view target, const char* file, int line,
           std::string_view message) {
  const Installed* state = installed().load(std::memory_order_acquire);
  if (state == nullptr || !state->filter.allows(level, target)) return;
  state->logger->log(spdlog::source_loc{file, line, nullptr}, to_spdlog(level),
                     spdlog::string_view_t(message.data(), message.size()));
}

namespace detail {

bool install(std::shared_ptr<spdlog::logger> logger, const TargetFilter& filter) {
  auto* state = new Installed{std::move(logger), filter};
  const Installed* expected = nullptr;
  if (!installed().compare_exchange_strong(expected, state, std::memory_order_acq_rel)) {
    delete state;
    return false;
  }
  return true;
}

}  // namespace detail
}  // namespace vqz_common::log
