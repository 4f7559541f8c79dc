#pragma once

// The window process's copy of what the per-user server reports: its connection status, the
// option map, the temporary password and the remote-modify permission. The status loop writes
// them, the handlers read them; each value has a lock of its own and no operation holds two.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "libs/vqz_common/config/config_settings.h"

namespace libquorvane::ui_interface {

using OptionMap = vqz_common::config::StringMap;

// What the main window shows of the server's connection to the ID server.
struct UiStatus {
  // The server's online state with every positive value stored as 1; -1 while the server
  // cannot be reached over the IPC.
  std::int32_t status_num = 0;
  bool key_confirmed = false;
  // The server's last mouse-movement time (milliseconds).
  std::int64_t mouse_time = 0;
  // This computer's ID as the server last reported it.
  std::string id;
  bool operator==(const UiStatus&) const = default;
};

// One window process's cached view; built once by the composition root and handed to the status
// loop and to the handlers.
class UiState {
 public:
  // `initial_options`: this process's own option map (stored options with the override and
  // default settings layered in), what the cache holds until the server sends its own.
  explicit UiState(OptionMap initial_options = {});

  UiStatus status() const;
  void set_status(UiStatus status);
  void set_mouse_time(std::int64_t mouse_time);

  // "" when the key is absent.
  std::string cached_option(const std::string& key) const;
  OptionMap cached_options() const;
  void replace_options(OptionMap options);
  // Runs `change` on the map under its lock; the lock is held for the whole call, so that a
  // change pushed to the server is not overtaken by an older map the loop received meanwhile.
  template <class F>
  void with_options(F&& change) {
    std::lock_guard lock(options_mutex_);
    change(options_);
  }

  std::string temporary_password() const;
  void set_temporary_password(std::string password);

  std::optional<bool> remote_modify_permission() const;
  void set_remote_modify_permission(std::optional<bool> permission);

 private:
  mutable std::mutex status_mutex_;
  UiStatus status_;
  mutable std::mutex options_mutex_;
  OptionMap options_;
  mutable std::mutex password_mutex_;
  std::string temporary_password_;
  mutable std::mutex permission_mutex_;
  std::optional<bool> remote_modify_permission_;
};

// True exactly when the first argument after the program path is "--cm".
bool is_cm_process(std::span<const std::string> argv);

}  // namespace libquorvane::ui_interface
