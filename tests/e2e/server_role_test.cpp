// The per-user server ("--server") as a real process against the test ID server and relay: it
// registers its key, a controlling peer reaches it by ID through the relay and seals a session
// with it, it holds its IPC endpoint against a second server, ends on SIGINT, runs no mediator
// while the service is stopped and follows a new ID server set over the IPC. Each test runs in a
// network namespace with loopback only and a /tmp of its own, which every process it starts
// shares (the servers meet at their IPC endpoint there).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/config/config.h"
#include "src/common/custom_client.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_connection.h"
#include "src/ipc/ipc_requests.h"
#include "src/server/connection_entry.h"
#include "tests/support/temp_home.h"
#include "tests/support/xvfb.h"
#include "tools/test-rendezvous/test_peer.h"
#include "tools/test-rendezvous/test_rendezvous_process.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_rendezvous::TestRendezvousProcess;

// The program's test form: it relays through PELVANTOR_TEST_RELAY_SERVER (and takes the keys
// verifying signed configuration from the environment, which these tests leave unset).
const fs::path kProgram = PELVANTOR_TEST_PROGRAM_PATH;
// The program as shipped, which always relays through the build's relay.
const fs::path kShippedProgram = PELVANTOR_EXE_PATH;

// The tests' temporary folders (HOMEs, Xvfb's cookie) lie under the build folder, so the /tmp
// of the namespace can be empty.
const bool temp_folders_outside_tmp = [] {
  const char* build = std::getenv("PELVANTOR_BINARY_DIR");
  const fs::path dir = build != nullptr && *build != '\0'
                           ? fs::path(build) / "tests" / "e2e" / "tmp"
                           : fs::path("/var/tmp/pelvantor-e2e");
  fs::create_directories(dir);
  ::setenv("TMPDIR", dir.c_str(), 1);
  return true;
}();

// The folders right under the machine's /tmp that hold the programs or the temporary folders.
std::vector<fs::path> kept_under_tmp() {
  std::vector<fs::path> kept;
  for (const fs::path& p :
       {kProgram, kShippedProgram, fs::path(TestRendezvousProcess::executable()),
        fs::temp_directory_path()}) {
    auto it = p.begin();
    if (p.is_absolute() && ++it != p.end() && *it == "tmp" && ++it != p.end()) {
      const auto top = fs::path("/tmp") / *it;
      if (std::find(kept.begin(), kept.end(), top) == kept.end()) kept.push_back(top);
    }
  }
  return kept;
}

// Moves this process (and so everything it starts from now on) into a network namespace with
// loopback up and a down interface pair with fixed hardware addresses (the device ID is made
// from one), and into a mount namespace with an empty /tmp. Call before any thread starts.
std::string enter_test_namespaces() {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return "unshare failed";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mount private";
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "pv0", "address", "02:00:1a:2b:3c:4d", "type", "veth", "peer", "name",
         "pv1", "address", "02:00:1a:2b:3c:4e"}}) {
    auto done = base::run_process(argv);
    if (!done || !done->success()) return "ip " + argv[2] + " failed";
  }
  const int old_tmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (old_tmp < 0) return "open /tmp";
  if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return "mount /tmp";
  for (const fs::path& top : kept_under_tmp()) {
    ::mkdir(top.c_str(), 0755);
    const std::string source =
        "/proc/self/fd/" + std::to_string(old_tmp) + "/" + top.filename().string();
    if (::mount(source.c_str(), top.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      ::close(old_tmp);
      return "bind " + top.string();
    }
  }
  ::close(old_tmp);
  return {};
}

