#include "src/internal_relay/background_job.h"

#include <system_error>
#include <thread>
#include <utility>

#include "libs/vqz_common/log/log.h"

namespace libquorvane::internal_relay {

BackgroundJob::BackgroundJob() : state_(std::make_shared<State>()) {}

bool BackgroundJob::start(std::function<std::string()> work) {
  std::lock_guard lock(state_->mutex);
  if (state_->result == kJobPending) return false;
  std::string before = std::exchange(state_->result, std::string(kJobPending));
  try {
    std::thread([state = state_, work = std::move(work)] {
      std::string text = work();
      std::lock_guard lock(state->mutex);
      state->result = std::move(text);
    }).detach();
  } catch (const std::system_error& e) {
    LOG_ERROR("libquorvane::internal_relay", "Failed to start a background job: {}", e.what());
    state_->result = std::move(before);
    return false;
  }
  return true;
}

std::string BackgroundJob::result() const {
  std::lock_guard lock(state_->mutex);
  return state_->result;
}

}  // namespace libquorvane::internal_relay
