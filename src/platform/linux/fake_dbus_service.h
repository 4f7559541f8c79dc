#pragma once

// Test support: a recording stand-in for one D-Bus service on a test's private bus. It owns a bus
// name, exports one object with one interface and answers each method as the test set it: a
// value (optionally with a fresh pipe descriptor, as logind's Inhibit does), an error, or
// nothing at all.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/result.h"
#include "tests/support/dbus_session.h"
#include "tests/support/scoped_env.h"

namespace libquorvane::platform::linux {

class FakeDbusService {
 public:
  struct Method {
    std::string name;
    std::string in;   // argument signature, "ss"
    std::string out;  // reply signature, "u"
  };
  struct Answer {
    enum Kind { kValue, kError, kSilent } kind = kValue;
    // kValue: the reply tuple in GVariant text form, "(uint32 7,)" or "(handle 0,)".
    std::string value{};
    // kValue: a pipe's write end travels with the reply; the service keeps the read end to see
    // whether the caller still holds it.
    bool with_fd = false;
    std::string error_name = "org.freedesktop.DBus.Error.Failed";
    std::string error_message = "refused";
  };
  struct Call {
    std::string method;
    std::string args;  // GVariant text form, "('app', 'incoming session')"
  };

  static base::Result<std::unique_ptr<FakeDbusService>> start(const std::string& address,
                                                              const std::string& bus_name,
                                                              const std::string& path,
                                                              const std::string& interface,
                                                              std::vector<Method> methods);
  ~FakeDbusService();
  FakeDbusService(const FakeDbusService&) = delete;
  FakeDbusService& operator=(const FakeDbusService&) = delete;

  void set_answer(const std::string& method, Answer answer);
  std::vector<Call> calls() const;
  std::vector<std::string> method_names() const;
  // Waits until `count` calls arrived; false after `timeout`.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const;
  // Descriptors handed out whose every copy the callers still hold.
  std::size_t held_descriptors() const;
  // Waits until held_descriptors() == count; false after `timeout`.
  bool wait_for_held_descriptors(std::size_t count, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  FakeDbusService() = default;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// A private system bus and a private session bus, which DBUS_SYSTEM_BUS_ADDRESS and
// DBUS_SESSION_BUS_ADDRESS name while this lives.
class PrivateBuses {
 public:
  static base::Result<std::unique_ptr<PrivateBuses>> start();
  const std::string& system_address() const { return system_->address(); }
  const std::string& session_address() const { return session_->address(); }

 private:
  std::unique_ptr<test_support::DbusSession> system_;
  std::unique_ptr<test_support::DbusSession> session_;
  std::unique_ptr<test_support::ScopedEnv> env_;
};

// Methods of the services the wake lock, the keep-awake facility and the restart speak to.
std::vector<FakeDbusService::Method> logind_methods();            // Inhibit ssss -> h, Reboot b
std::vector<FakeDbusService::Method> screensaver_methods();       // Inhibit ss -> u, UnInhibit u
std::vector<FakeDbusService::Method> gnome_session_methods();     // Inhibit susu -> u, Uninhibit u
std::vector<FakeDbusService::Method> power_management_methods();  // Inhibit ss -> u, UnInhibit u

}  // namespace libquorvane::platform::linux
