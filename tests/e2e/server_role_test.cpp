// The per-user server ("--server") as a real process against the test ID server and relay: it
// registers its key, a controlling peer reaches it by ID through the relay and seals a session
// with it, it holds its IPC endpoint against a second server, ends on SIGINT, runs no mediator
// while the service is stopped and follows a new ID server set over the IPC. Each test runs in a
// network namespace with loopback only and a /tmp of its own, which every process it starts
// shares (the servers meet at their IPC endpoint there); see server_e2e_fixture.h.
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "libs/base/proto/message_codec.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_connection.h"
#include "src/ipc/ipc_requests.h"
#include "src/server/connection_entry.h"
#include "tests/e2e/server_e2e_fixture.h"
#include "tests/support/fake_commands.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait_until.h"
#include "tools/test-rendezvous/test_peer.h"
#include "tools/test-rendezvous/test_rendezvous_process.h"

namespace {

using namespace server_e2e;
using test_rendezvous::TestRendezvousProcess;

// One of the main channel's answers to OnlineStatus ("internal-host-status",
// "internal-connection-error", "internal-session-count"), asked as the main window does.
base::Result<std::string> online_status_item_over_ipc(std::string key) {
  return run([](std::string key) -> asio::awaitable<base::Result<std::string>> {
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
      if (auto item = (*value)->get<data::Config>(); item && item->value.first == key) {
        co_return item->value.second.value_or("");
      }
    }
    co_return base::make_error("no " + key);
  }(std::move(key)));
}

base::Result<std::string> connection_error_over_ipc() {
  return online_status_item_over_ipc("internal-connection-error");
}

class ServerRoleTest : public ServerProcessTest {
 protected:
  std::vector<fs::path> programs() const override {
    return {kProgram, kShippedProgram, fs::path(TestRendezvousProcess::executable())};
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
    auto env = server_env();
    if (!relay_.empty()) env["PELVANTOR_TEST_RELAY_SERVER"] = relay_;
    return start_program(program, {"--server"}, env);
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

  std::string relay_;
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
      // The connection greets with its Hash; a login request that names no ID of this device
      // is refused with "Offline".
      auto hash = co_await test_rendezvous::receive_message(connection->stream, 5000);
      if (!hash || !hash->has_hash()) {
        o.answer = hash ? base::make_error("the first message is not a Hash") : hash;
        co_return o;
      }
      vqz::Message login;
      login.mut_login_request().my_id = "123456789";
      if (auto sent = co_await test_rendezvous::send_message(connection->stream, login); !sent) {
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
    EXPECT_EQ(out.answer->login_response().error(), "Offline");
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

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Another local user made the server's IPC folder first. The server still refuses it, says once
// whose folder it is and what to do, and neither blames a process holding the endpoint nor asks
// one to close: there is none.
TEST_F(ServerRoleTest, AFolderPlantedByAnotherUserEndsTheServerWithOneClearError) {
  write_options({{"stop-service", "Y"}});
  const fs::path dir = vqz_common::config::ipc_dir(::geteuid(), "");
  ASSERT_TRUE(fs::create_directory(dir));
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  Program& server = start_server();
  EXPECT_EQ(server.wait_exit(20s), 255) << diagnostics();
  const std::string log = logs();
  const std::string said = fmt::format(
      "Failed to start ipc: unsafe ipc parent owner, postfix=, expected uid {}, got 65534: {}; "
      "the folder belongs to user nobody (uid 65534), not to this user, so the program will not "
      "use it: remove it (as root or as its owner, rm -r {}) and start the program again",
      ::geteuid(), dir.string(), dir.string());
  EXPECT_EQ(occurrences(log, said), 1u) << diagnostics();
  EXPECT_EQ(occurrences(log, "unsafe ipc parent owner"), 1u) << diagnostics();
  EXPECT_EQ(occurrences(log, "ipc is occupied"), 0u) << diagnostics();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_TRUE(fs::is_empty(dir));
}

// The tray the server starts ends at once here (the server has no display to show it on); the
// server reaps it instead of keeping a zombie child for the whole of its life.
TEST_F(ServerRoleTest, TheTrayItStartsIsReapedWhenItEnds) {
  write_options({{"stop-service", "Y"}});
  Program& server = start_server();
  ASSERT_TRUE(wait_ipc_endpoint(server)) << diagnostics();
  // The tray is started before the IPC endpoint, and ends at once: without a display, or
  // silently where another test's server runs a tray of the same user beside it. Either way it
  // is gone once the server reaps it; an unreaped child stays a zombie from then on.
  std::vector<ProcessEntry> children;
  test_support::wait_until(
      [&] {
        children = children_of(server.pid());
        return children.empty();
      },
      30s, 50ms);
  std::string left;
  for (const ProcessEntry& child : children)
    left += fmt::format(" {}({}) {}", child.comm, child.pid, child.state);
  EXPECT_TRUE(children.empty()) << "children of the server:" << left;
  EXPECT_TRUE(server.running()) << diagnostics();
}

// What a test leaves behind is found however deep it lies, even once its parent is gone (the
// orphans stay below the test process), named by its command line, and ended.
TEST_F(ServerRoleTest, TheFixtureEndsAndNamesEveryProcessLeftBelowTheTest) {
  bus_.reset();  // the only other process below the test
  Program shell("/bin/sh", {"-c", "sleep 300 & sleep 301 & wait"}, {}, output_);
  ASSERT_TRUE(shell.started());
  const auto sleepers = [] {
    std::size_t n = 0;
    for (const ProcessEntry& p : descendants_of(::getpid())) n += p.comm == "sleep";
    return n;
  };
  test_support::wait_until([&] { return sleepers() >= 2; }, 30s, 20ms);
  ASSERT_EQ(sleepers(), 2u);
  shell.kill();
  const std::string left = end_descendants();
  EXPECT_NE(left.find(": sleep 300"), std::string::npos) << left;
  EXPECT_NE(left.find(": sleep 301"), std::string::npos) << left;
  EXPECT_TRUE(descendants_of(::getpid()).empty());
}

// The logs name peers, their addresses and IDs, the configuration holds the device's keys:
// under any umask every file the server writes in its HOME is 0600 and every folder it makes
// there is 0700 (the test makes its own folders 0700, so any other mode is the server's).
TEST_F(ServerRoleTest, ItsFilesAndFoldersAreOwnerOnlyUnderAnyUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(fmt::format("umask {:03o}", mask));
    for (const auto& entry : fs::directory_iterator(home_->home())) fs::remove_all(entry.path());
    write_options({{"stop-service", "Y"}});
    for (const auto& entry : fs::recursive_directory_iterator(home_->home()))
      if (entry.is_directory()) ::chmod(entry.path().c_str(), 0700);
    {
      test_support::ScopedUmask umask(mask);
      Program& server = start_server();
      ASSERT_TRUE(wait_ipc_endpoint(server)) << diagnostics();
      ASSERT_TRUE(wait_log("Started ipc server at path")) << diagnostics();
      server.signal(SIGINT);
      ASSERT_EQ(server.wait_exit(10s), 0) << diagnostics();
    }
    std::size_t logs_seen = 0;
    for (const auto& entry : fs::recursive_directory_iterator(home_->home())) {
      struct stat st {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
      if (entry.path().extension() == ".log") ++logs_seen;
      const mode_t expected = S_ISDIR(st.st_mode) ? 0700 : 0600;
      EXPECT_EQ(st.st_mode & 07777, expected) << entry.path();
    }
    EXPECT_GE(logs_seen, 1u);
  }
}

// The real server answers the main window's status questions: its host status, asking the
// stand-in systemctl whether the managed service's unit is active, and no session yet.
TEST_F(ServerRoleTest, AnswersTheHostStatusOverIpc) {
  test_support::FakeCommands fakes;
  fakes.add("systemctl",
            test_support::FakeBehaviour::runs(
                R"([ "$1 $2 $3" = "is-active --quiet pelvantor.service" ] && exit 0; exit 1)"));
  auto env = server_env();
  env["PATH"] = fakes.bin_dir().string() + ":" + env["PATH"];
  Program& server = start_program(kProgram, {"--server"}, env);
  ASSERT_TRUE(wait_ipc_endpoint(server)) << diagnostics();

  const std::string privilege = ::geteuid() == 0 ? "system" : "user";
  const auto status = online_status_item_over_ipc("internal-host-status");
  ASSERT_TRUE(status) << status.error().message() << "\n" << diagnostics();
  EXPECT_EQ(*status, R"({"password":false,"privilege":")" + privilege +
                         R"(","service":true,"version":"1.12.2"})");
  const auto calls = fakes.calls("systemctl");
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      std::vector<std::string>{"is-active", "--quiet", "pelvantor.service"}),
            calls.end());
  const auto count = online_status_item_over_ipc("internal-session-count");
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, "0");
}

