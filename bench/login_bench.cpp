// Logins per second end to end over loopback beside key exchanges alone, against the same
// server in the same run. Each iteration opens a fresh TCP connection to a listener that hands
// it to the server's acceptance, whose connection runs the program's login handling:
//  - BM_KeyExchangeOnly: the signed identity checked, the session key sealed and installed on
//    both ends, then the peer leaves;
//  - BM_LoginFileTransfer: the same exchange, then the Hash read, a file-transfer LoginRequest
//    with the password's proof sent, and its LoginResponse with PeerInfo received.
// Each session logs in with a session ID of its own (no recent-session shortcut).
// With --benchmark_repetitions (and --benchmark_enable_random_interleaving) the n-th runs of the
// two make one ratio each; the median and the lowest are printed.

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_permanent_password.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "src/server/peer_accept.h"
#include "src/server/peer_accept_test_support.h"
#include "src/server/peer_listener_test_support.h"
#include "src/server/server.h"
#include "tests/e2e/in_process_server.h"
#include "tools/test-rendezvous/test_peer.h"

namespace {

namespace asio = boost::asio;
namespace server = libquorvane::server;
namespace se = vqz_common::transport;
using asio::ip::tcp;

constexpr const char* kId = "123456789";
constexpr const char* kPassword = "bench-Secret-1";
std::vector<std::uint8_t> g_device_pk;

// The server side on a thread of its own: the server's acceptance behind a loopback listener,
// whose connection entry is the program's.
server::testing::PeerListener* g_listener = nullptr;
server::testing::PeerListener& listener() { return *g_listener; }

// One connection: the key exchange, then (with `login`) the login; true when it all went through.
asio::awaitable<bool> one(tcp::endpoint to, bool login, std::uint64_t session) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  boost::system::error_code ec;
  co_await socket.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  const auto local = socket.local_endpoint(ec);
  se::FramedStream client = se::make_tcp_framed_stream(se::AnyStream(std::move(socket)), local);
  const auto exchanged = co_await server::testing::run_peer(client, g_device_pk,
                                                            server::testing::PeerMode::kHonest, 1);
  if (!exchanged.keyed) co_return false;
  auto hash = co_await test_rendezvous::receive_message(client, 5000);
  if (!hash || !hash->has_hash()) co_return false;
  if (!login) co_return true;
  vqz::Message message;
  auto& lr = message.mut_login_request();
  lr.username = kId;
  lr.my_id = "987654321";
  lr.my_name = "bench peer";
  lr.my_platform = "Linux";
  lr.version = "1.4.0";
  lr.session_id = session;
  lr.password = base::proto::Bytes(std::span<const std::uint8_t>(
      test_rendezvous::password_proof(kPassword, hash->hash().salt, hash->hash().challenge)));
  lr.mut_file_transfer().dir = "/tmp";
  if (!co_await test_rendezvous::send_message(client, message)) co_return false;
  for (int i = 0; i < 64; ++i) {
    auto m = co_await test_rendezvous::receive_message(client, 5000);
    if (!m) co_return false;
    if (m->has_login_response()) co_return m->login_response().has_peer_info();
  }
  co_return false;
}

void run_connections(benchmark::State& state, bool login) {
  const tcp::endpoint to = listener().endpoint();
  static std::uint64_t session = 1;
  std::int64_t failed = 0;
  for (auto _ : state) {
    asio::io_context io;
    auto done = asio::co_spawn(io, one(to, login, session++), asio::use_future);
    io.run();
    if (!done.get()) ++failed;
  }
  if (failed) state.SkipWithError("a connection did not get through");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_KeyExchangeOnly(benchmark::State& state) { run_connections(state, false); }
void BM_LoginFileTransfer(benchmark::State& state) { run_connections(state, true); }

BENCHMARK(BM_KeyExchangeOnly)->UseRealTime();
BENCHMARK(BM_LoginFileTransfer)->UseRealTime();

class LoginReporter : public bench::RatioReporter {
 public:
  LoginReporter() : RatioReporter({"items_per_second"}) {}
  void print_ratio() const {
    const auto r = ratios("BM_LoginFileTransfer/real_time", "BM_KeyExchangeOnly/real_time");
    if (!r) return;
    std::printf(
        "logins / key exchanges over %zu runs: median %.3f (%.0f of %.0f per s), lowest %.3f "
        "(%.0f of %.0f per s)\n",
        r->runs, r->median.ratio, r->median.rate, r->median.bound_rate, r->lowest.ratio,
        r->lowest.rate, r->lowest.bound_rate);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The configuration store (the device's key pair, ID and password) under a private home.
  static char home[] = "/tmp/login-bench-XXXXXX";
  if (::mkdtemp(home) == nullptr || sodium_init() < 0) return 1;
  ::setenv("HOME", home, 1);
  ::setenv("XDG_CONFIG_HOME", (std::string(home) + "/.config").c_str(), 1);
  vqz_common::config::set_id(kId);
  const auto pair = vqz_common::config::get_key_pair();
  g_device_pk = pair.public_key;
  if (g_device_pk.size() != crypto_sign_PUBLICKEYBYTES) return 1;
  vqz_common::config::set_option("verification-method", "use-permanent-password");
  if (!vqz_common::config::set_permanent_password(kPassword)) return 1;
  vqz_common::runtime::BlockingPool blocking(server::connection::ConnectionLanes::kThreads);
  const vqz_common::transport::Connector connector;
  quorvane::ServerRegistries registries(connector);
  server::testing::PeerListener peer_listener(
      1, true, std::function<void()>{}, "127.0.0.1",
      server_e2e::in_process_connection_entry(blocking, registries));
  g_listener = &peer_listener;

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  LoginReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::fflush(stdout);
  reporter.print_ratio();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return 0;
}
