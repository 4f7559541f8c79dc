// The keystroke echo of a terminal through a session: one character a controlling peer types into
// a shell on a pseudo-terminal of the real `pelvantor --server` (run as an account that is not
// root, beside a stand-in connection manager, reached by ID through the test ID server's relay,
// all in private namespaces) until its echo comes back in the terminal's output, beside the echo
// of a bare pseudo-terminal in this process (the line discipline's own, no session). Rounds of
// the two interleave, each key after a random pause of up to 40 ms (a typist's keys fall at any
// moment of the loop's period). Runs as root; goal: the session's p99 at most 1.5 times the
// terminal loop's 30 ms period.
//
//   terminal_echo_bench [--rounds=N]   (default 300)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>

#include "bench/bench_support.h"
#include "tests/e2e/headless_session.h"
#include "tests/e2e/terminal_output.h"
#include "tools/test-rendezvous/test_peer.h"

namespace {

using namespace server_e2e;
using bench::Figures;
using terminal_output::payload;
using vqz_common::transport::FramedStream;

int g_rounds = 300;
constexpr int kWarmUp = 20;
constexpr double kLoopPeriodMs = 30;
using headless_e2e::kPassword;
constexpr std::int32_t kTerminal = 1;

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

vqz::Message typed(std::string_view text) {
  vqz::Message m;
  m.mut_terminal_action().mut_data().terminal_id = kTerminal;
  m.mut_terminal_action().mut_data().data = base::proto::Bytes(text);
  return m;
}

// A pseudo-terminal with nothing on its other end but the line discipline, which echoes.
class BarePty {
 public:
  BarePty() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) master_ = slave_ = -1;
  }
  ~BarePty() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  bool ok() const { return master_ >= 0; }
  // Milliseconds from the write of `c` to the read of its echo.
  std::optional<double> echo(char c) {
    const auto t0 = std::chrono::steady_clock::now();
    if (::write(master_, &c, 1) != 1) return std::nullopt;
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return std::nullopt;
      char buffer[256];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      if (std::string_view(buffer, static_cast<std::size_t>(n)).find(c) != std::string_view::npos)
        return ms_since(t0);
    }
  }
  // Whatever the typed line left: the slave's input is thrown away.
  void clear() { ::tcflush(slave_, TCIFLUSH); }

 private:
  int master_ = -1, slave_ = -1;
};

struct Result {
  std::string error;
  Figures session, bare;
};

// Waits for terminal output holding `c`, the output seen on the way kept in `seen`.
asio::awaitable<bool> wait_output(FramedStream& stream, char c, std::string& seen) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) co_return false;
    auto m = co_await test_rendezvous::receive_message(stream, static_cast<std::uint64_t>(left));
    if (!m) co_return false;
    if (!m->has_terminal_response()) continue;
    const auto& r = m->terminal_response();
    if (r.has_closed()) co_return false;
    if (!r.has_data() || r.data().terminal_id != kTerminal) continue;
    const std::string text = payload(r.data());
    seen += text;
    if (text.find(c) != std::string::npos) co_return true;
  }
}

