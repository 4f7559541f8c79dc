// Fragmenting a frame for the data channel and joining the fragments again, beside the yardstick
// of the same bytes copied twice with memcpy (once into fragments, once into the message): the
// writer copies each byte once into its fragment and the reader once into the joined message, so
// memcpy twice is the bound. Frames of 64 KiB, 1 MiB and 8 MiB. At the end the program prints the
// ratios (goal: at least 0.5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "libs/vqz_common/webrtc/fragments.h"

namespace {

namespace webrtc = vqz_common::webrtc;
using Step = webrtc::FragmentReassembler::Step;

const std::int64_t kSizes[] = {64 << 10, 1 << 20, 8 << 20};

void BM_FragmentAndJoin(benchmark::State& state) {
  const std::vector<std::uint8_t> message(static_cast<std::size_t>(state.range(0)), 0x5A);
  webrtc::FragmentReassembler reassembler;
  std::size_t joined_bytes = 0;
  for (auto _ : state) {
    bool partial = false;
    auto sent = webrtc::write_fragments(message, partial, [&](std::vector<std::uint8_t> fragment) {
      auto step = reassembler.push(fragment);
      if (step && *step == Step::kJoined) {
        auto joined = reassembler.take_message();
        joined_bytes += joined.size();
        benchmark::DoNotOptimize(joined.data());
      }
      return base::Result<void>();
    });
    if (!sent) state.SkipWithError("send failed");
  }
  benchmark::DoNotOptimize(joined_bytes);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_MemcpyTwice(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> message(size, 0x5A);
  // The bound: both copies into memory allocated once, as no stream can (the format carries no
  // length, so the joined message grows as its fragments come).
  std::vector<std::uint8_t> fragment(webrtc::kFragmentPayload + 1);
  std::vector<std::uint8_t> joined(size);
  for (auto _ : state) {
    for (std::size_t offset = 0; offset < size; offset += webrtc::kFragmentPayload) {
      const std::size_t length = std::min(webrtc::kFragmentPayload, size - offset);
      std::memcpy(fragment.data() + 1, message.data() + offset, length);
      std::memcpy(joined.data() + offset, fragment.data() + 1, length);
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(joined.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_FragmentAndJoin)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);
BENCHMARK(BM_MemcpyTwice)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto size : kSizes) {
    const std::string arg = "/" + std::to_string(size);
    reporter.print_throughput_ratio("BM_FragmentAndJoin" + arg, "BM_MemcpyTwice" + arg);
  }
  benchmark::Shutdown();
  return 0;
}
