/*
 * Starts private X servers on free display numbers and finds out when they are ready.
 * start_x_server holds the shared loop: it picks a number, writes a fresh cookie with xauth,
 * spawns the command line its caller builds, and repeats a raw X handshake until the server
 * accepts that cookie. Xvfb::start supplies the Xvfb command line and takes over the resulting
 * number and process. wait_for_window_manager is a separate wait for tests that run a window
 * manager on such a display.
 */
#include "tests/support/xvfb.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "libs/base/process.h"

namespace test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Numbers run from 100 to 899, and one start tries at most 40 of them.
constexpr int kFirstDisplay = 100;
constexpr int kDisplayRange = 800;
constexpr int kAttempts = 40;

std::array<unsigned char, 16> random_cookie() {
  std::array<unsigned char, 16> cookie{};
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  urandom.read(reinterpret_cast<char*>(cookie.data()), cookie.size());
  // A short or failed read sets the stream's fail state, and the whole cookie is then filled from
  // random_device instead.
  if (!urandom) {
    std::random_device rd;
    for (auto& b : cookie) b = static_cast<unsigned char>(rd());
  }
  return cookie;
}

// Two digits per byte, high half first, so 0x0F gives "0f" and a cookie gives the 32 digits passed
// to xauth.
std::string hex(const std::array<unsigned char, 16>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// A stream socket may deliver the bytes in pieces, so reads repeat until `size` is reached. The
// limit covers them all together; a time-out, an error or an early end of the stream gives false.
bool read_fully(int fd, unsigned char* buf, size_t size, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  size_t got = 0;
  while (got < size) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) return false;
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Opens an X connection on the display's socket and reports whether the server accepted it:
// the server is up only once it answers the connection set-up, not once its socket exists.
bool accepts_connection(int number, const std::array<unsigned char, 16>& cookie) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "/tmp/.X11-unix/X%d", number);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  // A refused connect is normal while the server is still starting; the caller simply tries again.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    static constexpr char kAuthName[] = "MIT-MAGIC-COOKIE-1";  // 18 bytes, padded to 20
    // A 12-byte header, the padded name and the 16-byte cookie, 48 bytes in all. Zero-filling
    // supplies the minor version, the padding and the unused bytes.
    unsigned char setup[12 + 20 + 16] = {};
    setup[0] = 'l';  // little-endian client
    setup[2] = 11;   // protocol 11.0
    // The lengths of name and cookie are 16-bit fields; in little-endian order the low byte comes
    // first, so one byte each is enough.
    setup[6] = 18;
    setup[8] = 16;
    std::memcpy(setup + 12, kAuthName, 18);
    std::memcpy(setup + 32, cookie.data(), cookie.size());
    unsigned char reply[8] = {};
    // The first reply byte is 1 for success; a refusal has another value. The rest of the server's
    // answer is not needed and stays unread.
    ok = ::write(fd, setup, sizeof setup) == static_cast<ssize_t>(sizeof setup) &&
         read_fully(fd, reply, sizeof reply, 2s) && reply[0] == 1;
  }
  ::close(fd);
  return ok;
}

// Either the lock file or the socket marks a number as used. With the error code, a path that
// cannot be checked counts as absent instead of throwing.
bool display_taken(int number) {
  std::error_code ec;
  return fs::exists("/tmp/.X" + std::to_string(number) + "-lock", ec) ||
         fs::exists("/tmp/.X11-unix/X" + std::to_string(number), ec);
}

}  // namespace

// Only a server that does not come up leads to another number. A failure of xauth or of the spawn
// returns at once, as it would most likely repeat on the next number.
base::Result<StartedXServer> start_x_server(
    const fs::path& xauthority,
    const std::function<std::vector<std::string>(const std::string& display)>& argv_for) {
  if (!base::find_executable("xauth"))
    return base::make_error("xauth is not installed", base::ErrorKind::kNotFound);
  auto cookie = random_cookie();
  // Parallel test programs start on different numbers; a clash just moves on to the next.
  int first = kFirstDisplay + static_cast<int>(::getpid() % kDisplayRange);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // The offset wraps within the range: process 12345 starts at 100 + 345 = 445, and a start at
    // 890 reaches 899 and then goes on at 100. A taken number also uses up an attempt.
    int number = kFirstDisplay + (first - kFirstDisplay + attempt) % kDisplayRange;
    if (display_taken(number)) continue;
    std::string display = fmt::format(":{}", number);
    // Emptying the file drops the entry of an earlier attempt, so it holds just the cookie for
    // this display.
    std::ofstream(xauthority, std::ios::trunc).close();
    // The "." is xauth's short form for MIT-MAGIC-COOKIE-1, the same protocol name that
    // accepts_connection sends.
    auto auth = base::run_process(
        {"xauth", "-q", "-f", xauthority.string(), "add", display, ".", hex(cookie)});
    if (!auth || !auth->success())
      return base::make_error("xauth failed: " + (auth ? auth->err : auth.error().message()),
                              base::ErrorKind::kIo);
    // argv_for runs after xauth has written the file and before the server starts; Xvfb::start
    // relies on this to change the file's owner in between.
    auto pid = base::spawn_process(argv_for(display));
    if (!pid) return std::unexpected(pid.error());
    ChildProcess process(*pid);
    auto deadline = std::chrono::steady_clock::now() + 15s;
    // A server that exits ends the wait early, without using up the 15 seconds.
    while (process.running() && std::chrono::steady_clock::now() < deadline) {
      if (accepts_connection(number, cookie)) return StartedXServer{number, std::move(process)};
      std::this_thread::sleep_for(10ms);
    }
    // Ended early (the number was taken after all) or never answered: try the next one.
    process.stop();
  }
  return base::make_error("No free X display", base::ErrorKind::kIo);
}

