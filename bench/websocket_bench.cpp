// Throughput of the WebSocket session stream beside raw loopback TCP: 64 KiB payloads written
// to a peer that drains them. Prints the ratio of the two after the table, and that of masking
// a payload into a frame to copying it. Each run also reports
// the sending and the draining thread's CPU time per message ("send_us", "drain_us"): beside a
// busy neighbour the two threads share the cores with it, so both count.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "libs/vqz_common/transport/websocket_frame.h"
#include "libs/vqz_common/transport/websocket_stream.h"
#include "tests/support/run_task.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

constexpr std::size_t kPayload = 64 * 1024;

// Accepts one connection and reads until it ends, as a WebSocket server or a plain socket.
class Drain {
 public:
  explicit Drain(bool websocket)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, websocket] {
      tcp::socket s(io_);
      acceptor_.accept(s);
      const std::uint64_t start = bench::thread_cpu_ns();
      beast::error_code ec;
      if (websocket) {
        beast::websocket::stream<tcp::socket&> ws(s);
        ws.read_message_max(0);
        ws.accept(ec);
        beast::flat_buffer buffer;
        while (!ec) {
          ws.read(buffer, ec);
          buffer.consume(buffer.size());
        }
      } else {
        std::vector<char> buf(1 << 16);
        while (!ec) s.read_some(asio::buffer(buf), ec);
      }
      cpu_ns_ = bench::thread_cpu_ns() - start;
    });
  }
  ~Drain() { join(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Waits for the drain to end (its peer has closed) and returns its thread's CPU time.
  std::uint64_t join() {
    if (thread_.joinable()) thread_.join();
    return cpu_ns_;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::uint64_t cpu_ns_ = 0;
};

using test_support::run_on;

void report_cpu(benchmark::State& state, std::uint64_t send_ns, std::uint64_t drain_ns) {
  const double messages =
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["send_us"] = static_cast<double>(send_ns) / 1e3 / messages;
  state.counters["drain_us"] = static_cast<double>(drain_ns) / 1e3 / messages;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

void BM_RawTcp(benchmark::State& state) {
  Drain drain(false);
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), drain.port()));
  socket.set_option(tcp::no_delay(true));
  std::vector<std::uint8_t> payload(kPayload, 0x5a);
  const std::uint64_t start = bench::thread_cpu_ns();
  for (auto _ : state) asio::write(socket, asio::buffer(payload));
  const std::uint64_t send_ns = bench::thread_cpu_ns() - start;
  socket.close();
  report_cpu(state, send_ns, drain.join());
}

void BM_WebSocketStream(benchmark::State& state) {
  Drain drain(true);
  asio::io_context io;
  vqz_common::transport::TlsMemory tls_memory;
  auto stream = run_on(
      io, vqz_common::transport::open_websocket("ws://127.0.0.1:" + std::to_string(drain.port()),
                                                std::nullopt, 5000, tls_memory, std::nullopt));
  if (!stream) {
    state.SkipWithError(stream.error().message().c_str());
    return;
  }
  std::vector<std::uint8_t> payload(kPayload, 0x5a);
  // One task sends the messages one after another, as a session's sending task does.
  auto sender = [&]() -> asio::awaitable<base::Result<void>> {
    for (auto _ : state) {
      auto sent = co_await stream->send_bytes(payload);
      if (!sent) co_return sent;
    }
    co_return base::Result<void>();
  };
  const std::uint64_t start = bench::thread_cpu_ns();
  auto sent = run_on(io, sender());
  const std::uint64_t send_ns = bench::thread_cpu_ns() - start;
  if (!sent) state.SkipWithError(sent.error().message().c_str());
  stream->close();
  io.restart();
  io.run();
  report_cpu(state, send_ns, drain.join());
}

// Masking a 64 KiB payload into a frame, beside copying it.
void BM_Mask(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(kPayload, 0x5a);
  std::vector<std::uint8_t> frame(kPayload + vqz_common::transport::kWsMaxClientHeader);
  const vqz_common::transport::WsMaskKey key{0x01, 0x80, 0xfe, 0x5a};
  for (auto _ : state) {
    vqz_common::transport::ws_mask(frame.data() + 6, payload.data(), payload.size(), key);
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

void BM_Copy(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(kPayload, 0x5a);
  std::vector<std::uint8_t> frame(kPayload + vqz_common::transport::kWsMaxClientHeader);
  for (auto _ : state) {
    std::memcpy(frame.data() + 6, payload.data(), payload.size());
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

BENCHMARK(BM_RawTcp)->UseRealTime();
BENCHMARK(BM_WebSocketStream)->UseRealTime();
BENCHMARK(BM_Mask);
BENCHMARK(BM_Copy);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter({"bytes_per_second"});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (auto r = reporter.ratios("BM_WebSocketStream/real_time", "BM_RawTcp/real_time")) {
    std::printf("WebSocket stream / raw TCP throughput over %zu runs: median %.2f, lowest %.2f\n",
                r->runs, r->median.ratio, r->lowest.ratio);
  }
  if (auto r = reporter.ratios("BM_Mask", "BM_Copy")) {
    std::printf("masking / copying 64 KiB over %zu runs: median %.2f, lowest %.2f\n", r->runs,
                r->median.ratio, r->lowest.ratio);
  }
  benchmark::Shutdown();
  return 0;
}
