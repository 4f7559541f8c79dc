// What a controlled side that describes itself out of bounds makes the controlling side hold: one
// session loop (the program's own) against a scripted peer over a sealed loopback stream, which
// answers the login with 200,000 displays or a 100 MB host name, or lets the session in and then
// sends its information with 200,000 displays or a 100 MB host name, or a clipboard of 100 MB. Each
// run reports the growth of the process's peak resident memory over the session (counter
// `peak_growth_MB`, the peak reset before each run) beside what the peer offered (`offered_MB`, the
// yardstick), and the error the window showed.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "src/client/io_loop.h"
#include "src/client/session_test_support.h"

namespace {

namespace asio = boost::asio;
namespace client = libquorvane::client;
using vqz_common::transport::FramedStream;

// VmHWM of this process in kB, after writing 5 to clear_refs resets it to the current size.
long peak_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

vqz::Message login(std::size_t displays, std::size_t host_name) {
  vqz::Message m;
  auto& info = m.mut_login_response().mut_peer_info();
  info.platform = "Linux";
  info.version = "1.5.1";
  info.hostname.assign(host_name, 'h');
  vqz::DisplayInfo display;
  display.x = 1920;
  display.y = 1080;
  display.width = 1920;
  display.height = 1080;
  info.displays.assign(displays, display);
  return m;
}

// The peer's end of a loopback pair sealed like the session's: what it sends goes either to the
// session loop or, for the yardstick, to a reader that drops the bytes as they come (what the
// peer's own sending holds).
void run_session(benchmark::State& state, const std::vector<vqz::Message>& messages,
                 bool with_session) {
  std::vector<std::vector<std::uint8_t>> frames;
  std::size_t offered = 0;
  for (const auto& m : messages) {
    frames.push_back(client::testing::encoded(m));
    offered += frames.back().size();
  }
  std::string box;
  double growth_mb = 0;
  for (auto _ : state) {
    asio::io_context io;
    client::testing::TestSession t;
    auto pair = client::testing::sealed_pair(io);
    reset_peak();
    const long before = peak_kb();
    auto peer = [&]() -> asio::awaitable<void> {
      for (const auto& frame : frames) co_await pair.peer.send(std::span(frame));
      if (!with_session) pair.peer.close();
      while (with_session && co_await client::testing::next_message(pair.peer)) {
      }
    };
    if (with_session) {
      client::IoLoopOptions options;
      options.connect =
          [&](client::Session&, std::string,
              std::string) -> asio::awaitable<base::Result<client::ClientConnection>> {
        client::ClientConnection c;
        c.stream = std::move(pair.ours);
        c.label = "Relay";
        co_return c;
      };
      client::SessionLoopHooks hooks;
      client::SessionLoop loop(t.session, hooks);
      asio::co_spawn(io, client::io_loop_run(loop, "key", "token", 1, options), asio::detached);
      asio::co_spawn(io, peer(), asio::detached);
      io.run();
    } else {
      // The session's end of the pair goes; a bare socket to the peer's end drops what comes.
      using asio::ip::tcp;
      tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      tcp::socket drained(io), peer_socket(io);
      drained.connect(acceptor.local_endpoint());
      acceptor.accept(peer_socket);
      auto local = peer_socket.local_endpoint();
      pair.peer = vqz_common::transport::make_tcp_framed_stream(
          vqz_common::transport::AnyStream(std::move(peer_socket)), local);
      vqz_common::transport::Key key{};
      pair.peer.set_encryption(vqz_common::transport::SessionEncryption::shared_key(key),
                               vqz_common::transport::test_stream_threads());
      std::thread drain([&drained] {
        std::vector<std::uint8_t> buffer(64 * 1024);
        boost::system::error_code ec;
        while (!ec) drained.read_some(asio::buffer(buffer), ec);
      });
      asio::co_spawn(io, peer(), asio::detached);
      io.run();
      drain.join();
    }
    growth_mb = double(peak_kb() - before) / 1024.0;
    for (const auto& call : t.ui->calls())
      if (call.starts_with("msgbox error")) box = call;
  }
  state.counters["peak_growth_MB"] = growth_mb;
  state.counters["offered_MB"] = double(offered) / (1024.0 * 1024.0);
  state.SetLabel(with_session ? box : "the peer alone (yardstick)");
}

std::vector<vqz::Message> many_displays() { return {login(200'000, 0)}; }
std::vector<vqz::Message> long_host_name() { return {login(1, 100u << 20)}; }
std::vector<vqz::Message> many_displays_later() {
  vqz::Message later;
  later.mut_peer_info() = login(200'000, 0).login_response().peer_info();
  return {login(1, 0), later};
}

std::vector<vqz::Message> long_host_name_later() {
  vqz::Message later;
  later.mut_peer_info() = login(1, 100u << 20).login_response().peer_info();
  return {login(1, 0), later};
}
std::vector<vqz::Message> large_clipboard_later() {
  vqz::Message later;
  later.mut_clipboard().content = base::proto::Bytes(std::string(100u << 20, 'c'));
  return {login(1, 0), later};
}

void BM_LoginAnswerWith200000Displays(benchmark::State& state) {
  run_session(state, many_displays(), state.range(0));
}
void BM_LoginAnswerWith100MBHostName(benchmark::State& state) {
  run_session(state, long_host_name(), state.range(0));
}
void BM_PeerInfoWith200000DisplaysAfterTheLogin(benchmark::State& state) {
  run_session(state, many_displays_later(), state.range(0));
}

void BM_PeerInfoWith100MBHostNameAfterTheLogin(benchmark::State& state) {
  run_session(state, long_host_name_later(), state.range(0));
}
void BM_ClipboardOf100MBAfterTheLogin(benchmark::State& state) {
  run_session(state, large_clipboard_later(), state.range(0));
}

// Argument 0: the peer alone; 1: against the session loop.
BENCHMARK(BM_LoginAnswerWith200000Displays)->Arg(0)->Arg(1)->Iterations(1);
BENCHMARK(BM_LoginAnswerWith100MBHostName)->Arg(0)->Arg(1)->Iterations(1);
BENCHMARK(BM_PeerInfoWith200000DisplaysAfterTheLogin)->Arg(0)->Arg(1)->Iterations(1);
BENCHMARK(BM_PeerInfoWith100MBHostNameAfterTheLogin)->Arg(0)->Arg(1)->Iterations(1);
BENCHMARK(BM_ClipboardOf100MBAfterTheLogin)->Arg(0)->Arg(1)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
