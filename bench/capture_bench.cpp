// X11 shared-memory capture of a 1920x1080 screen of depth 24 on Xvfb, changed between frames
// and still, beside one memcpy of its 8,294,400 bytes; and frame conversion to I420 and I444
// beside the bare libyuv call for the same frame. Goals: a changed capture within 3x the memcpy
// (the server's write into the segment, our comparison and copy, fused), conversion within
// 1.05x of libyuv alone.
#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>
#include <stdlib.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/ratio_reporter.h"
#include "libs/pixora/src/common/capturer.h"
#include "libs/pixora/src/common/convert.h"
#include "libs/pixora/src/common/x11_display.h"
#include "tests/support/xvfb.h"

namespace {

using namespace pixora::common;

constexpr std::size_t kWidth = 1920, kHeight = 1080;
constexpr std::size_t kFrameBytes = kWidth * 4 * kHeight;  // 8,294,400

std::unique_ptr<test_support::Xvfb>& xvfb() {
  static std::unique_ptr<test_support::Xvfb> server = [] {
    test_support::XvfbOptions options;
    options.width = kWidth;
    options.height = kHeight;
    auto started = test_support::Xvfb::start(options);
    if (!started) return std::unique_ptr<test_support::Xvfb>();
    for (const auto& [name, value] : (*started)->env()) ::setenv(name.c_str(), value.c_str(), 1);
    return std::move(*started);
  }();
  return server;
}

// Draws one pixel of the top-left corner on a connection of its own and waits until the server
// has done it: the changed bytes come first, so the whole image is copied.
class Painter {
 public:
  Painter() : c_(xcb_connect(nullptr, nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, root_, 0, nullptr);
  }
  ~Painter() { xcb_disconnect(c_); }
  void paint(std::uint32_t pixel) {
    xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, gc_, 1, 1, 0, 0, 0, 24, 4,
                  reinterpret_cast<const std::uint8_t*>(&pixel));
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  xcb_gcontext_t gc_ = 0;
};

std::unique_ptr<Capturer> screen_capturer(benchmark::State& state) {
  if (!xvfb()) {
    state.SkipWithError("Xvfb did not start");
    return nullptr;
  }
  auto displays = x11_display_list();
  if (!displays || displays->empty()) {
    state.SkipWithError("no display");
    return nullptr;
  }
  auto capturer = capturer_new(displays->front());
  if (!capturer) {
    state.SkipWithError(capturer.error().message().c_str());
    return nullptr;
  }
  return std::move(*capturer);
}

void BM_Memcpy1080p(benchmark::State& state) {
  std::vector<std::uint8_t> from(kFrameBytes, 1), to(kFrameBytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kFrameBytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    from[0] ^= 1;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_Memcpy1080p)->UseRealTime();

void BM_ShmCaptureChanged1080p(benchmark::State& state) {
  auto capturer = screen_capturer(state);
  if (!capturer) return;
  Painter painter;
  std::uint32_t pixel = 0;
  for (auto _ : state) {
    state.PauseTiming();
    painter.paint(++pixel & 0xFFFFFF);
    state.ResumeTiming();
    auto frame = capturer->frame(std::chrono::nanoseconds(0));
    if (!frame) {
      state.SkipWithError(frame.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(frame->data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
// Wall time: the X server's write into the segment is part of every capture.
BENCHMARK(BM_ShmCaptureChanged1080p)->UseRealTime();

void BM_ShmCaptureUnchanged1080p(benchmark::State& state) {
  auto capturer = screen_capturer(state);
  if (!capturer) return;
  (void)capturer->frame(std::chrono::nanoseconds(0));
  for (auto _ : state) {
    auto frame = capturer->frame(std::chrono::nanoseconds(0));
    if (frame || !is_would_block(frame.error())) {
      state.SkipWithError("an unchanged screen was handed out");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_ShmCaptureUnchanged1080p)->UseRealTime();

// The fused comparison and copy of the unchanged-image rule (the frame history a source keeps
// when it has nowhere else to hold its last image) over a 1080p image whose first pixel changes
// each time (all of it copied), and over a still one (all of it compared). The X11 capturer
// compares its two segments in place instead: nothing for a changed image, one pass over both
// for a still one.
void BM_FrameHistory1080p(benchmark::State& state) {
  const bool changing = state.range(0) != 0;
  std::vector<std::uint8_t> image(kFrameBytes, 3);
  FrameHistory history;
  history.observe(image);
  for (auto _ : state) {
    if (changing) image[0] ^= 1;
    benchmark::DoNotOptimize(history.observe(image));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_FrameHistory1080p)->Arg(1)->Arg(0)->UseRealTime();

struct ConvertFixture {
  std::vector<std::uint8_t> bgra;
  YuvLayout layout;
  std::vector<std::uint8_t> dst, scratch;
  explicit ConvertFixture(Pixfmt target) : bgra(kFrameBytes) {
    for (std::size_t i = 0; i < bgra.size(); ++i)
      bgra[i] = static_cast<std::uint8_t>(i * 7 + i / 7680);
    layout.pixfmt = target;
    layout.w = kWidth;
    layout.h = kHeight;
    if (target == Pixfmt::kI444) {
      layout.stride = {kWidth, kWidth, kWidth};
      layout.u = kWidth * 1088;
      layout.v = 2 * kWidth * 1088;
    } else {
      layout.stride = {kWidth, kWidth / 2, kWidth / 2};
      layout.u = kWidth * kHeight;
      layout.v = kWidth * kHeight * 5 / 4;
    }
  }
  Frame frame() const { return Frame{{kWidth * 4}, bgra, kWidth, kHeight, Pixfmt::kBGRA}; }
};

void BM_ConvertToYuv(benchmark::State& state) {
  ConvertFixture f(static_cast<Pixfmt>(state.range(0)));
  const Frame frame = f.frame();
  for (auto _ : state) {
    auto done = convert_to_yuv(frame, f.layout, f.dst, f.scratch);
    if (!done) {
      state.SkipWithError(done.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(f.dst.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_ConvertToYuv)
    ->Arg(static_cast<int>(Pixfmt::kI420))
    ->Arg(static_cast<int>(Pixfmt::kI444));

void BM_BareLibyuv(benchmark::State& state) {
  const auto target = static_cast<Pixfmt>(state.range(0));
  ConvertFixture f(target);
  f.dst.resize(target == Pixfmt::kI444 ? 1088 * kWidth * 3 : kHeight * kWidth * 2);
  const int w = kWidth, h = kHeight, s = kWidth * 4;
  std::uint8_t* y = f.dst.data();
  std::uint8_t* u = y + f.layout.u;
  std::uint8_t* v = y + f.layout.v;
  const int sy = static_cast<int>(f.layout.stride[0]), su = static_cast<int>(f.layout.stride[1]),
            sv = static_cast<int>(f.layout.stride[2]);
  for (auto _ : state) {
    if (target == Pixfmt::kI444)
      libyuv::ARGBToI444(f.bgra.data(), s, y, sy, u, su, v, sv, w, h);
    else
      libyuv::ARGBToI420(f.bgra.data(), s, y, sy, u, su, v, sv, w, h);
    benchmark::DoNotOptimize(f.dst.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_BareLibyuv)
    ->Arg(static_cast<int>(Pixfmt::kI420))
    ->Arg(static_cast<int>(Pixfmt::kI444));

class CaptureRatioReporter : public bench::RatioReporter {
 public:
  // Times over the yardstick's time (1.00 x: as fast), the median and the lowest of the runs.
  void print_ratios() const {
    std::printf("\nTime ratios (median, lowest):\n");
    print_time_ratio("changed 1080p SHM capture vs memcpy (goal <= 3)", "BM_Memcpy1080p/real_time",
                     "BM_ShmCaptureChanged1080p/real_time");
    print_time_ratio("unchanged 1080p SHM capture vs memcpy", "BM_Memcpy1080p/real_time",
                     "BM_ShmCaptureUnchanged1080p/real_time");
    print_time_ratio("frame history, changed (compare and copy)", "BM_Memcpy1080p/real_time",
                     "BM_FrameHistory1080p/1/real_time");
    print_time_ratio("frame history, unchanged (compare)", "BM_Memcpy1080p/real_time",
                     "BM_FrameHistory1080p/0/real_time");
    print_time_ratio("convert_to_yuv I420 vs ARGBToI420 (goal <= 1.05)", "BM_BareLibyuv/3",
                     "BM_ConvertToYuv/3");
    print_time_ratio("convert_to_yuv I444 vs ARGBToI444 (goal <= 1.05)", "BM_BareLibyuv/5",
                     "BM_ConvertToYuv/5");
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CaptureRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  xvfb().reset();
  benchmark::Shutdown();
  return 0;
}
