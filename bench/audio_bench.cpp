// Each block's time from the capture channel handing it over to its PCM decoded at the
// subscriber; p99 against one Opus frame (10 ms), the goal being at most 2.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "src/audio/playback.h"
#include "src/server/audio_service/audio_service.h"

namespace {

using namespace libquorvane;
using Clock = std::chrono::steady_clock;
constexpr int kBlocks = 1000;

struct Timing {
  Clock::time_point handed;
  std::vector<double> latencies_ms;
};

class ToneChannel final : public server::audio_service::CaptureChannel {
 public:
  ToneChannel(Timing& timing, int blocks) : timing_(timing), blocks_(blocks) {}
  boost::asio::awaitable<base::Result<void>> send_source(std::string) override {
    co_return base::Result<void>{};
  }
  boost::asio::awaitable<base::Result<std::vector<std::uint8_t>>> next_frame() override {
    if (sent_ == blocks_) co_return base::make_error("end");
    std::vector<float> block(960);
    for (int i = 0; i < 480; ++i) {
      const double t = (sent_ * 480.0 + i) / 48000.0;
      block[2 * i] = block[2 * i + 1] =
          static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * t));
    }
    ++sent_;
    std::vector<std::uint8_t> frame(3840);
    std::memcpy(frame.data(), block.data(), 3840);
    timing_.handed = Clock::now();
    co_return frame;
  }

 private:
  Timing& timing_;
  int blocks_;
  int sent_ = 0;
};

struct NoSleep final : server::service::Sleeper {
  void sleep(std::chrono::nanoseconds) override {}
};

struct DecodingSender final : server::service::MessageSender {
  DecodingSender(Timing& t) : timing(t), decoder(*audio::AudioDecoder::create(48000, 2)) {}
  bool try_send(server::service::QueuedMessage item) override {
    if (!item.message->has_audio_frame()) return true;
    auto pcm = decoder.decode(item.message->audio_frame().data.span());
    benchmark::DoNotOptimize(pcm.data());
    timing.latencies_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - timing.handed).count());
    return true;
  }
  Timing& timing;
  audio::AudioDecoder decoder;
};

void BM_AudioBlockToDecodedPcm(benchmark::State& state) {
  Timing timing;
  NoSleep sleeper;
  base::FakeClock clock;
  for (auto _ : state) {
    auto service = server::service::PlainServiceHandle::create(
        "audio", true, server::service::LoopTiming{&clock, &sleeper});
    service.service()->subscribe(
        server::service::ServiceSubscriber{1, std::make_shared<DecodingSender>(timing), nullptr});
    server::audio_service::AudioInputRecord input;
    server::audio_service::AudioServiceDeps deps;
    deps.is_nologin_shell_user = [] { return false; };
    deps.audio_input = [] { return std::string(); };
    deps.connect =
        [&timing]() -> boost::asio::awaitable<
                        base::Result<std::unique_ptr<server::audio_service::CaptureChannel>>> {
      co_return std::make_unique<ToneChannel>(timing, kBlocks);
    };
    benchmark::DoNotOptimize(server::audio_service::audio_service_run(service, input, deps));
  }
  auto& l = timing.latencies_ms;
  std::sort(l.begin(), l.end());
  const double p99 = l.empty() ? 0 : l[l.size() * 99 / 100];
  state.counters["p99_ms"] = p99;
  state.counters["p99_per_frame"] = p99 / 10.0;  // goal <= 2
}
BENCHMARK(BM_AudioBlockToDecodedPcm)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
