// The server's acceptance of incoming streams, each beside its yardstick in the same run:
//  - key exchanges per second: a fresh loopback TCP connection per exchange through the server's
//    acceptance (admission, signed identity, sealed session key, split keys installed on both
//    ends) against the X25519 and Ed25519 calls of one exchange made bare in libsodium;
//  - admission under load: batches of 256 concurrent connections that never answer the signed
//    identity, from 64 loopback addresses, through the server's acceptance against a raw
//    accept-and-close loop; a batch ends when every client has seen its signed identity or its
//    refusal;
//  - memory: the same flood with every client sending all but the last byte of a frame as large
//    as an unauthenticated peer may send; the peak of the live heap bytes the listener's thread
//    allocated above its idle level is set beside 64 x 128 KiB (every admitted connection buffering
//    one such frame).
// With --benchmark_repetitions (and --benchmark_enable_random_interleaving) the n-th runs of a
// measurement and its yardstick make one ratio each; the median and the lowest are printed.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sodium.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "src/common/rendezvous_link.h"
#include "src/server/connection_entry.h"
#include "src/server/peer_accept.h"
#include "src/server/peer_accept_test_support.h"
#include "src/server/peer_listener_test_support.h"
#include "src/server/server.h"
#include "src/server/unauthenticated.h"

