#pragma once

// The root service's three uinput channels ("_uinput_control", "_uinput_keyboard",
// "_uinput_mouse") served on a thread of this process with a recording device port, for the
// channels' own tests and for their clients'. Peers are checked as the service checks them; the
// active desktop user and the executable check are the host's settings. Run it under an
// IpcTestApp (an application name of its own) so its sockets are the test's.

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "libs/base/clock.h"
#include "libs/vqz_common/config/config.h"
#include "src/server/uinput/fake_uinput_port.h"
#include "src/server/uinput/uinput_service.h"

namespace libquorvane::server::uinput::testing {

class UinputHost {
 public:
  using Port = FakeUinputPort;
  using Deps = libquorvane::server::uinput::UinputServiceDeps;

  UinputHost() : limiters_(clock_) {
    deps_.port = &port_;
    deps_.ranges = &ranges_;
    deps_.limiters = &limiters_;
    deps_.seat0_uid_text = [this] {
      std::lock_guard lock(mutex_);
      return seat0_uid_;
    };
    deps_.check_executable = [this](pid_t, std::string_view) -> base::Result<void> {
      std::lock_guard lock(mutex_);
      if (executable_error_.empty()) return {};
      return base::make_error(executable_error_);
    };
  }
  // Starts serving with the deps as they are now (tests may change `deps()` before).
  void start() {
    namespace u = libquorvane::server::uinput;
    thread_ = std::thread([this] {
      auto spawn = [this](const char* postfix, u::UinputTaskStarter starter) {
        boost::asio::co_spawn(io_, u::serve_uinput_channel(postfix, std::move(starter), deps_),
                              boost::asio::detached);
      };
      spawn("_uinput_control", u::start_control_connection);
      spawn("_uinput_keyboard", u::spawn_keyboard_handler);
      spawn("_uinput_mouse", u::start_mouse_connection);
      auto guard = boost::asio::make_work_guard(io_);
      io_.run();
    });
    for (const char* postfix : kPostfixes) {
      for (int i = 0; i < 500 && !std::filesystem::exists(path(postfix)); ++i) ::usleep(10000);
    }
  }
  ~UinputHost() {
    if (thread_.joinable()) {
      io_.stop();
      thread_.join();
    }
    for (const char* postfix : kPostfixes) {
      std::error_code ignored;
      std::filesystem::remove(path(postfix), ignored);
    }
  }
  UinputHost(const UinputHost&) = delete;
  UinputHost& operator=(const UinputHost&) = delete;

  static std::string path(const char* postfix) { return vqz_common::config::ipc_path(postfix); }

  Port& port() { return port_; }
  libquorvane::server::uinput::AxisRangesRecord& ranges() { return ranges_; }
  base::FakeClock& clock() { return clock_; }
  Deps& deps() { return deps_; }
  // The UID column of the active seat0 session ("" for none); "1000" at first.
  void set_seat0_uid(std::string text) {
    std::lock_guard lock(mutex_);
    seat0_uid_ = std::move(text);
  }
  // The executable check's error ("" passes).
  void set_executable_error(std::string text) {
    std::lock_guard lock(mutex_);
    executable_error_ = std::move(text);
  }

 private:
  static constexpr const char* kPostfixes[] = {"_uinput_control", "_uinput_keyboard",
                                               "_uinput_mouse"};
  base::FakeClock clock_;
  Port port_;
  libquorvane::server::uinput::AxisRangesRecord ranges_;
  libquorvane::server::uinput::UinputLimiters limiters_;
  std::mutex mutex_;
  std::string seat0_uid_ = "1000";
  std::string executable_error_;
  Deps deps_;
  boost::asio::io_context io_{1};
  std::thread thread_;
};

}  // namespace libquorvane::server::uinput::testing