// One run of the program in the background, its output in a file; killed when dropped.
class Program {
 public:
  Program(const fs::path& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const fs::path& output) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (env.contains(name) || name.starts_with("QUORVANE_") || name == "DISPLAY" ||
          name == "WAYLAND_DISPLAY" || name == "XAUTHORITY" || name == "APPDIR") {
        continue;
      }
      env_text.push_back(entry);
    }
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() { kill(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit code (a signal as 128 + its number) once the process has ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }
  bool running() { return !wait_exit(0ms); }
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs one task of the test peer on a loop of its own.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

std::string read_text(const fs::path& path) {
  auto text = base::read_file(path);
  return text ? *text : std::string();
}

// The main channel's "internal-connection-error", asked with OnlineStatus as the main window
// does.
base::Result<std::string> connection_error_over_ipc() {
  return run([]() -> asio::awaitable<base::Result<std::string>> {
    auto connection = co_await libquorvane::ipc::ipc_connect(1000, "");
    if (!connection) co_return std::unexpected(connection.error());
    namespace data = libquorvane::ipc::data;
    if (auto sent = co_await libquorvane::ipc::ipc_send(
            *connection, libquorvane::ipc::Data{data::OnlineStatus{}});
        !sent) {
      co_return std::unexpected(sent.error());
    }
    for (int i = 0; i < 4; ++i) {
      auto value = co_await libquorvane::ipc::next_timeout(*connection, 2000);
      if (!value) co_return std::unexpected(value.error());
      if (!*value) continue;
      if (auto item = (*value)->get<data::Config>();
          item && item->value.first == "internal-connection-error") {
        co_return item->value.second.value_or("");
      }
    }
    co_return base::make_error("no internal-connection-error");
  }());
}

class ServerRoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the test namespaces need root";
    const std::string failed = enter_test_namespaces();
    ASSERT_EQ(failed, "");
    // Processes the servers leave behind (the tray each one starts) become this process's
    // children, which TearDown ends.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The program's name, which names its IPC folder under /tmp.
    vqz_common::config::set_app_name(libquorvane::common::kAppName);
    home_ = std::make_unique<test_support::TempHome>();
    output_ = home_->root() / "server-output.txt";
  }

  void TearDown() override {
    servers_.clear();
    display_.reset();
    end_leftover_children();
    home_.reset();
  }

  // Every child of this process that is the program (or its zombie) is killed and reaped.
  static void end_leftover_children() {
    for (int round = 0; round < 50; ++round) {
      bool found = false;
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_text(entry.path() / "stat");
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent != ::getpid() || !comm.starts_with("pelvantor")) continue;
        found = true;
        const pid_t pid = std::stoi(name);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
      }
      if (!found) return;
    }
  }

  // The options of the server's second configuration file, written before it starts.
  void write_options(const std::map<std::string, std::string>& options) {
    std::string text = "[options]\n";
    for (const auto& [key, value] : options) text += key + " = '" + value + "'\n";
    const fs::path dir = home_->config_dir() / "quorvaneinternal";
    fs::create_directories(dir);
    ASSERT_TRUE(base::write_file_atomic(dir / "QuorvaneInternal2.toml", text));
  }

  // The options that point the server at `rendezvous` (ID server and its key; the relay
  // through the test form's variable).
  void use_rendezvous(TestRendezvousProcess& rendezvous,
                      std::map<std::string, std::string> more = {}) {
    more["custom-rendezvous-server"] = rendezvous.address("rendezvous");
    more["key"] = rendezvous.key();
    write_options(more);
    relay_ = rendezvous.address("relay");
  }

  Program& start_server(const fs::path& program = kProgram) {
    auto env = home_->env();
    env["TMPDIR"] = "/tmp";
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    if (!relay_.empty()) env["PELVANTOR_TEST_RELAY_SERVER"] = relay_;
    if (display_) env.merge(display_->env());
    servers_.push_back(
        std::make_unique<Program>(program, std::vector<std::string>{"--server"}, env, output_));
    return *servers_.back();
  }

  // Every log file of the HOME, concatenated.
  std::string logs() const {
    std::string text;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(home_->home(), ec)) {
      if (e.is_regular_file() && e.path().extension() == ".log") text += read_text(e.path());
    }
    return text;
  }

  // Waits until the logs hold `part` (`count` times).
  bool wait_log(const std::string& part, std::chrono::milliseconds limit = 10s,
                std::size_t count = 1) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string text = logs();
      std::size_t seen = 0;
      for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++seen;
      }
      if (seen >= count) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  // The ID of the host once `rendezvous` confirmed its key, "" when it did not in time.
  static std::string wait_registered(TestRendezvousProcess& rendezvous,
                                     std::chrono::milliseconds limit = 15s) {
    auto event = rendezvous.wait_event("register-pk ", limit);
    if (!event) return {};
    // "register-pk <id> result=OK pk=32 uuid=..."
    const std::string rest = event->substr(std::string("register-pk ").size());
    const std::string id = rest.substr(0, rest.find(' '));
    if (rest.find(" result=OK pk=32 ") == std::string::npos) return {};
    return id;
  }

  // Waits for the main IPC endpoint of `server` to exist (false at once when it ended).
  static bool wait_ipc_endpoint(Program& server, std::chrono::milliseconds limit = 10s) {
    const fs::path path = vqz_common::config::ipc_path("");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && server.running()) {
      std::error_code ec;
      if (fs::is_socket(path, ec)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string diagnostics() const {
    return "output:\n" + read_text(output_) + "\nlogs:\n" + logs();
  }

  std::unique_ptr<test_support::TempHome> home_;
  fs::path output_;
  std::string relay_;
  // The X display the servers run on, when a test starts one.
  std::unique_ptr<test_support::Xvfb> display_;
  std::vector<std::unique_ptr<Program>> servers_;
};

// The server registers its key; the peer asks for it by ID, is relayed to it, finds the
// identity the ID server vouched for signed by the host, agrees a session key with either
// version of the key exchange, and gets a sealed answer to its first sealed message.
TEST_F(ServerRoleTest, RegistersAndServesARelayedPeerWithBothKeyExchangeVersions) {
  auto rendezvous = TestRendezvousProcess::start({"--max-seconds=60"});
  ASSERT_TRUE(rendezvous) << rendezvous.error().message();
  use_rendezvous(*rendezvous);
  auto display = test_support::Xvfb::start();
  ASSERT_TRUE(display) << display.error().message();
  display_ = std::move(*display);
  Program& server = start_server();
  ASSERT_TRUE(server.started());
  const std::string id = wait_registered(*rendezvous);
  ASSERT_FALSE(id.empty()) << diagnostics();
  EXPECT_TRUE(wait_log("DISPLAY=" + display_->display() + ",")) << diagnostics();

  for (std::optional<std::uint32_t> version : {std::optional<std::uint32_t>(), std::optional(0u)}) {
    SCOPED_TRACE(version ? "version 0 by choice" : "version 1 by the offer");
    test_rendezvous::PeerSettings settings;
    settings.rendezvous = rendezvous->address("rendezvous");
    settings.server_key = rendezvous->key();
    settings.kx_version = version;
    test_rendezvous::TestPeer peer(settings);
    struct Outcome {
      base::Result<test_rendezvous::Handshake> handshake = base::make_error("not run");
      base::Result<vqz::Message> answer = base::make_error("not run");
    };
    auto out = run([](test_rendezvous::TestPeer& peer, std::string id) -> asio::awaitable<Outcome> {
      Outcome o;
      auto connection = co_await peer.connect(id);
      if (!connection) {
        o.handshake = std::unexpected(connection.error());
        co_return o;
      }
      o.handshake = connection->handshake;
      vqz::Message ping;
      ping.mut_test_delay().time = 77;
      if (auto sent = co_await test_rendezvous::send_message(connection->stream, ping); !sent) {
        o.answer = std::unexpected(sent.error());
        co_return o;
      }
      o.answer = co_await test_rendezvous::receive_message(connection->stream, 5000);
      co_return o;
    }(peer, id));
    ASSERT_TRUE(out.handshake) << out.handshake.error().message() << "\n" << diagnostics();
    EXPECT_TRUE(out.handshake->encrypted);
    EXPECT_EQ(out.handshake->fallback, "");
    EXPECT_EQ(out.handshake->kx_version, version.value_or(1));
    EXPECT_TRUE(out.handshake->vouched_key.has_value());
    ASSERT_TRUE(out.answer) << out.answer.error().message() << "\n" << diagnostics();
    ASSERT_TRUE(out.answer->has_login_response());
    EXPECT_EQ(out.answer->login_response().error(), libquorvane::server::kConnectionMissingError);
  }
  EXPECT_TRUE(server.running());
}

// A second server finds the endpoint held, says so, asks the holder to close and ends with
// status 255 (-1); the first ends on that request.
TEST_F(ServerRoleTest, SecondServerExitsAndClosesTheFirst) {
  write_options({{"stop-service", "Y"}});
  Program& first = start_server();
  ASSERT_TRUE(wait_ipc_endpoint(first)) << diagnostics();
  Program& second = start_server();
  EXPECT_EQ(second.wait_exit(15s), 255) << diagnostics();
  EXPECT_TRUE(wait_log("ipc is occupied by another process, try kill it")) << diagnostics();
  EXPECT_TRUE(wait_log("Receive close message")) << diagnostics();
  EXPECT_EQ(first.wait_exit(10s), 255) << diagnostics();
}

TEST_F(ServerRoleTest, InterruptEndsTheServerWithStatusZero) {
  write_options({{"stop-service", "Y"}});
  Program& server = start_server();
  ASSERT_TRUE(wait_ipc_endpoint(server)) << diagnostics();
  server.signal(SIGINT);
  EXPECT_EQ(server.wait_exit(10s), 0) << diagnostics();
}

// With the service stopped the ID server never hears from the host, while the server runs.
TEST_F(ServerRoleTest, StoppedServiceRunsNoMediator) {
  auto rendezvous = TestRendezvousProcess::start({"--max-seconds=60"});
  ASSERT_TRUE(rendezvous) << rendezvous.error().message();
  use_rendezvous(*rendezvous, {{"stop-service", "Y"}});
  Program& server = start_server();
  ASSERT_TRUE(wait_ipc_endpoint(server)) << diagnostics();
  EXPECT_EQ(rendezvous->wait_event("register-", 4s), std::nullopt);
  EXPECT_TRUE(server.running()) << diagnostics();
}

// A new ID server set over the IPC restarts the mediator ("server restart"), which registers
// with the new one.
TEST_F(ServerRoleTest, NewRendezvousServerOverIpcRestartsTheMediator) {
  // Both ID servers sign with one key, so the "key" option holds for both.
  const std::string seed = "--key-seed=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  auto first = TestRendezvousProcess::start({"--max-seconds=60", seed});
  ASSERT_TRUE(first) << first.error().message();
  auto second = TestRendezvousProcess::start({"--max-seconds=60", seed});
  ASSERT_TRUE(second) << second.error().message();
  use_rendezvous(*first);
  Program& server = start_server();
  const std::string id = wait_registered(*first);
  ASSERT_FALSE(id.empty()) << diagnostics();
  ASSERT_TRUE(wait_ipc_endpoint(server)) << diagnostics();
  auto set = libquorvane::ipc::set_server_option_blocking("custom-rendezvous-server",
                                                          second->address("rendezvous"));
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_TRUE(wait_log("server restart")) << diagnostics();
  EXPECT_EQ(wait_registered(*second), id) << diagnostics();
}

// The seconds since midnight of a log line's time stamp ("[2026-12-31 16:35:06.492048 ...").
std::optional<double> line_seconds(const std::string& line) {
  if (line.size() < 28 || line[0] != '[') return std::nullopt;
  try {
    return std::stoi(line.substr(12, 2)) * 3600.0 + std::stoi(line.substr(15, 2)) * 60.0 +
           std::stod(line.substr(18, 9));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An ID server that cannot be reached ends each cycle with one error line, and the next cycle
// waits out the cycle's minimum (18 s); the main channel reports the cause with the built-in
// ID server's address.
TEST_F(ServerRoleTest, UnreachableIdServerGivesOneErrorLinePerCycle) {
  // A loopback port nobody listens on: bound, then closed.
  auto rendezvous = TestRendezvousProcess::start({"--max-seconds=5"});
  ASSERT_TRUE(rendezvous) << rendezvous.error().message();
  use_rendezvous(*rendezvous);
  rendezvous->stop();
  Program& server = start_server();
  const std::string kLine = "rendezvous mediator error: ";
  ASSERT_TRUE(wait_log(kLine, 40s, 2)) << diagnostics();
  std::vector<double> times;
  std::string cause;
  std::istringstream lines(logs());
  for (std::string line; std::getline(lines, line);) {
    if (auto at = line.find(kLine); at != std::string::npos) {
      if (auto t = line_seconds(line)) times.push_back(*t);
      if (cause.empty()) cause = line.substr(at + kLine.size());
    }
  }
  ASSERT_GE(times.size(), 2u);
  EXPECT_GE(times[1] - times[0], 15.0) << diagnostics();

  const auto status = connection_error_over_ipc();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->starts_with("Der Kennungsserver ")) << *status;
  EXPECT_NE(status->find(":21116 ist nicht verbunden. Ursache: "), std::string::npos) << *status;
  EXPECT_FALSE(cause.empty());
  EXPECT_TRUE(status->ends_with(cause)) << *status << " / " << cause;
  EXPECT_TRUE(server.running());
}

// The shipped program relays only through the build's relay, whatever PELVANTOR_TEST_RELAY_SERVER
// says: the peer is never joined with it, and the main channel reports the relay's failure with
// the build's relay address once the ID server's registration is fine.
TEST_F(ServerRoleTest, ShippedProgramRelaysOnlyThroughTheBuildsRelay) {
  auto rendezvous = TestRendezvousProcess::start({"--max-seconds=60"});
  ASSERT_TRUE(rendezvous) << rendezvous.error().message();
  use_rendezvous(*rendezvous);
  Program& server = start_server(kShippedProgram);
  const std::string id = wait_registered(*rendezvous);
  ASSERT_FALSE(id.empty()) << diagnostics();
  test_rendezvous::PeerSettings settings;
  settings.rendezvous = rendezvous->address("rendezvous");
  settings.server_key = rendezvous->key();
  settings.timeout_ms = 3000;
  test_rendezvous::TestPeer peer(settings);
  auto connection = run(peer.connect(id));
  EXPECT_FALSE(connection);
  EXPECT_TRUE(wait_log("Failed to create relay connection")) << diagnostics();
  EXPECT_EQ(rendezvous->count_events("relay-paired"), 0u);
  const auto status = connection_error_over_ipc();
  ASSERT_TRUE(status) << status.error().message();
  const std::string prefix = "Die Verbindung über den Relay-Server " +
                             std::string(PELVANTOR_BUILD_RELAY) + " ist fehlgeschlagen. Ursache: ";
  EXPECT_TRUE(status->starts_with(prefix)) << *status;
  EXPECT_GT(status->size(), prefix.size()) << *status;
  EXPECT_TRUE(server.running());
}

// Sends LAN discovery pings to 127.0.0.1:21119 until a pong comes (or `limit` passes).
std::optional<vqz::RendezvousMessage> ping_lan_discovery(std::chrono::milliseconds limit) {
  vqz::RendezvousMessage ping;
  ping.mut_peer_discovery().cmd = "ping";
  auto bytes = base::proto::rendezvous_message_write_to_bytes(ping);
  if (!bytes) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(21119);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<vqz::RendezvousMessage> answer;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!answer && std::chrono::steady_clock::now() < deadline) {
    (void)::sendto(fd, bytes->data(), bytes->size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 300) == 1) {
      std::vector<std::uint8_t> datagram(65536);
      const ssize_t n = ::recv(fd, datagram.data(), datagram.size(), 0);
      if (n > 0) {
        datagram.resize(static_cast<std::size_t>(n));
        if (auto msg = base::proto::rendezvous_message_parse(datagram)) answer = std::move(*msg);
      }
    }
  }
  ::close(fd);
  return answer;
}

