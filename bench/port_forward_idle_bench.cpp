// What an idle port forward costs the controlling side: the process's CPU time (user and system,
// every thread) over ten seconds in which nothing moves, for a classic forward with one
// connection bridged to a peer that echoes, and for a multiplexed forward's listener waiting for
// its first connection. An idle forward should cost next to nothing (well under 0.1 CPU-seconds
// in ten seconds).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "src/port_forward/listener.h"

namespace {

namespace asio = boost::asio;
namespace pf = libquorvane::port_forward;
namespace client = libquorvane::client;
using asio::ip::tcp;
using vqz_common::transport::AnyStream;
using vqz_common::transport::FramedStream;
using vqz_common::transport::make_tcp_framed_stream;

// A fixed digest for the challenge, a refused login is final, the peer's information is
// dropped; the rest as the session answers it.
class BenchAnswers final : public pf::LoginAnswers {
 public:
  asio::awaitable<void> answer_hash(client::Session s, vqz::Hash, std::string,
                                    FramedStream& stream) override {
    std::vector<std::uint8_t> digest{1, 2, 3};
    co_await client::send_login_request(*s.lc, "", "", std::move(digest), stream);
  }
  asio::awaitable<void> answer_login(client::Session s, client::SessionData::Login login,
                                     FramedStream& stream) override {
    co_await session_.answer_login(std::move(s), std::move(login), stream);
  }
  asio::awaitable<void> test_delay(client::Session s, vqz::TestDelay delay,
                                   FramedStream& stream) override {
    co_await session_.test_delay(std::move(s), std::move(delay), stream);
  }
  bool login_prompt(const client::Session&, const std::string&) override { return false; }
  void peer_info(const client::Session&, vqz::PeerInfo) override {}

 private:
  pf::SessionLoginAnswers session_;
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The controlled side of a classic forward: the challenge, the login, the peer's information,
// then every frame echoed.
asio::awaitable<void> echo_peer(FramedStream stream) {
  vqz::Message hash;
  hash.mut_hash().salt = "salt";
  hash.mut_hash().challenge = "challenge";
  (void)co_await stream.send(base::proto::message_write_to_bytes(hash));
  for (;;) {
    auto frame = co_await stream.next();
    if (!frame || !*frame) co_return;
    auto m = base::proto::parse_message_from_bytes(**frame);
    if (m && m->has_login_request()) break;
  }
  vqz::Message answer;
  answer.mut_login_response().mut_peer_info().username = "peer";
  (void)co_await stream.send(base::proto::message_write_to_bytes(answer));
  for (;;) {
    auto frame = co_await stream.next();
    if (!frame || !*frame) co_return;
    if (!co_await stream.send_bytes(
            std::span<const std::uint8_t>((*frame)->data(), (*frame)->size())))
      co_return;
  }
}

void idle_forward(benchmark::State& state, bool multiplex, bool connected) {
  asio::thread_pool pool(4);
  client::Session session;
  // Named by address: no prompt about the unencrypted stream.
  session.lc->write([](client::SessionLoginConfig& c) {
    c.id = "127.0.0.1";
    c.conn_type = client::kConnPortForward;
  });
  auto channel =
      vqz_common::runtime::make_unbounded_channel<client::SessionData>(pool.get_executor());
  pf::RequestQueue requests(std::move(channel.receiver));

  pf::ListenArgs args;
  args.session = session;
  args.local_port = 0;
  args.remote_host = "127.0.0.1";
  args.remote_port = 9;
  args.multiplex = multiplex;
  pf::ListenEnv env;
  env.login.connect = [&pool](
                          client::Session&, std::string,
                          std::string) -> asio::awaitable<base::Result<client::ClientConnection>> {
    tcp::acceptor acceptor(pool, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket ours(pool);
    ours.connect(acceptor.local_endpoint());
    tcp::socket theirs = acceptor.accept();
    auto local = theirs.local_endpoint();
    asio::co_spawn(asio::make_strand(pool),
                   echo_peer(make_tcp_framed_stream(AnyStream(std::move(theirs)), local)),
                   asio::detached);
    client::ClientConnection c;
    auto mine = ours.local_endpoint();
    c.stream = make_tcp_framed_stream(AnyStream(std::move(ours)), mine);
    c.label = "TCP";
    co_return c;
  };
  env.login.answers = std::make_shared<BenchAnswers>();
  env.launch_rdp = [](std::uint16_t) {};
  std::promise<tcp::endpoint> listening;
  env.on_listening = [&](const tcp::endpoint& e) { listening.set_value(e); };
  // A port of its own rather than an RDP session's 0.
  {
    tcp::acceptor probe(pool, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    args.local_port = probe.local_endpoint().port();
  }
  auto done = asio::co_spawn(asio::make_strand(pool),
                             pf::port_forward_listen(std::move(args), requests, std::move(env)),
                             asio::use_future);
  const tcp::endpoint endpoint = listening.get_future().get();

  tcp::socket local(pool);
  if (connected) {
    local.connect(endpoint);
    const std::string hello = "hello";
    asio::write(local, asio::buffer(hello));
    std::string back(hello.size(), '\0');
    asio::read(local, asio::buffer(back));
    if (back != hello) state.SkipWithError("the forward did not echo");
  }
  // Settled: whatever the set-up started has run.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  double spent = 0;
  for (auto _ : state) {
    const double before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    spent = cpu_seconds() - before;
  }
  state.counters["cpu_s_per_10s_idle"] = spent;

  channel.sender.send(client::SessionData::Close{});
  done.wait_for(std::chrono::seconds(20));
  boost::system::error_code ignored;
  local.close(ignored);
  pool.join();
}

void BM_IdleClassicForwardWithABridgedConnection(benchmark::State& state) {
  idle_forward(state, false, true);
}
void BM_IdleMultiplexedListener(benchmark::State& state) { idle_forward(state, true, false); }
void BM_IdleClassicListener(benchmark::State& state) { idle_forward(state, false, false); }

BENCHMARK(BM_IdleClassicForwardWithABridgedConnection)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleMultiplexedListener)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleClassicListener)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
