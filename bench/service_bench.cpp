// A service's fan-out of a 1 MiB video frame to 1, 8 and 64 subscribers, beside one memcpy of
// the frame in the same run: the frame is wrapped once and every subscriber gets a reference,
// so the fan-out stays below a single copy and its allocations do not grow with the number of
// subscribers. Allocations are counted by a global operator new hook and reported per frame.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "src/server/service/service.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace libquorvane::server::service;

constexpr std::size_t kFrame = 1 << 20;

// A connection's video queue as the session's queue sees it: the latest item is held until the
// next arrives (the queue's own storage is not what is measured).
class HoldingSender final : public MessageSender {
 public:
  bool try_send(QueuedMessage item) override {
    last_ = std::move(item);
    return true;
  }

 private:
  QueuedMessage last_;
};

vqz::Message frame_message(const base::proto::Bytes& payload) {
  vqz::EncodedVideoFrame frame;
  frame.data = payload;
  frame.key = true;
  vqz::EncodedVideoFrames frames;
  frames.frames.push_back(std::move(frame));
  vqz::VideoFrame video;
  video.set_vp9s(std::move(frames));
  vqz::Message message;
  message.set_video_frame(std::move(video));
  return message;
}

void BM_MemcpyFrame(benchmark::State& state) {
  std::vector<std::uint8_t> source(kFrame, 0x5a);
  std::vector<std::uint8_t> target(kFrame);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), kFrame);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrame));
}

void BM_FanOutFrame(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  auto service = PlainServiceHandle::create("monitor0", false);
  for (int id = 1; id <= subscribers; ++id) {
    auto video = std::make_shared<HoldingSender>();
    service.record().subscribe(ServiceSubscriber{id, std::make_shared<HoldingSender>(), video});
  }
  std::vector<std::uint8_t> bytes(kFrame, 0x5a);
  const base::proto::Bytes payload(bytes);
  // The encoder hands over a frame of its own each time; its payload buffer is shared.
  const vqz::Message prototype = frame_message(payload);
  std::uint64_t allocations = 0;
  std::size_t reached = 0;
  for (auto _ : state) {
    vqz::Message message = prototype;
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    ConnectionIds ids = service.send_video_frame(std::move(message));
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    reached += ids.size();
    benchmark::DoNotOptimize(ids.data());
  }
  if (reached != state.iterations() * static_cast<std::size_t>(subscribers)) {
    state.SkipWithError("a subscriber was missed");
  }
  state.counters["allocs_per_frame"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_MemcpyFrame);
BENCHMARK(BM_FanOutFrame)->Arg(1)->Arg(8)->Arg(64);

// Keeps each run's time per iteration, so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      auto it = run.counters.find("allocs_per_frame");
      if (it != run.counters.end()) allocs_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print() const {
    auto yardstick = times_.find("BM_MemcpyFrame");
    if (yardstick == times_.end()) return;
    for (const char* name : {"BM_FanOutFrame/1", "BM_FanOutFrame/8", "BM_FanOutFrame/64"}) {
      auto it = times_.find(name);
      if (it == times_.end()) continue;
      auto allocs = allocs_.find(name);
      std::printf("%s: %.3f x one memcpy of the 1 MiB frame, %.1f allocations per frame\n", name,
                  it->second / yardstick->second, allocs == allocs_.end() ? 0.0 : allocs->second);
    }
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> allocs_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print();
  return 0;
}
