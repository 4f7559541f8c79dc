#include "tests/support/fake_cm.h"

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "libs/base/hex_text.h"
#include "libs/base/process.h"
#include "libs/vqz_common/config/app_name.h"
#include "src/ipc/data/data.h"
#include "src/ipc/ipc_server.h"
#include "src/ipc/ipc_value_transfer.h"

namespace test_support {
namespace {

namespace asio = boost::asio;
namespace ipc = libquorvane::ipc;

struct Args {
  std::string app;
  std::string record;
  std::vector<std::string> steps;
  std::optional<std::string> socket_path;
  std::optional<std::uint32_t> uid;
  long delay_ms = 0;
};

Args parse_args(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument("missing value of " + arg);
      return argv[++i];
    };
    if (arg == "--app") {
      args.app = value();
    } else if (arg == "--record") {
      args.record = value();
    } else if (arg == "--step") {
      args.steps.push_back(value());
    } else if (arg == "--socket") {
      args.socket_path = value();
    } else if (arg == "--uid") {
      args.uid = static_cast<std::uint32_t>(std::stoul(value()));
    } else if (arg == "--delay-ms") {
      args.delay_ms = std::stol(value());
    }
    // Anything else ("--cm" from whoever started us) is ignored.
  }
  if (args.app.empty() || args.record.empty()) throw std::invalid_argument("--app and --record");
  return args;
}

std::vector<std::uint8_t> parse_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

class Recorder {
 public:
  explicit Recorder(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666)) {
    if (fd_ < 0) throw std::runtime_error("cannot open the record file");
    ::fchmod(fd_, 0666);
  }
  void line(const std::string& text) {
    const std::string out = text + "\n";
    (void)!::write(fd_, out.data(), out.size());
  }

 private:
  int fd_;
};

struct Session {
  ipc::IpcConnection connection;
  std::size_t received = 0;
  bool ended = false;
};

asio::awaitable<void> sleep_ms(long ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> record_frames(std::shared_ptr<Session> session, Recorder& recorder) {
  bool raw_next = false;
  for (;;) {
    auto frame = co_await session->connection.frames().next();
    if (!frame || !*frame) break;
    const auto& bytes = **frame;
    const std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    if (raw_next) {
      recorder.line("raw " + fake_cm_hex(copy));
      raw_next = false;
    } else if (auto value = ipc::decode_frame(copy)) {
      recorder.line("value " + std::string(copy.begin(), copy.end()));
      raw_next = ipc::announces_raw_frame(*value);
    } else {
      recorder.line("bad " + fake_cm_hex(copy));
    }
    ++session->received;
  }
  session->ended = true;
  recorder.line("closed");
}

asio::awaitable<void> play(std::shared_ptr<Session> session,
                           const std::vector<std::string>& steps) {
  auto& frames = session->connection.frames();
  for (const std::string& step : steps) {
    const auto space = step.find(' ');
    const std::string verb = step.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : step.substr(space + 1);
    if (verb == "send") {
      co_await frames.send(
          std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()));
    } else if (verb == "raw") {
      co_await ipc::send_raw_frame(frames, parse_hex(rest));
    } else if (verb == "fill") {
      std::istringstream in(rest);
      std::size_t n = 0;
      std::string byte;
      in >> n >> byte;
      std::vector<std::uint8_t> bytes(n, parse_hex(byte).at(0));
      co_await ipc::send_raw_frame(frames, bytes);
    } else if (verb == "wait") {
      const std::size_t n = std::stoul(rest);
      for (int i = 0; i < 1000 && session->received < n && !session->ended; ++i) {
        co_await sleep_ms(10);
      }
    } else if (verb == "sleep") {
      co_await sleep_ms(std::stol(rest));
    } else if (verb == "close") {
      session->connection.close();
      co_return;
    } else if (verb == "exit") {
      ::_exit(0);
    }
  }
}