asio::awaitable<Result> measure(FramedStream& stream, std::string id) {
  Result out;
  auto hash = co_await test_rendezvous::receive_message(stream, 10000);
  if (!hash || !hash->has_hash()) {
    out.error = "no hash";
    co_return out;
  }
  vqz::Terminal terminal;
  terminal.service_id = "ts-bench";
  vqz::Message login = test_rendezvous::login_message({.id = id,
                                                       .my_name = "bench peer",
                                                       .session_id = 4713,
                                                       .password = std::string(kPassword),
                                                       .session = terminal},
                                                      hash->hash());
  co_await test_rendezvous::send_message(stream, login);
  for (;;) {
    auto m = co_await test_rendezvous::receive_message(stream, 10000);
    if (!m) {
      out.error = "no login response";
      co_return out;
    }
    if (!m->has_login_response()) continue;
    if (!m->login_response().has_peer_info()) {
      out.error = "login failed: " + m->login_response().error();
      co_return out;
    }
    break;
  }
  vqz::Message open;
  open.mut_terminal_action().mut_open().terminal_id = kTerminal;
  open.mut_terminal_action().mut_open().rows = 24;
  open.mut_terminal_action().mut_open().cols = 200;
  co_await test_rendezvous::send_message(stream, open);

  // Each line a comment, so that the shell runs nothing of what is typed.
  std::string seen;
  auto new_line = [&]() -> asio::awaitable<bool> {
    auto line = typed("\n#");
    co_await test_rendezvous::send_message(stream, line);
    co_return co_await wait_output(stream, '#', seen);
  };
  if (!co_await new_line()) {
    out.error = "no echo of the first line: " + seen;
    co_return out;
  }
  BarePty bare;
  if (!bare.ok()) {
    out.error = "openpty failed";
    co_return out;
  }
  std::mt19937 random(7);
  std::uniform_int_distribution<int> phase(0, 40'000);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; i < kWarmUp + g_rounds; ++i) {
    if (i % 60 == 59) {
      if (!co_await new_line()) {
        out.error = "no echo of a new line: " + seen;
        co_return out;
      }
      bare.clear();
    }
    // A typist's keys fall at any moment of the loop's period, not just after its pass.
    pause.expires_after(std::chrono::microseconds(phase(random)));
    co_await pause.async_wait(asio::use_awaitable);
    const char c = static_cast<char>('a' + i % 26);
    const auto t0 = std::chrono::steady_clock::now();
    auto key = typed(std::string_view(&c, 1));
    co_await test_rendezvous::send_message(stream, key);
    seen.clear();
    if (!co_await wait_output(stream, c, seen)) {
      out.error = std::string("no echo of ") + c;
      co_return out;
    }
    const double session_ms = ms_since(t0);
    auto bare_ms = bare.echo(c);
    if (!bare_ms) {
      out.error = "no echo from the bare pseudo-terminal";
      co_return out;
    }
    if (i < kWarmUp) continue;
    out.session.ms.push_back(session_ms);
    out.bare.ms.push_back(*bare_ms);
  }
  co_return out;
}

class TerminalEcho : public headless_e2e::PasswordServerTest {
 protected:
  void start() { start_password_server(); }
};

TEST_F(TerminalEcho, KeystrokeEchoThroughASessionBesideABarePty) {
  start();
  if (HasFatalFailure()) return;
  test_rendezvous::TestPeer peer(peer_settings());
  const Result r =
      run([](test_rendezvous::TestPeer& peer, std::string id) -> asio::awaitable<Result> {
        auto connection = co_await peer.connect(id);
        if (!connection) co_return Result{"no connection: " + connection.error().message(), {}, {}};
        co_return co_await measure(connection->stream, id);
      }(peer, id_));
  ASSERT_EQ(r.error, "") << diagnostics();
  std::printf(
      "\nTerminal keystroke echo, %d rounds each (ms; goal: session p99 <= 1.5 x the %.0f ms "
      "loop period):\n",
      g_rounds, kLoopPeriodMs);
  std::printf("  %-36s p50 %7.3f  p99 %7.3f  max %7.3f\n", "bare pseudo-terminal echo",
              r.bare.at(0.5), r.bare.at(0.99), r.bare.at(1.0));
  std::printf("  %-36s p50 %7.2f  p99 %7.2f  max %7.2f  p99 / period %.2f x\n",
              "through the session (relayed)", r.session.at(0.5), r.session.at(0.99),
              r.session.at(1.0), r.session.at(0.99) / kLoopPeriodMs);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  bench::take_rounds_and_build_dir(argc, argv, g_rounds, PELVANTOR_BUILD_DIR);
  return RUN_ALL_TESTS();
}