TEST_F(ServerRoleTest, InterruptEndsTheServerWithStatusZero) {
  write_options({{"stop-service", "Y"}});
  Program& server = start_server();
  ASSERT_TRUE(wait_ipc_endpoint(server)) << diagnostics();
  server.signal(SIGINT);
  EXPECT_EQ(server.wait_exit(10s), 0) << diagnostics();
}

// A segmentation fault is logged with the crashing thread's stack and still ends the server as
// a fault (no option is switched off for a stack that blames nothing).
TEST_F(ServerRoleTest, ASegmentationFaultLogsTheStackAndStaysAFault) {
  // No core file from the fault the test asks for.
  const rlimit no_core{0, 0};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
  write_options({{"stop-service", "Y"}});
  Program& server = start_server();
  ASSERT_TRUE(wait_ipc_endpoint(server)) << diagnostics();
  server.signal(SIGSEGV);
  EXPECT_EQ(server.wait_exit(20s), 128 + SIGSEGV) << diagnostics();
  EXPECT_TRUE(wait_log("Got signal 11 and exit. stack:")) << diagnostics();
  EXPECT_EQ(diagnostics().find("enable-hwcodec"), std::string::npos);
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
// waits out what is left of the cycle's minimum (18 s less the failed cycle's time, in whole
// seconds: 17 s here), no less and not much more; the main channel reports the cause with the
// built-in ID server's address.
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
  // Both lines follow a refused connect on loopback at once; the bound above leaves a loaded
  // machine a few seconds, and a cycle that waits more than its minimum fails it.
  EXPECT_GE(times[1] - times[0], 15.0) << diagnostics();
  EXPECT_LE(times[1] - times[0], 24.0) << diagnostics();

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
