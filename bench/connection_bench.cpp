// Video frames of 64 KiB through a running controlled-side connection: queued on its video
// channel, taken by the main loop's video branch and written to a sealed loopback TCP stream,
// read by a peer on the other end. Beside it, the yardstick: the same frames encoded and written
// straight to such a sealed stream by one task, read the same way. Paired ratios (median,
// lowest) are printed at the end; the goal is 0.9 or more.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <future>
#include <thread>

#include "bench/bench_support.h"
#include "bench/fake_connection_deps.h"
#include "bench/keyed_loopback.h"
#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/transport/session_encryption.h"
#include "src/server/connection/connection.h"
#include "src/server/connection/main_loop.h"

namespace {

namespace asio = boost::asio;
namespace conn = libquorvane::server::connection;
using vqz_common::transport::FramedStream;
using vqz_common::transport::SessionEncryption;

constexpr std::size_t kFrameSize = 64 * 1024;
constexpr int kFramesPerIteration = 64;

std::shared_ptr<const vqz::Message> video_frame() {
  auto m = std::make_shared<vqz::Message>();
  auto& frame = m->mut_video_frame().mut_vp9s().frames.emplace_back();
  frame.data = base::proto::Bytes(std::vector<std::uint8_t>(kFrameSize, 0x5a));
  frame.key = true;
  return m;
}

// Hands the first message's connection to the bench: its video sender.
class BenchHandlers final : public conn::ConnectionHandlers {
 public:
  asio::awaitable<bool> dispatch_message(conn::Connection& c, vqz::Message) override {
    if (!handed_) video_.set_value(c.subscriber.video);
    handed_ = true;
    co_return true;
  }
  asio::awaitable<bool> send_logon_response(conn::Connection&) override { co_return true; }
  std::future<std::shared_ptr<libquorvane::server::service::MessageSender>> video() {
    return video_.get_future();
  }

 private:
  bool handed_ = false;
  std::promise<std::shared_ptr<libquorvane::server::service::MessageSender>> video_;
};

// The peer reads `count` frames; returns the bytes of the frames it read.
asio::awaitable<std::size_t> read_frames(FramedStream& peer, int count) {
  std::size_t bytes = 0;
  for (int i = 0; i < count;) {
    auto frame = co_await peer.next();
    if (!frame || !*frame) co_return bytes;
    auto message = base::proto::parse_message_from_bytes(**frame);
    if (message && message->has_video_frame()) {
      bytes += (*frame)->size();
      ++i;
    }
  }
  co_return bytes;
}

void BM_ConnectionVideo(benchmark::State& state) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runtime([&] { io.run(); });
  auto pair = bench::keyed_loopback(io);
  auto peer_strand = asio::make_strand(io);
  auto handlers = std::make_shared<BenchHandlers>();
  auto video_future = handlers->video();
  conn::ConnectionArgs args;
  args.peer_addr = pair.peer_addr;
  args.stream = std::move(pair.host);
  args.id = 7;
  auto done =
      asio::co_spawn(asio::make_strand(io),
                     conn::run_connection(std::move(args), bench::fake_connection_deps(handlers)),
                     asio::use_future);
  FramedStream& peer = pair.peer;
  vqz::Message hello;
  hello.mut_test_delay().from_client = true;
  auto say_hello = [&] {
    asio::co_spawn(
        peer_strand,
        [&]() -> asio::awaitable<void> {
          co_await peer.send(base::proto::message_write_to_bytes(hello));
        },
        asio::use_future)
        .get();
  };
  say_hello();
  auto video = video_future.get();
  if (!video) {
    state.SkipWithError("the connection handed no video sender");
    return;
  }
  const auto frame = video_frame();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto reading =
        asio::co_spawn(peer_strand, read_frames(peer, kFramesPerIteration), asio::use_future);
    for (int i = 0; i < kFramesPerIteration; ++i) {
      video->try_send({std::chrono::steady_clock::now(), frame});
    }
    bytes += reading.get();
    // The peer speaks now and then, so the silence rule never ends the run.
    say_hello();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  asio::co_spawn(
      peer_strand,
      [&]() -> asio::awaitable<void> {
        peer.close();
        co_return;
      },
      asio::use_future)
      .get();
  done.wait();
  work.reset();
  io.stop();
  runtime.join();
}

void BM_DirectVideo(benchmark::State& state) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runtime([&] { io.run(); });
  auto pair = bench::keyed_loopback(io);
  auto host_strand = asio::make_strand(io);
  auto peer_strand = asio::make_strand(io);
  const auto frame = video_frame();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto reading =
        asio::co_spawn(peer_strand, read_frames(pair.peer, kFramesPerIteration), asio::use_future);
    asio::co_spawn(
        host_strand,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kFramesPerIteration; ++i) {
            co_await conn::stream_send(pair.host, *frame);
          }
        },
        asio::use_future)
        .get();
    bytes += reading.get();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  pair.host.close();
  pair.peer.close();
  work.reset();
  io.stop();
  runtime.join();
}

BENCHMARK(BM_ConnectionVideo)->UseRealTime();
BENCHMARK(BM_DirectVideo)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(
      argc, argv, {"bytes_per_second"}, [](bench::RatioReporter& reporter) {
        reporter.print_throughput_ratio("BM_ConnectionVideo/real_time", "BM_DirectVideo/real_time");
      });
}
