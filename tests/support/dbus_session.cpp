#include "tests/support/dbus_session.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "libs/base/process.h"

namespace test_support {
namespace {

using namespace std::chrono_literals;

bool listening(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.string().size() >= sizeof addr.sun_path) return false;
  std::strcpy(addr.sun_path, path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

base::Result<std::unique_ptr<DbusSession>> DbusSession::start(Activation activation,
                                                              std::optional<uid_t> other_user) {
  if (other_user && activation != Activation::kNone)
    return base::make_error("another user is let in only without activation");
  if (!base::find_executable("dbus-daemon"))
    return base::make_error("dbus-daemon is not installed", base::ErrorKind::kNotFound);
  std::unique_ptr<DbusSession> bus(new DbusSession());
  bus->socket_ = bus->dir_.path() / "bus";
  bus->address_ = "unix:path=" + bus->socket_.string();
  std::string config = "--session";
  if (activation == Activation::kNone) {
    // The session bus's policy without its service folders.
    const auto path = bus->dir_.path() / "bus.conf";
    std::ofstream(path)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
           "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/"
           "busconfig.dtd\">\n<busconfig><type>session</type>"
           "<listen>" +
               bus->address_ +
               "</listen><auth>EXTERNAL</auth>"
               "<policy context=\"default\">" +
               (other_user ? "<allow user=\"" + std::to_string(*other_user) + "\"/>"
                           : std::string()) +
               "<allow send_destination=\"*\" "
               "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
               "</policy></busconfig>\n";
    // The socket's folder is passable (not listable) for the other user.
    if (other_user) ::chmod(bus->dir_.path().c_str(), 0711);
    config = "--config-file=" + path.string();
  }
  auto pid = base::spawn_process({"dbus-daemon", config, "--nofork", "--nopidfile", "--nosyslog",
                                  "--address=" + bus->address_});
  if (!pid) return std::unexpected(pid.error());
  ChildProcess process(*pid);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (process.running() && std::chrono::steady_clock::now() < deadline) {
    if (listening(bus->socket_)) {
      bus->process_ = std::move(process);
      return bus;
    }
    std::this_thread::sleep_for(5ms);
  }
  process.stop();
  return base::make_error("dbus-daemon did not start", base::ErrorKind::kIo);
}

DbusSession::~DbusSession() { stop(); }

std::map<std::string, std::string> DbusSession::env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", address_}};
}

bool DbusSession::stop() {
  if (!process_.running()) return false;
  auto status = process_.stop();
  return status && WIFEXITED(*status);
}

}  // namespace test_support