base::Result<void> wait_for_window_manager(const std::map<std::string, std::string>& display_env,
                                           std::chrono::milliseconds limit) {
  base::ProcessOptions options;
  options.env = display_env;
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    auto wm = base::run_process({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, options);
    // The exit status alone does not show that the property is set, so the output must also name a
    // window. The check comes before the time test, so it runs at least once even with a zero
    // limit.
    if (wm && wm->success() && wm->out.find("window id") != std::string::npos) return {};
    if (std::chrono::steady_clock::now() >= end)
      return base::make_error("no window manager came up", base::ErrorKind::kIo);
    std::this_thread::sleep_for(50ms);
  }
}

base::Result<std::unique_ptr<Xvfb>> Xvfb::start(const XvfbOptions& options) {
  if (!base::find_executable("Xvfb"))
    return base::make_error("Xvfb is not installed", base::ErrorKind::kNotFound);
  std::unique_ptr<Xvfb> xvfb(new Xvfb());
  xvfb->xauthority_ = xvfb->dir_.path() / "Xauthority";
  if (options.run_as_uid) {
    if (!base::find_executable("setpriv"))
      return base::make_error("setpriv is not installed", base::ErrorKind::kNotFound);
    // The server of that user reads its cookie file: the folder and the file become its own.
    std::ofstream(xvfb->xauthority_).close();
    if (::chown(xvfb->dir_.path().c_str(), *options.run_as_uid, *options.run_as_uid) != 0 ||
        ::chown(xvfb->xauthority_.c_str(), *options.run_as_uid, *options.run_as_uid) != 0)
      return base::make_error("Cannot hand the cookie file to the server's user",
                              base::ErrorKind::kPermission);
  }
  auto geometry = [](int width, int height, int depth) {
    return fmt::format("{}x{}x{}", width, height, depth);
  };
  auto started = start_x_server(xvfb->xauthority_, [&](const std::string& display) {
    std::vector<std::string> argv;
    if (options.run_as_uid) {
      // xauth has just written the file anew, as root.
      if (::chown(xvfb->xauthority_.c_str(), *options.run_as_uid, *options.run_as_uid) != 0)
        std::perror("chown of the X cookie file");
      const std::string id = std::to_string(*options.run_as_uid);
      // setpriv replaces itself with the command after "--", so the spawned pid is that of the
      // server.
      argv = {"setpriv", "--reuid", id, "--regid", id, "--clear-groups", "--"};
    }
    argv.insert(argv.end(), {"Xvfb", display, "-screen", "0",
                             geometry(options.width, options.height, options.depth)});
    // Screen 0 is already on the command line, so extra_screens[0] becomes screen 1.
    for (std::size_t i = 0; i < options.extra_screens.size(); ++i) {
      const XvfbScreen& screen = options.extra_screens[i];
      argv.insert(argv.end(), {"-screen", std::to_string(i + 1),
                               geometry(screen.width, screen.height, screen.depth)});
    }
    for (const std::string& extension : options.disabled_extensions)
      argv.insert(argv.end(), {"-extension", extension});
    // Without -noreset the server would reset whenever its last client leaves, which the readiness
    // probe already does.
    argv.insert(argv.end(), {"-nolisten", "tcp", "-auth", xvfb->xauthority_.string(), "-noreset"});
    return argv;
  });
  if (!started) {
    // This compares with the literal text in start_x_server; if one changes, the other must
    // follow.
    if (started.error().message() == "No free X display")
      return base::make_error("No free X display for Xvfb", base::ErrorKind::kIo);
    return std::unexpected(started.error());
  }
  xvfb->number_ = started->number;
  xvfb->process_ = std::move(started->process);
  return xvfb;
}

Xvfb::~Xvfb() { stop(); }

std::string Xvfb::display() const { return fmt::format(":{}", number_); }

std::map<std::string, std::string> Xvfb::env() const {
  return {{"DISPLAY", display()}, {"XAUTHORITY", xauthority_.string()}};
}

// A process killed by a signal has not exited in the sense of WIFEXITED, so a forced end gives
// false, as does a server that was no longer running.
bool Xvfb::stop() {
  if (!process_.running()) return false;
  auto status = process_.stop();
  return status && WIFEXITED(*status);
}

}  // namespace test_support
