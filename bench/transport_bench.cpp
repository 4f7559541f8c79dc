// Frame codec throughput, and the framed stream (plain and sealed) over loopback TCP beside raw
// loopback TCP moving the same bytes in the same run: the ratio is what the README quotes. The
// sealed stream is also set beside its bound, crypto_secretbox_easy alone on one core for the
// same frame size, timed by the same wall clock. The run ends by printing both ratios; with
// --benchmark_repetitions (and --benchmark_enable_random_interleaving, so that the pairs ran
// close together) the n-th runs of the two make one ratio each, of which the median and the
// lowest are printed. Then the sending and the receiving thread's CPU time per sealed frame over
// the cipher's CPU time per frame alone, paired the same way: the median with its range.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "libs/vqz_common/transport/bytes_codec.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using vqz_common::transport::AnyStream;
using vqz_common::transport::BytesCodec;
using vqz_common::transport::FrameBuffer;
using vqz_common::transport::FramedStream;
using vqz_common::transport::Key;
using vqz_common::transport::make_tcp_framed_stream;
using vqz_common::transport::SessionEncryption;

constexpr std::size_t kFramesPerIteration = 256;

using bench::cpu_ns;
using bench::thread_cpu_ns;

void BM_EncodeFrame(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
  BytesCodec codec;
  FrameBuffer out(payload.size() + 8);
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(codec.encode_frame(payload, out));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_EncodeFrame)->Arg(64)->Arg(4096)->Arg(65536);

void BM_DecodeFrames(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  BytesCodec encoder;
  FrameBuffer wire;
  const std::vector<std::uint8_t> payload(size, 0x5A);
  for (int i = 0; i < 64; ++i) (void)encoder.encode_frame(payload, wire);
  const std::vector<std::uint8_t> bytes(wire.data(), wire.data() + wire.size());
  for (auto _ : state) {
    BytesCodec codec;
    FrameBuffer in(bytes.size());
    in.append(bytes);
    for (int i = 0; i < 64; ++i) benchmark::DoNotOptimize(codec.decode_frame(in));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 64 * size));
}
BENCHMARK(BM_DecodeFrames)->Arg(64)->Arg(4096)->Arg(65536);

// The bound of the sealed stream: sealing alone, one frame after another into one buffer, on
// one core.
void BM_SecretboxAlone(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  if (sodium_init() < 0) {
    state.SkipWithError("sodium_init failed");
    return;
  }
  const std::vector<std::uint8_t> payload(size, 0x5A);
  std::vector<std::uint8_t> sealed(size + crypto_secretbox_MACBYTES);
  Key key;
  key.fill(0x42);
  std::uint8_t nonce[crypto_secretbox_NONCEBYTES] = {};
  std::uint64_t sequence = 0;
  for (auto _ : state) {
    ++sequence;
    for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    crypto_secretbox_easy(sealed.data(), payload.data(), payload.size(), nonce, key.data());
    benchmark::DoNotOptimize(sealed.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_SecretboxAlone)->Arg(65536)->UseRealTime();

using bench::ReceivedCount;

using bench::Loopback;

// The yardstick: the same bytes as plain 64 KiB writes and reads.
void BM_RawTcp(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  Loopback link;
  const std::vector<std::uint8_t> chunk(size, 0x5A);
  ReceivedCount received;
  std::thread receiver([&] {
    std::vector<std::uint8_t> buf(size);
    boost::system::error_code ec;
    while (!ec) {
      received.add(link.server.read_some(asio::buffer(buf), ec));
    }
  });
  std::size_t expected = 0;
  for (auto _ : state) {
    auto writer = [&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < kFramesPerIteration; ++i) {
        co_await asio::async_write(link.client, asio::buffer(chunk), asio::use_awaitable);
      }
    };
    asio::co_spawn(link.send_ctx, writer(), asio::detached);
    link.send_ctx.restart();
    link.send_ctx.run();
    // Done when the peer has it all, not when the kernel took it.
    expected += kFramesPerIteration * size;
    received.wait_for(expected);
  }
  link.client.shutdown(tcp::socket::shutdown_send);
  receiver.join();
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kFramesPerIteration * size));
}
BENCHMARK(BM_RawTcp)->Arg(65536)->UseRealTime();