namespace {

// Live heap bytes of the listener's thread (the server; the clients in the same process are
// not counted) and their peak, kept by the global allocation functions below.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};
thread_local bool t_counted = false;

void note_allocated(void* p) {
  if (!t_counted) return;
  const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
  const auto now = g_live.fetch_add(size, std::memory_order_relaxed) + size;
  auto peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void note_freed(void* p) {
  if (!t_counted || !p) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = std::malloc(size ? size : 1)) {
    note_allocated(p);
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  void* p = std::malloc(size ? size : 1);
  if (p) note_allocated(p);
  return p;
}
void operator delete(void* p) noexcept {
  note_freed(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace asio = boost::asio;
namespace server = libquorvane::server;
namespace common = libquorvane::common;
namespace se = vqz_common::transport;
using asio::ip::tcp;
using se::FramedStream;

constexpr int kBatch = 256;
constexpr int kSources = 64;
constexpr std::int64_t kMemoryBound = 64 * 128 * 1024;

std::vector<std::uint8_t> g_device_pk;
std::vector<std::uint8_t> g_device_sk;

// --- Key exchanges -------------------------------------------------------------------------

// The controlling side: checks the signed identity, seals a session key for it and installs the
// keys of the version the device offers over TCP.
asio::awaitable<bool> peer_exchange(FramedStream& client) {
  co_return (co_await server::testing::run_peer(client, g_device_pk,
                                                server::testing::PeerMode::kHonest, 1))
      .keyed;
}

void BM_KeyExchangeLoopback(benchmark::State& state) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const tcp::endpoint listening = acceptor.local_endpoint();
  auto shared_server = std::make_shared<server::Server>();
  shared_server->stream_threads = &se::test_stream_threads();
  std::int64_t keyed = 0;
  shared_server->connection_entry = [&](server::ConnectionStart start) -> asio::awaitable<void> {
    if (start.stream.encryption()) ++keyed;
    co_return;
  };
  std::int64_t peers_keyed = 0;
  auto one = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    tcp::socket client(io);
    auto accepting = acceptor.async_accept(asio::use_awaitable);
    auto connecting = client.async_connect(listening, asio::use_awaitable);
    tcp::socket socket = co_await (std::move(accepting) && std::move(connecting));
    const auto remote = socket.remote_endpoint();
    const auto local = socket.local_endpoint();
    FramedStream server_end = se::make_tcp_framed_stream(se::AnyStream(std::move(socket)), local);
    FramedStream client_end =
        se::make_tcp_framed_stream(se::AnyStream(std::move(client)), client.local_endpoint());
    auto [accepted, peer_ok] =
        co_await (server::accept_peer_connection(std::nullopt, std::nullopt, std::move(server_end),
                                                 remote, shared_server, true) &&
                  peer_exchange(client_end));
    if (accepted && peer_ok) ++peers_keyed;
  };
  for (auto _ : state) {
    asio::co_spawn(io, one(), asio::detached);
    io.run();
    io.restart();
  }
  if (keyed != static_cast<std::int64_t>(state.iterations()) || peers_keyed != keyed) {
    state.SkipWithError("an exchange did not key both ends");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The libsodium calls of one exchange, both sides: the server's ephemeral box key pair and its
// signature, the peer's verification, box key pair and sealing, the server's opening.
void BM_KeyExchangeBare(benchmark::State& state) {
  std::uint8_t record[64];
  randombytes_buf(record, sizeof record);
  std::uint8_t signed_record[crypto_sign_BYTES + sizeof record];
  std::uint8_t opened[sizeof signed_record];
  std::uint8_t server_pk[32], server_sk[32], peer_pk[32], peer_sk[32];
  std::uint8_t session_key[32], sealed[32 + crypto_box_MACBYTES], received[32];
  const std::uint8_t nonce[crypto_box_NONCEBYTES] = {};
  int failures = 0;
  for (auto _ : state) {
    crypto_box_keypair(server_pk, server_sk);
    std::copy_n(server_pk, 32, record);
    unsigned long long signed_length = 0;
    crypto_sign(signed_record, &signed_length, record, sizeof record, g_device_sk.data());
    unsigned long long opened_length = 0;
    failures += crypto_sign_open(opened, &opened_length, signed_record, signed_length,
                                 g_device_pk.data()) != 0;
    crypto_box_keypair(peer_pk, peer_sk);
    randombytes_buf(session_key, sizeof session_key);
    failures += crypto_box_easy(sealed, session_key, 32, nonce, opened, peer_sk) != 0;
    failures +=
        crypto_box_open_easy(received, sealed, sizeof sealed, nonce, peer_pk, server_sk) != 0;
    benchmark::DoNotOptimize(received);
  }
  if (failures) state.SkipWithError("a libsodium call failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_KeyExchangeLoopback)->UseRealTime();
BENCHMARK(BM_KeyExchangeBare)->UseRealTime();

// --- Admission under load ------------------------------------------------------------------

// A listener on its own thread that hands every accepted socket to the server's acceptance, or
// (the yardstick) closes it at once; its thread's heap is the one counted.
class Listener : public server::testing::PeerListener {
 public:
  explicit Listener(bool admit) : PeerListener(1, admit, [] { t_counted = true; }) {}
};

// All but the last byte of a frame of HANDSHAKE_MAX_FRAME bytes: the header of the frame codec
// for that length, then the payload.
std::vector<std::uint8_t> almost_full_frame() {
  se::BytesCodec codec;
  se::FrameBuffer out;
  std::vector<std::uint8_t> payload(server::HANDSHAKE_MAX_FRAME, 0x61);
  (void)codec.encode_frame(payload, out);
  const std::span<const std::uint8_t> frame = out.bytes();
  return {frame.begin(), frame.end() - (frame.empty() ? 0 : 1)};
}

// One batch of concurrent clients: each connects from one of the loopback sources, optionally
// sends `first`, and waits for the server's first bytes or its close.
struct Clients {
  asio::io_context io;
  std::vector<tcp::socket> sockets;
  int seen = 0;
  std::int64_t greeted = 0;  // clients that received a signed identity

  void batch(const tcp::endpoint& server_end, const std::vector<std::uint8_t>& first) {
    sockets.clear();
    sockets.reserve(kBatch);
    seen = 0;
    for (int i = 0; i < kBatch; ++i) {
      tcp::socket& socket = sockets.emplace_back(io);
      socket.open(tcp::v4());
      const asio::ip::address_v4 source(asio::ip::address_v4::bytes_type{
          127, 0, 1, static_cast<unsigned char>(1 + i % kSources)});
      socket.bind({source, 0});
      asio::co_spawn(io, client(socket, server_end, first), asio::detached);
    }
    io.run();
    io.restart();
  }

  // A reset rather than a close: nothing is left in TIME_WAIT across batches.
  void drop() {
    for (tcp::socket& socket : sockets) {
      boost::system::error_code ignored;
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
    }
    sockets.clear();
  }

  asio::awaitable<void> client(tcp::socket& socket, tcp::endpoint server_end,
                               const std::vector<std::uint8_t>& first) {
    boost::system::error_code ec;
    co_await socket.async_connect(server_end, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !first.empty()) {
      co_await asio::async_write(socket, asio::buffer(first),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    std::uint8_t some[512];
    std::size_t n = 0;
    if (!ec) {
      n = co_await socket.async_read_some(asio::buffer(some),
                                          asio::redirect_error(asio::use_awaitable, ec));
    }
    if (n > 0) ++greeted;
    ++seen;
  }
};

void admission_bench(benchmark::State& state, bool admit) {
  {
    Listener listener(admit);
    Clients clients;
    for (auto _ : state) {
      clients.batch(listener.endpoint(), {});
      clients.drop();
    }
    state.counters["greeted_per_batch"] =
        static_cast<double>(clients.greeted) / static_cast<double>(state.iterations());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}

void BM_Admission(benchmark::State& state) { admission_bench(state, true); }
void BM_RawAcceptClose(benchmark::State& state) { admission_bench(state, false); }
BENCHMARK(BM_Admission)->UseRealTime();
BENCHMARK(BM_RawAcceptClose)->UseRealTime();

// The heap held while a batch of clients each pushes an almost complete largest frame; only the
// admitted (at most 64) read theirs.
void BM_AdmissionMemory(benchmark::State& state) {
  // Arg 1: every client pushes an almost complete largest frame; arg 0: nothing.
  const std::vector<std::uint8_t> frame =
      state.range(0) ? almost_full_frame() : std::vector<std::uint8_t>();
  std::int64_t worst = 0;
  std::size_t admitted = 0;
  {
    Listener listener(true);
    const server::UnauthenticatedConnections& table = *listener.server()->unauthenticated;
    Clients clients;
    for (auto _ : state) {
      // The previous batch's connections are gone before the baseline is taken.
      while (table.size() != 0) std::this_thread::yield();
      const std::int64_t baseline = g_live.load();
      g_peak.store(baseline);
      clients.batch(listener.endpoint(), frame);
      // The admitted connections read their frames after sending their signed identities: the
      // peak is taken, with the clients still connected, once the heap has settled.
      std::int64_t last = -1;
      for (int settled = 0, rounds = 0; settled < 3 && rounds < 200; ++rounds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::int64_t now = g_live.load();
        settled = now == last ? settled + 1 : 0;
        last = now;
      }
      worst = std::max(worst, g_peak.load() - baseline);
      admitted = std::max(admitted, table.size());
      clients.drop();
    }
  }
  state.counters["peak_heap_MiB"] = static_cast<double>(worst) / (1024.0 * 1024.0);
  state.counters["bound_MiB"] = static_cast<double>(kMemoryBound) / (1024.0 * 1024.0);
  state.counters["of_bound"] = static_cast<double>(worst) / static_cast<double>(kMemoryBound);
  state.counters["admitted"] = static_cast<double>(admitted);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_AdmissionMemory)->Arg(0)->Arg(1)->UseRealTime()->Iterations(20);

// Prints as usual, keeps each run's rate for the ratios and the memory runs' share of the bound.
class AcceptReporter : public bench::RatioReporter {
 public:
  AcceptReporter() : RatioReporter({"items_per_second"}) {}

  void print_ratio(const std::string& name, const std::string& bound, const char* unit) const {
    const auto r = ratios(name, bound);
    if (!r) return;
    std::printf(
        "%s / %s over %zu runs: median %.3f (%.0f of %.0f %s), lowest %.3f (%.0f of %.0f %s)\n",
        name.c_str(), bound.c_str(), r->runs, r->median.ratio, r->median.rate, r->median.bound_rate,
        unit, r->lowest.ratio, r->lowest.rate, r->lowest.bound_rate, unit);
  }

  void print_memory() const {
    if (memory_.empty()) return;
    std::printf("peak heap of the flood with largest frames: at most %.3f of 64 x 128 KiB\n",
                *std::max_element(memory_.begin(), memory_.end()));
  }

 protected:
  void keep(const Run& run) override {
    const auto memory = run.counters.find("of_bound");
    if (memory != run.counters.end()) memory_.push_back(memory->second.value);
  }

 private:
  std::vector<double> memory_;
};

}  // namespace

int main(int argc, char** argv) {
  // The configuration store keeps the device's signing key pair under the home folder: a
  // private one for the run.
  static char home[] = "/tmp/server-accept-bench-XXXXXX";
  if (::mkdtemp(home) == nullptr || sodium_init() < 0) return 1;
  ::setenv("HOME", home, 1);
  ::setenv("XDG_CONFIG_HOME", (std::string(home) + "/.config").c_str(), 1);
  vqz_common::config::set_id("123456789");
  const auto pair = vqz_common::config::get_key_pair();
  g_device_pk = pair.public_key;
  g_device_sk = pair.secret_key;
  if (g_device_pk.size() != crypto_sign_PUBLICKEYBYTES) return 1;

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  AcceptReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::fflush(stdout);
  reporter.print_ratio("BM_KeyExchangeLoopback/real_time", "BM_KeyExchangeBare/real_time",
                       "exchanges/s");
  reporter.print_ratio("BM_Admission/real_time", "BM_RawAcceptClose/real_time", "connections/s");
  reporter.print_memory();
  return 0;
}
