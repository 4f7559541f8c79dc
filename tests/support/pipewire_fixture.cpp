/*
 * Brings up a private session bus, then pipewire, then wireplumber, all on one temporary runtime
 * folder, and starts test video producers against them. Readiness is polled from outside: by
 * connecting to the daemon's socket first, then by searching what pw-dump prints. The processes
 * started here all take their variables from env(), which reads the bus, so the bus has to be in
 * place before anything else is spawned.
 */
#include "tests/support/pipewire_fixture.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "libs/base/process.h"

namespace test_support {
namespace {

using namespace std::chrono_literals;

// The display variables and PIPEWIRE_REMOTE are dropped so that a program started here cannot pick
// up the desktop session or another PipeWire daemon. The five seconds suit one-off commands such
// as pw-dump; callers starting something long-lived clear them.
base::ProcessOptions options_for(const std::map<std::string, std::string>& env) {
  base::ProcessOptions o;
  o.env = env;
  o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "PIPEWIRE_REMOTE"};
  o.timeout = 5s;
  return o;
}

}  // namespace

// Dereferences bus_, so start() may call this only after storing the bus. HOME points into the
// temporary folder too, which keeps files looked up there apart from the user's.
std::map<std::string, std::string> PipewireFixture::env() const {
  auto e = bus_->env();
  e["XDG_RUNTIME_DIR"] = dir_.path().string();
  e["PIPEWIRE_RUNTIME_DIR"] = dir_.path().string();
  e["HOME"] = dir_.path().string();
  return e;
}

// The caller owns the returned descriptor and must close it. It is close-on-exec, so programs
// started later do not inherit it by accident.
base::Result<int> PipewireFixture::connect() const {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket().string();
  // A path exactly as long as sun_path is refused too, as strcpy also writes the terminating null:
  // with Linux's 108 bytes, 107 characters is the longest that fits.
  if (path.size() >= sizeof addr.sun_path) return base::make_error("socket path too long");
  std::strcpy(addr.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::make_error(std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Copied before close(), which may change errno.
    const std::string text = std::strerror(errno);
    ::close(fd);
    return base::make_error(text);
  }
  return fd;
}

base::Result<std::string> PipewireFixture::dump() const {
  auto out = base::run_process({"pw-dump"}, options_for(env()));
  if (!out) return std::unexpected(out.error());
  if (!out->success()) return base::make_error("pw-dump failed: " + out->err);
  return out->out;
}

base::Result<std::unique_ptr<PipewireFixture>> PipewireFixture::start() {
  for (const char* tool : {"pipewire", "wireplumber", "pw-dump", "gst-launch-1.0"}) {
    if (!base::find_executable(tool)) {
      return base::make_error(std::string(tool) + " is not installed", base::ErrorKind::kNotFound);
    }
  }
  // From here on an early return destroys the fixture, and its destructor stops whatever was
  // already started.
  std::unique_ptr<PipewireFixture> f(new PipewireFixture());
  ::chmod(f->dir_.path().c_str(), 0700);
  auto bus = DbusSession::start(DbusSession::Activation::kNone);
  if (!bus) return std::unexpected(bus.error());
  f->bus_ = std::move(*bus);
  auto options = options_for(f->env());
  options.timeout.reset();
  auto pw = base::spawn_process({"pipewire"}, options);
  if (!pw) return std::unexpected(pw.error());
  f->pipewire_ = ChildProcess(*pw);
  // One deadline covers both daemons: if pipewire needs 4 seconds, wireplumber has about 6 left.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (true) {
    // A successful connection shows the daemon is listening, which the mere presence of a socket
    // file would not. The probe's descriptor is closed at once.
    if (auto fd = f->connect()) {
      ::close(*fd);
      break;
    }
    if (!f->pipewire_.running() || std::chrono::steady_clock::now() > deadline) {
      return base::make_error("pipewire did not start", base::ErrorKind::kIo);
    }
    std::this_thread::sleep_for(10ms);
  }
  // Started only now because it is a client of pipewire and needs the socket to answer.
  auto wp = base::spawn_process({"wireplumber"}, options);
  if (!wp) return std::unexpected(wp.error());
  f->wireplumber_ = ChildProcess(*wp);
  while (true) {
    if (auto text = f->dump(); text && text->find("\"WirePlumber\"") != std::string::npos) {
      // Give its policy a moment to load after it connected.
      std::this_thread::sleep_for(300ms);
      return f;
    }
    // A daemon that has exited ends the wait at once instead of using up the deadline.
    if (!f->wireplumber_.running() || std::chrono::steady_clock::now() > deadline) {
      return base::make_error("wireplumber did not connect", base::ErrorKind::kIo);
    }
    std::this_thread::sleep_for(50ms);
  }
}

PipewireFixture::~PipewireFixture() {
  // Stopped in reverse order of starting, so wireplumber does not lose its server first. The bus
  // and the folder go afterwards, as members.
  wireplumber_.stop();
  pipewire_.stop();
}

base::Result<std::unique_ptr<PipewireFixture::Producer>> PipewireFixture::start_producer(
    int width, int height, const std::string& format, const std::string& pattern) {
  auto options = options_for(env());
  options.timeout.reset();
  auto pid = base::spawn_process(
      {"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=" + pattern, "!",
       "video/x-raw,format=" + format + ",width=" + std::to_string(width) +
           ",height=" + std::to_string(height) + ",framerate=30/1",
       "!", "pipewiresink", "mode=provide"},
      options);
  if (!pid) return std::unexpected(pid.error());
  auto producer = std::make_unique<Producer>();
  producer->process = ChildProcess(*pid);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && producer->process.running()) {
    if (auto text = dump()) {
      // With exceptions turned off, broken JSON gives a value that is not an array, so the loop
      // simply polls again.
      const auto json = nlohmann::json::parse(*text, nullptr, false);
      std::optional<std::int64_t> client;
      if (json.is_array()) {
        // Two passes over the list: the first finds the client by the pid of the gst-launch
        // process, the second finds the node that client owns. Splitting them means the order of
        // objects in the dump does not matter. For a client with id 37, the node must carry
        // client.id 37.
        for (const auto& o : json) {
          const auto props =
              o.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
          // The pid may be listed as a number or as text, so both forms are compared.
          if (o.value("type", "").ends_with("Client") && props.contains("application.process.id") &&
              (props["application.process.id"] == *pid ||
               props["application.process.id"] == std::to_string(*pid))) {
            client = o.value("id", -1);
          }
        }
        for (const auto& o : json) {
          const auto props =
              o.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
          // The fallback -2 differs from the -1 used for a client without an id, so two missing
          // ids never match each other.
          if (client && o.value("type", "").ends_with("Node") &&
              props.value("client.id", -2) == *client &&
              props.value("media.class", "") == "Stream/Output/Video") {
            producer->node_id = o.value("id", 0u);
            return producer;
          }
        }
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return base::make_error("the producer's node did not appear", base::ErrorKind::kIo);
}

}  // namespace test_support
