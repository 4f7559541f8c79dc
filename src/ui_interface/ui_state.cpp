#include "src/ui_interface/ui_state.h"

#include <utility>

namespace libquorvane::ui_interface {

UiState::UiState(OptionMap initial_options) : options_(std::move(initial_options)) {}

UiStatus UiState::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void UiState::set_status(UiStatus status) {
  std::lock_guard lock(status_mutex_);
  status_ = std::move(status);
}

void UiState::set_mouse_time(std::int64_t mouse_time) {
  std::lock_guard lock(status_mutex_);
  status_.mouse_time = mouse_time;
}

std::string UiState::cached_option(const std::string& key) const {
  std::lock_guard lock(options_mutex_);
  auto it = options_.find(key);
  return it == options_.end() ? std::string() : it->second;
}

OptionMap UiState::cached_options() const {
  std::lock_guard lock(options_mutex_);
  return options_;
}

void UiState::replace_options(OptionMap options) {
  std::lock_guard lock(options_mutex_);
  options_ = std::move(options);
}

std::string UiState::temporary_password() const {
  std::lock_guard lock(password_mutex_);
  return temporary_password_;
}

void UiState::set_temporary_password(std::string password) {
  std::lock_guard lock(password_mutex_);
  temporary_password_ = std::move(password);
}

std::optional<bool> UiState::remote_modify_permission() const {
  std::lock_guard lock(permission_mutex_);
  return remote_modify_permission_;
}

void UiState::set_remote_modify_permission(std::optional<bool> permission) {
  std::lock_guard lock(permission_mutex_);
  remote_modify_permission_ = permission;
}

bool is_cm_process(std::span<const std::string> argv) {
  return argv.size() > 1 && argv[1] == "--cm";
}

}  // namespace libquorvane::ui_interface