asio::awaitable<int> serve(const Args& args, Recorder& recorder) {
  const auto executor = co_await asio::this_coro::executor;
  std::optional<ipc::IpcListener> listener;
  if (args.socket_path) {
    ::unlink(args.socket_path->c_str());
    asio::local::stream_protocol::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(asio::local::stream_protocol(), ec);
    if (!ec) acceptor.bind(asio::local::stream_protocol::endpoint(*args.socket_path), ec);
    if (!ec) acceptor.listen(64, ec);
    if (ec) {
      recorder.line("error " + ec.message());
      co_return 2;
    }
    listener.emplace(ipc::IpcListener{std::move(acceptor), "_cm", *args.socket_path});
  } else {
    auto started = co_await ipc::ipc_server_start("_cm");
    if (!started) {
      recorder.line("error " + started.error().message());
      co_return 2;
    }
    listener.emplace(std::move(*started));
  }
  recorder.line("ready");
  for (;;) {
    auto socket = co_await ipc::ipc_listener_accept(*listener);
    if (!socket) co_return 2;
    recorder.line("accepted");
    auto session = std::make_shared<Session>();
    session->connection = ipc::IpcConnection(std::move(*socket));
    asio::co_spawn(executor, record_frames(session, recorder), asio::detached);
    asio::co_spawn(executor, play(session, args.steps), asio::detached);
  }
}

}  // namespace

std::string fake_cm_hex(const std::vector<std::uint8_t>& bytes) { return base::hex_text(bytes); }

std::vector<std::string> fake_cm_arguments(const FakeCmOptions& options) {
  std::vector<std::string> args{"--app", options.app_name, "--record", options.record.string()};
  for (const auto& step : options.script) {
    args.push_back("--step");
    args.push_back(step);
  }
  if (options.socket_path) {
    args.push_back("--socket");
    args.push_back(*options.socket_path);
  }
  if (options.uid) {
    args.push_back("--uid");
    args.push_back(std::to_string(*options.uid));
  }
  if (options.start_delay.count() > 0) {
    args.push_back("--delay-ms");
    args.push_back(std::to_string(options.start_delay.count()));
  }
  return args;
}

int fake_cm_main(int argc, char** argv) {
  try {
    const Args args = parse_args(argc, argv);
    Recorder recorder(args.record);
    if (args.uid) {
      const gid_t gid = static_cast<gid_t>(*args.uid);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
          ::setresuid(*args.uid, *args.uid, *args.uid) != 0) {
        recorder.line("error cannot change the user");
        return 2;
      }
    }
    if (args.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(args.delay_ms));
    vqz_common::config::set_app_name(args.app);
    asio::io_context context;
    int code = 0;
    asio::co_spawn(
        context, [&]() -> asio::awaitable<void> { code = co_await serve(args, recorder); },
        asio::detached);
    context.run();
    return code;
  } catch (const std::exception& error) {
    return 3;
  }
}

std::vector<std::string> read_fake_cm_record(const std::filesystem::path& record) {
  std::ifstream in(record, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::filesystem::path FakeCm::program() {
  const char* dir = std::getenv("PELVANTOR_BINARY_DIR");
  if (!dir) throw std::runtime_error("PELVANTOR_BINARY_DIR is not set");
  return std::filesystem::path(dir) / "tests" / "support" / "fake-cm";
}

FakeCm::FakeCm(FakeCmOptions options) : options_(std::move(options)) {
  std::vector<std::string> argv{program().string()};
  auto args = fake_cm_arguments(options_);
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = base::spawn_process(argv);
  if (!pid) throw std::runtime_error("cannot start fake-cm: " + pid.error().message());
  process_ = ChildProcess(*pid);
}

bool FakeCm::wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                      std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done(records())) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool FakeCm::wait_ready(std::chrono::milliseconds limit) const {
  return wait_for(
      [](const auto& lines) {
        for (const auto& line : lines) {
          if (line == "ready") return true;
        }
        return false;
      },
      limit);
}

bool FakeCm::wait_frames(std::size_t n, std::chrono::milliseconds limit) const {
  return wait_for([&](const auto&) { return frames().size() >= n; }, limit);
}

std::vector<std::string> FakeCm::records() const { return read_fake_cm_record(options_.record); }

std::vector<std::string> FakeCm::frames() const {
  std::vector<std::string> out;
  for (auto& line : records()) {
    if (line.starts_with("value ") || line.starts_with("raw ") || line.starts_with("bad ")) {
      out.push_back(std::move(line));
    }
  }
  return out;
}

}  // namespace test_support