// Run from an installed location (the build folder bound under /usr in the test's mounts), the
// server answers LAN discovery on UDP 21119 with a pong that names it; elsewhere it does not.
TEST_F(ServerRoleTest, InstalledServerAnswersLanDiscovery) {
  const fs::path installed_dir = "/usr/local/games";
  if (!fs::is_directory(installed_dir)) GTEST_SKIP() << "no " << installed_dir;
  write_options({{"stop-service", "Y"}, {"enable-lan-discovery", "Y"}});
  {
    Program& elsewhere = start_server();
    ASSERT_TRUE(wait_ipc_endpoint(elsewhere)) << diagnostics();
    EXPECT_EQ(ping_lan_discovery(2s), std::nullopt);
    elsewhere.signal(SIGINT);
    ASSERT_EQ(elsewhere.wait_exit(10s), 0) << diagnostics();
  }
  ASSERT_EQ(
      ::mount(kProgram.parent_path().c_str(), installed_dir.c_str(), nullptr, MS_BIND, nullptr), 0);
  Program& installed = start_server(installed_dir / kProgram.filename());
  ASSERT_TRUE(wait_ipc_endpoint(installed)) << diagnostics();
  const auto pong = ping_lan_discovery(10s);
  ASSERT_TRUE(pong) << diagnostics();
  ASSERT_TRUE(pong->has_peer_discovery());
  EXPECT_EQ(pong->peer_discovery().cmd, "pong");
  EXPECT_FALSE(pong->peer_discovery().id.empty());
  EXPECT_EQ(pong->peer_discovery().platform, "Linux");
}

}  // namespace
