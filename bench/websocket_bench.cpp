// Throughput of the WebSocket session stream beside raw loopback TCP: 64 KiB payloads written
// to a peer that drains them. Prints the ratio of the two after the table.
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
#include <map>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "libs/vqz_common/transport/websocket_stream.h"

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
    });
  }
  ~Drain() { thread_.join(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

void BM_RawTcp(benchmark::State& state) {
  Drain drain(false);
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), drain.port()));
  socket.set_option(tcp::no_delay(true));
  std::vector<std::uint8_t> payload(kPayload, 0x5a);
  for (auto _ : state) asio::write(socket, asio::buffer(payload));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
  socket.close();
}

void BM_WebSocketStream(benchmark::State& state) {
  Drain drain(true);
  asio::io_context io;
  vqz_common::transport::TlsMemory tls_memory;
  auto stream = run(
      io, vqz_common::transport::open_websocket("ws://127.0.0.1:" + std::to_string(drain.port()),
                                                std::nullopt, 5000, tls_memory, std::nullopt));
  if (!stream) {
    state.SkipWithError(stream.error().message().c_str());
    return;
  }
  std::vector<std::uint8_t> payload(kPayload, 0x5a);
  for (auto _ : state) {
    auto sent = run(io, stream->send_bytes(payload));
    if (!sent) {
      state.SkipWithError(sent.error().message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
  stream->close();
  io.restart();
  io.run();
}

BENCHMARK(BM_RawTcp)->UseRealTime();
BENCHMARK(BM_WebSocketStream)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter({"bytes_per_second"});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (auto r = reporter.ratios("BM_WebSocketStream/real_time", "BM_RawTcp/real_time")) {
    std::printf("WebSocket stream / raw TCP throughput over %zu runs: median %.2f, lowest %.2f\n",
                r->runs, r->median.ratio, r->lowest.ratio);
  }
  benchmark::Shutdown();
  return 0;
}
