#pragma once

// sway with the headless back-end, run as the unprivileged uid 65534 with a private 0700 runtime
// folder; clients connect to its "wayland-1" there. Needs root (to drop to that uid).

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

namespace test_support {

class SwayHeadless {
 public:
  // kNotFound when sway is missing, kPermission when not run as root.
  static base::Result<std::unique_ptr<SwayHeadless>> start();
  ~SwayHeadless();
  SwayHeadless(const SwayHeadless&) = delete;
  SwayHeadless& operator=(const SwayHeadless&) = delete;

  std::filesystem::path runtime_dir() const { return dir_.path() / "run"; }
  // XDG_RUNTIME_DIR and WAYLAND_DISPLAY for a client.
  std::map<std::string, std::string> client_env() const;
  // swaymsg with these arguments, as the compositor's user.
  base::Result<std::string> swaymsg(const std::vector<std::string>& args) const;

 private:
  SwayHeadless() = default;
  TempDir dir_;
  std::filesystem::path ipc_socket_;
  ChildProcess sway_;
};

// Whether a start of SwayHeadless or WestonHeadless failed only because this machine cannot run
// the compositor (it is missing, or this process is not root), where its tests skip.
inline bool headless_unavailable(const base::Error& error) {
  return error.kind() == base::ErrorKind::kNotFound || error.kind() == base::ErrorKind::kPermission;
}

// weston with the headless back-end, run like SwayHeadless; it offers no data-control protocol
// (and no seat). Clients connect to its "wayland-1".
class WestonHeadless {
 public:
  // kNotFound when weston is missing, kPermission when not run as root.
  static base::Result<std::unique_ptr<WestonHeadless>> start();
  ~WestonHeadless();
  WestonHeadless(const WestonHeadless&) = delete;
  WestonHeadless& operator=(const WestonHeadless&) = delete;

  std::filesystem::path runtime_dir() const { return dir_.path() / "run"; }
  // XDG_RUNTIME_DIR and WAYLAND_DISPLAY for a client.
  std::map<std::string, std::string> client_env() const;

 private:
  WestonHeadless() = default;
  TempDir dir_;
  ChildProcess weston_;
};

}  // namespace test_support