void framed_stream_bench(benchmark::State& state, bool sealed) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  Loopback link;
  Key key;
  key.fill(0x42);
  auto sender = make_tcp_framed_stream(AnyStream(std::move(link.client)), {});
  auto receiving = make_tcp_framed_stream(AnyStream(std::move(link.server)), {});
  if (sealed) {
    sender.set_encryption(SessionEncryption::shared_key(key),
                          vqz_common::transport::test_stream_threads());
    receiving.set_encryption(SessionEncryption::shared_key(key),
                             vqz_common::transport::test_stream_threads());
  }
  ReceivedCount received;
  std::uint64_t receiver_cpu_ns = 0;
  std::thread receiver([&] {
    const std::uint64_t start = thread_cpu_ns();
    auto reader = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto payload = co_await receiving.next();
        if (!payload || !*payload) co_return;
        received.add((*payload)->size());
      }
    };
    asio::co_spawn(link.recv_ctx, reader(), asio::detached);
    link.recv_ctx.run();
    receiver_cpu_ns = thread_cpu_ns() - start;
  });
  const std::vector<std::uint8_t> payload(size, 0x5A);
  std::size_t expected = 0;
  std::uint64_t sender_cpu_ns = 0;
  const std::uint64_t process_start_ns = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
  for (auto _ : state) {
    auto writer = [&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < kFramesPerIteration; ++i) (void)co_await sender.send(payload);
    };
    const std::uint64_t start = thread_cpu_ns();
    asio::co_spawn(link.send_ctx, writer(), asio::detached);
    link.send_ctx.restart();
    link.send_ctx.run();
    sender_cpu_ns += thread_cpu_ns() - start;
    expected += kFramesPerIteration * size;
    received.wait_for(expected);
  }
  const std::uint64_t process_cpu_ns = cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - process_start_ns;
  // Of the large frames, the share the sending thread began writing itself (the writer thread
  // lagged, or a run of inline writes followed a lag) rather than handing them to the writer.
  std::uint64_t handed = 0, inline_frames = 0, caller_bytes = 0;
  if (auto* tcp = sender.get_if<vqz_common::transport::TcpFramedStream>()) {
    const auto counts = tcp->connection().write_behind_counts();
    handed = counts.handed_off;
    inline_frames = counts.written_inline;
    caller_bytes = counts.caller_bytes;
  }
  sender.close();
  receiver.join();
  const auto frames = static_cast<double>(state.iterations() * kFramesPerIteration);
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kFramesPerIteration * size));
  // Where a frame's time goes on each side: the CPU the sending loop and the receiving thread
  // used per frame (a side that waits for the other uses less than the wall time per frame), and
  // what the whole process used, the threads that write behind and read ahead among it.
  state.counters["send_cpu_us"] = sender_cpu_ns / frames / 1e3;
  state.counters["recv_cpu_us"] = receiver_cpu_ns / frames / 1e3;
  state.counters["all_cpu_us"] = process_cpu_ns / frames / 1e3;
  if (sealed) {
    // Of the bytes of the large frames, the share the sending thread's own writes took.
    state.counters["caller_write_share"] =
        static_cast<double>(caller_bytes) / (frames * static_cast<double>(size));
  }
  if (handed + inline_frames > 0) {
    state.counters["inline_share"] =
        static_cast<double>(inline_frames) / static_cast<double>(handed + inline_frames);
  }
}

void BM_FramedStreamPlain(benchmark::State& state) { framed_stream_bench(state, false); }
void BM_FramedStreamSealed(benchmark::State& state) { framed_stream_bench(state, true); }
BENCHMARK(BM_FramedStreamPlain)->Arg(65536)->UseRealTime();
BENCHMARK(BM_FramedStreamSealed)->Arg(65536)->UseRealTime();

// Keeps, per run of the sealed stream, the CPU its sending and receiving threads used per frame,
// and per run of the cipher alone its CPU time per frame (one frame an iteration).
class TransportRatioReporter : public bench::RatioReporter {
 public:
  TransportRatioReporter() : RatioReporter({"bytes_per_second"}) {}

  // "<label> over N runs: median R (lowest-highest)": the n-th run's CPU per frame of `side`
  // (a counter of the sealed stream) over the n-th run's CPU per frame of the cipher alone.
  void print_cost_ratio(const char* label, const std::string& side) const {
    const auto measured = cpu_us_.find(side);
    const auto bound = cpu_us_.find(kCipher);
    if (measured == cpu_us_.end() || bound == cpu_us_.end()) return;
    const auto r = bench::paired_ratios(measured->second, bound->second);
    if (!r) return;
    std::printf(
        "%s over %zu runs: median %.3f (%.3f-%.3f), cipher alone %.1f us per frame in that run\n",
        label, r->runs, r->median.ratio, r->lowest.ratio, r->highest.ratio, r->median.bound_rate);
  }

  static constexpr const char* kCipher = "BM_SecretboxAlone/65536/real_time";
  static constexpr const char* kSealed = "BM_FramedStreamSealed/65536/real_time";

 protected:
  void keep(const Run& run) override {
    const std::string name = run.benchmark_name();
    if (name == kCipher) {
      cpu_us_[kCipher].push_back(run.GetAdjustedCPUTime() /
                                 benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e6);
    } else if (name == kSealed) {
      for (const char* counter : {"send_cpu_us", "recv_cpu_us"}) {
        if (auto found = run.counters.find(counter); found != run.counters.end()) {
          cpu_us_[counter].push_back(found->second.value);
        }
      }
    }
  }

 private:
  std::map<std::string, std::vector<double>> cpu_us_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TransportRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::fflush(stdout);
  reporter.print_throughput_ratio("BM_FramedStreamPlain/65536/real_time",
                                  "BM_RawTcp/65536/real_time");
  reporter.print_throughput_ratio(TransportRatioReporter::kSealed, TransportRatioReporter::kCipher);
  reporter.print_cost_ratio("sending thread's CPU per sealed frame / the cipher's", "send_cpu_us");
  reporter.print_cost_ratio("receiving thread's CPU per sealed frame / the cipher's",
                            "recv_cpu_us");
  return 0;
}
