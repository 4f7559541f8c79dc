#pragma once

// The set-up handlers' window port over the service's main IPC channel; the window's option
// cache stays the window's and is handed in.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "src/auth_2fa/setup_handlers.h"

namespace libquorvane::auth_2fa {

// This device's ID as the service knows it: the IPC's request (ipc::get_id_via_ipc_async),
// which the main window asks too.
boost::asio::awaitable<std::string> get_id_via_ipc_async();
std::string get_id_via_ipc();

class ServiceSetupHost : public SetupHost {
 public:
  struct Cache {
    // The window's cached value of an option, "" when it has none.
    std::function<std::string(const std::string&)> get;
    // Replaces the window's cache by a fresh read of all options.
    std::function<void()> refresh;
  };
  explicit ServiceSetupHost(Cache cache) : cache_(std::move(cache)) {}

  std::string device_id() override { return get_id_via_ipc(); }
  void set_option_via_service(const std::string& key, const std::string& value) override;
  std::string cached_option(const std::string& key) override {
    return cache_.get ? cache_.get(key) : "";
  }
  void refresh_cached_options() override {
    if (cache_.refresh) cache_.refresh();
  }

 private:
  Cache cache_;
};

}  // namespace libquorvane::auth_2fa
