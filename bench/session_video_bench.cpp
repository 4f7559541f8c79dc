// The controlling side's video path per frame: a frame as it arrives from the peer (message
// bytes) through the dispatch, the display's queue or key-frame bypass, the handler thread's
// decoder and the hand-off of the image, beside the decoder alone on the same frames, in one run.
// One iteration is a group of pictures: a key frame and 59 delta frames of a moving 1280x720
// scene (VP9), encoded once for the whole run. Each benchmark runs a fixed number of iterations
// per repetition, and its repetitions are interleaved with the other's, so that the n-th runs of
// the two make one ratio over the same frames; the median of those ratios is the figure.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_support.h"
#include "libs/base/proto/message_codec.h"
#include "libs/pixora/src/common/codec_test_support.h"
#include "libs/pixora/src/common/decoder.h"
#include "libs/pixora/src/common/vpxcodec.h"
#include "src/client/io_loop.h"

namespace {

namespace asio = boost::asio;
namespace pc = pixora::common;
namespace client = libquorvane::client;

constexpr int kGroup = 60;
// Pinned, so that every repetition of both benchmarks decodes the same 480 frames.
constexpr int kGroupsPerRun = 8;
constexpr int kRepetitions = 15;
constexpr std::uint32_t kW = 1280, kH = 720;

const std::vector<vqz::VideoFrame>& group() {
  static const std::vector<vqz::VideoFrame> frames = [] {
    std::vector<vqz::VideoFrame> out;
    auto encoder = pc::vpx_encoder_new(
        pc::VpxEncoderConfig{kW, kH, 1.0f, pc::VpxCodecId::kVP9, kGroup}, false, 2);
    if (!encoder) std::abort();
    for (int i = 0; static_cast<int>(out.size()) < kGroup && i < kGroup * 4; ++i) {
      auto pic = pc::codec_test::moving_scene(kW, kH, i);
      auto yuv = pc::codec_test::to_layout(pic, (*encoder)->yuv_layout());
      if (auto f = (*encoder)->encode_to_video_frame(pc::EncodeInput::from_yuv(yuv), i * 33))
        out.push_back(*f);
    }
    if (out.size() != kGroup) std::abort();
    return out;
  }();
  return frames;
}

void BM_DecodeAlone(benchmark::State& state) {
  const auto& frames = group();
  pc::Decoder decoder = pc::decoder_new(pc::CodecFormat::kVP9);
  pc::ImageRgb rgb;
  std::size_t handed = 0;
  for (auto _ : state) {
    for (const auto& f : frames) {
      vqz::Chroma chroma{};
      auto r = decoder.handle_video_frame(f, rgb, chroma);
      if (r && *r) handed += rgb.w;
    }
    benchmark::DoNotOptimize(handed);
  }
  state.SetItemsProcessed(state.iterations() * kGroup);
}

void BM_ReceiveDecodeHandOff(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> wire;
  for (const auto& f : group()) {
    vqz::Message m;
    m.set_video_frame(f);
    auto bytes = base::proto::message_write_to_bytes(m);
    std::span<const std::uint8_t> view(*bytes);
    wire.emplace_back(view.begin(), view.end());
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t images = 0;
  // Counts the decoded images.
  struct CountedImages final : client::ImageSink {
    CountedImages(std::mutex& m, std::condition_variable& c, std::uint64_t& n)
        : mutex(m), cv(c), images(n) {}
    void on_image(std::size_t, const pc::ImageRgb&) override {
      std::lock_guard lock(mutex);
      ++images;
      cv.notify_one();
    }
    std::mutex& mutex;
    std::condition_variable& cv;
    std::uint64_t& images;
  };
  client::SessionLoopHooks hooks;
  hooks.images = std::make_shared<CountedImages>(mutex, cv, images);
  client::Session session;
  asio::io_context io;
  vqz_common::transport::FramedStream none;
  {
    client::SessionLoop loop(session, hooks);
    loop.first_video_frame = true;
    loop.local_option = [](std::string_view) { return std::string(); };
    std::uint64_t target = 0;
    for (auto _ : state) {
      for (const auto& bytes : wire) {
        auto frame = base::proto::Bytes(std::span<const std::uint8_t>(bytes));
        auto go = asio::co_spawn(io, client::io_loop_handle_message(loop, std::move(frame), none),
                                 asio::use_future);
        io.restart();
        io.run();
        benchmark::DoNotOptimize(go.get());
      }
      target += kGroup;
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return images >= target; });
    }
  }
  state.SetItemsProcessed(state.iterations() * kGroup);
}

BENCHMARK(BM_DecodeAlone)->UseRealTime()->Iterations(kGroupsPerRun)->Repetitions(kRepetitions);
BENCHMARK(BM_ReceiveDecodeHandOff)
    ->UseRealTime()
    ->Iterations(kGroupsPerRun)
    ->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  // The repetitions of the two benchmarks interleaved unless the command line says otherwise.
  const bench::InterleavedArgs interleaved(argc, argv);
  return bench::run_with_ratios(
      argc, argv, {"items_per_second"}, [&](bench::RatioReporter& reporter) {
        std::printf(
            "receive + decode + hand-off over decode alone (time per frame, median x lowest):\n");
        const std::string pinned = "/iterations:" + std::to_string(kGroupsPerRun) +
                                   "/repeats:" + std::to_string(kRepetitions) + "/real_time";
        reporter.print_time_ratio("VP9 1280x720, 480 frames a run", "BM_DecodeAlone" + pinned,
                                  "BM_ReceiveDecodeHandOff" + pinned);
      });
}
