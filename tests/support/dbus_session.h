#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "libs/base/result.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

namespace test_support {

// A private session bus (dbus-daemon --session) on a socket in a folder of its own, so that
// tests never see or disturb the desktop's bus. Stopped on destruction.
class DbusSession {
 public:
  // Whether a call to a name nobody owns starts the installed service of that name.
  enum class Activation { kInstalledServices, kNone };
  // Returns once the bus listens on its socket. With `other_user` (and no activation) a process
  // of that uid may connect as well: a bus of root shared with an unprivileged program.
  static base::Result<std::unique_ptr<DbusSession>> start(
      Activation activation = Activation::kInstalledServices,
      std::optional<uid_t> other_user = std::nullopt);
  ~DbusSession();
  DbusSession(const DbusSession&) = delete;
  DbusSession& operator=(const DbusSession&) = delete;

  // "unix:path=..."
  const std::string& address() const { return address_; }
  const std::filesystem::path& socket_path() const { return socket_; }
  // DBUS_SESSION_BUS_ADDRESS for a client process.
  std::map<std::string, std::string> env() const;
  pid_t pid() const { return process_.pid(); }
  // Ends the bus (SIGTERM, then SIGKILL); true when it ended by itself on SIGTERM.
  bool stop();

 private:
  DbusSession() = default;

  TempDir dir_;
  std::filesystem::path socket_;
  std::string address_;
  ChildProcess process_;
};

}  // namespace test_support
