// A terminal session end to end through the per-user server ("--server") as a real process run
// as an account that is not root, beside a stand-in connection manager, reached through the
// test ID server's relay: the peer opens a shell of that account on a pseudo-terminal, types
// into it and reads its output, sees its exit code after its last output, and the shell is gone
// (reaped) once the non-persistent service is removed at the end of the connection.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "tests/e2e/headless_session.h"
#include "tests/e2e/peer_exchange.h"
#include "tests/e2e/server_e2e_fixture.h"
#include "tests/e2e/server_option.h"
#include "tests/e2e/terminal_output.h"
#include "tools/test-rendezvous/test_peer.h"

namespace {

using namespace server_e2e;
using peer_exchange::receive_until;
using peer_exchange::send;
using terminal_output::payload;
using vqz_common::transport::FramedStream;

using headless_e2e::kPassword;

vqz::Message terminal(std::function<void(vqz::TerminalAction&)> fill) {
  vqz::Message m;
  fill(m.mut_terminal_action());
  return m;
}

struct Outcome {
  std::optional<vqz::LoginResponse> login;
  std::optional<vqz::TerminalOpened> opened;
  std::string output;
  std::optional<vqz::TerminalClosed> closed;
  std::string uid_line;
};

std::string status_line(std::uint32_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

// The terminal login of a peer on the service `service_id`: the server's answer, none when
// the stream ended first.
asio::awaitable<std::optional<vqz::LoginResponse>> terminal_login(FramedStream& stream,
                                                                  const std::string& id,
                                                                  std::string service_id,
                                                                  std::uint64_t session_id) {
  auto hash = co_await receive_until(stream, [](const auto& m) { return m.has_hash(); });
  if (!hash) co_return std::nullopt;
  vqz::Terminal terminal_kind;
  terminal_kind.service_id = std::move(service_id);
  const auto login = test_rendezvous::login_message({.id = id,
                                                     .session_id = session_id,
                                                     .password = std::string(kPassword),
                                                     .session = terminal_kind},
                                                    hash->hash());
  if (!co_await send(stream, login)) co_return std::nullopt;
  auto answer =
      co_await receive_until(stream, [](const auto& m) { return m.has_login_response(); });
  if (!answer) co_return std::nullopt;
  co_return answer->login_response();
}

asio::awaitable<Outcome> terminal_session(FramedStream& stream, std::string id) {
  Outcome o;
  o.login = co_await terminal_login(stream, id, "ts-e2e", 4712);
  if (!o.login || !o.login->has_peer_info()) co_return o;

  co_await send(stream, terminal([](auto& a) {
                  a.mut_open().terminal_id = 7;
                  a.mut_open().rows = 24;
                  a.mut_open().cols = 80;
                }));
  auto opened = co_await receive_until(stream, [](const auto& m) {
    return m.has_terminal_response() &&
           (m.terminal_response().has_opened() || m.terminal_response().has_error());
  });
  if (!opened || !opened->terminal_response().has_opened()) co_return o;
  o.opened = opened->terminal_response().opened();
  o.uid_line = status_line(o.opened->pid, "Uid");
  co_await send(stream, terminal([](auto& a) {
                  a.mut_data().terminal_id = 7;
                  a.mut_data().data =
                      base::proto::Bytes(std::string_view("echo sum=$((40+2)); exit 3\n"));
                }));
  auto closed = co_await receive_until(stream, [&o](const auto& m) {
    if (!m.has_terminal_response()) return false;
    const auto& r = m.terminal_response();
    if (r.has_data() && r.data().terminal_id == 7) o.output += payload(r.data());
    return r.has_closed();
  });
  if (closed) o.closed = closed->terminal_response().closed();
  co_return o;
}

struct ProcessOutcome {
  std::optional<vqz::LoginResponse> login;
  std::string out, err;
  std::vector<vqz::ProcessExited> exits;
};

vqz::Message process_start(std::uint64_t id, std::string command) {
  vqz::Message m;
  auto& start = m.mut_process_request().mut_start();
  start.id = id;
  start.command = std::move(command);
  start.time_limit_seconds = 30;
  start.max_output_bytes = 65536;
  return m;
}

// A terminal login that runs commands without a terminal: a refused one (an empty command)
// and one that writes to both streams and exits with a code of its own.
asio::awaitable<ProcessOutcome> process_session(FramedStream& stream, std::string id) {
  ProcessOutcome o;
  o.login = co_await terminal_login(stream, id, "ts-e2e-process", 4713);
  if (!o.login || !o.login->has_peer_info()) co_return o;
  if (!co_await send(stream, process_start(1, "   "))) co_return o;
  if (!co_await send(stream, process_start(2, "echo e2e-$((6*7)); echo oops >&2; exit 4")))
    co_return o;
  co_await receive_until(stream, [&o](const auto& m) {
    if (!m.has_process_response()) return false;
    const auto& r = m.process_response();
    if (r.has_output() && r.output().id == 2) {
      auto& to = r.output().is_stderr ? o.err : o.out;
      to += std::string(r.output().data.view());
    }
    if (r.has_exited()) o.exits.push_back(r.exited());
    return o.exits.size() == 2;
  });
  co_return o;
}

// A shell runs one command; then the server's protocol, asked over its IPC, shows it.
asio::awaitable<std::pair<std::string, std::string>> protocol_after_command(FramedStream& stream,
                                                                            std::string id,
                                                                            std::uint32_t uid) {
  auto login = co_await terminal_login(stream, id, "ts-e2e-protocol", 4714);
  if (!login || !login->has_peer_info()) co_return std::pair<std::string, std::string>{};
  co_await send(stream, terminal([](auto& a) {
                  a.mut_open().terminal_id = 9;
                  a.mut_open().rows = 24;
                  a.mut_open().cols = 80;
                }));
  co_await send(stream, terminal([](auto& a) {
                  a.mut_data().terminal_id = 9;
                  a.mut_data().data = base::proto::Bytes(std::string_view("echo proto-$((6*7))\n"));
                }));
  std::string output;
  co_await receive_until(stream, [&output](const auto& m) {
    if (!m.has_terminal_response() || !m.terminal_response().has_data()) return false;
    output += payload(m.terminal_response().data());
    return output.find("proto-42") != std::string::npos;
  });
  std::string parts = co_await server_option(uid, "internal-protocol-parts");
  co_return std::pair{std::move(output), std::move(parts)};
}

class TerminalSessionTest : public headless_e2e::PasswordServerTest {
 protected:
  void start() { start_password_server(); }
};

TEST_F(TerminalSessionTest, AShellOfTheServersUserRunsAndEndsThroughASession) {
  start();
  test_rendezvous::TestPeer peer(peer_settings());
  const Outcome o =
      run([](test_rendezvous::TestPeer& peer, std::string id) -> asio::awaitable<Outcome> {
        auto connection = co_await peer.connect(id);
        if (!connection) co_return Outcome{};
        co_return co_await terminal_session(connection->stream, id);
      }(peer, id_));
  ASSERT_TRUE(o.login && o.login->has_peer_info())
      << (o.login ? o.login->error() : "<no answer>") << "\n"
      << diagnostics();
  ASSERT_TRUE(o.opened) << diagnostics();
  EXPECT_EQ(o.opened->message, "Terminal opened");
  EXPECT_EQ(o.opened->service_id, "ts-e2e");
  std::istringstream uids(o.uid_line);
  uid_t real_uid = 0, effective_uid = 0;
  uids >> real_uid >> effective_uid;
  EXPECT_EQ(real_uid, 65534u) << o.uid_line;
  EXPECT_EQ(effective_uid, 65534u);
  ASSERT_TRUE(o.closed) << o.output << "\n" << diagnostics();
  EXPECT_EQ(o.closed->terminal_id, 7);
  EXPECT_EQ(o.closed->exit_code, 3);
  EXPECT_NE(o.output.find("sum=42"), std::string::npos) << o.output;
  // The connection is gone: the service is removed and its shell reaped.
  EXPECT_TRUE(wait_log("Removed service: ts-e2e")) << diagnostics();
  EXPECT_TRUE(wait_log("Process exited: Some(" + std::to_string(o.opened->pid) + ")"))
      << diagnostics();
  // What the peer typed reaches no log.
  EXPECT_EQ(diagnostics().find("40+2"), std::string::npos);
  const auto state = status_line(o.opened->pid, "State");
  EXPECT_TRUE(state.empty()) << "still there: " << state;
}

TEST_F(TerminalSessionTest, ATerminalPeerRunsACommandWithoutATerminal) {
  start();
  test_rendezvous::TestPeer peer(peer_settings());
  const ProcessOutcome o =
      run([](test_rendezvous::TestPeer& peer, std::string id) -> asio::awaitable<ProcessOutcome> {
        auto connection = co_await peer.connect(id);
        if (!connection) co_return ProcessOutcome{};
        co_return co_await process_session(connection->stream, id);
      }(peer, id_));
  ASSERT_TRUE(o.login && o.login->has_peer_info())
      << (o.login ? o.login->error() : "<no answer>") << "\n"
      << diagnostics();
  ASSERT_EQ(o.exits.size(), 2u) << diagnostics();
  EXPECT_EQ(o.exits[0].id, 1u);
  EXPECT_EQ(o.exits[0].error, "Der Befehl ist leer.");
  EXPECT_EQ(o.exits[1].id, 2u);
  EXPECT_EQ(o.exits[1].error, "");
  EXPECT_TRUE(o.exits[1].has_exit_code);
  EXPECT_EQ(o.exits[1].exit_code, 4);
  EXPECT_EQ(o.out, "e2e-42\n");
  EXPECT_EQ(o.err, "oops\n");
  // Neither the command nor its output reaches a log, and the runner is built.
  const std::string log = diagnostics();
  EXPECT_EQ(log.find("6*7"), std::string::npos);
  EXPECT_EQ(log.find("e2e-42"), std::string::npos);
  EXPECT_EQ(log.find("Process runner is not built"), std::string::npos);
  EXPECT_EQ(log.find("Activity log is not built"), std::string::npos);
}

TEST_F(TerminalSessionTest, TheProtocolOverTheServersIpcShowsATerminalCommand) {
  start();
  test_rendezvous::TestPeer peer(peer_settings());
  const auto [output, parts] =
      run([](test_rendezvous::TestPeer& peer,
             std::string id) -> asio::awaitable<std::pair<std::string, std::string>> {
        auto connection = co_await peer.connect(id);
        if (!connection) co_return std::pair<std::string, std::string>{};
        co_return co_await protocol_after_command(connection->stream, id, kUser);
      }(peer, id_));
  ASSERT_NE(output.find("proto-42"), std::string::npos) << output << "\n" << diagnostics();
  // [[five tabs], [five flags], [counter, kind], legend]: the terminal tab holds the command and
  // what it printed.
  ASSERT_EQ(parts.rfind("[[", 0), 0u) << parts;
  const std::string terminal_tab = parts.substr(0, parts.find("\",\""));
  EXPECT_NE(terminal_tab.find("echo proto-$((6*7))"), std::string::npos) << parts;
  EXPECT_NE(terminal_tab.find("proto-42"), std::string::npos) << parts;
  // The protocol stays out of the log.
  EXPECT_EQ(diagnostics().find("6*7"), std::string::npos);
}

}  // namespace
