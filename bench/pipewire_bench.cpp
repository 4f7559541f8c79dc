// The frame source's pull of a 1080p BGRx image (compare with the previous one, keep a copy,
// hold the mapped sample) beside one memcpy of its 8,294,400 bytes, for a changed and an
// unchanged image. The samples come from an appsrc, so what is measured is our pull and the
// hand-over between GStreamer threads, not PipeWire's transport.

#include <gst/app/gstappsrc.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/ratio_reporter.h"
#include "libs/pixora/src/wayland/pipewire.h"

namespace {

using namespace pixora::wayland;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// The braces make the product a std::size_t from the first factor on. The caps string in Feed
// repeats 1920x1080 BGRx, so a new size has to be changed in both places.
constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 4;

void BM_Memcpy1080p(benchmark::State& state) {
  std::vector<std::uint8_t> from(kFrameBytes, 1), to(kFrameBytes);
  for (auto _ : state) {
    // Alters the source before each copy, so that no two iterations copy identical input.
    from[0]++;
    std::memcpy(to.data(), from.data(), kFrameBytes);
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_Memcpy1080p)->UseRealTime();

struct Feed {
  GstElement* src = nullptr;
  std::unique_ptr<PipewireFrameSource> source;
  GstCaps* caps = nullptr;
  GstBuffer* frames[2] = {nullptr, nullptr};

  Feed() {
    gstreamer_init();
    // With sync=false the sink hands samples over without waiting for the clock, and with
    // max-buffers=1 drop=true it keeps only the newest one.
    GstElement* pipeline = gst_parse_launch(
        "appsrc name=src format=time ! appsink name=sink sync=false max-buffers=1 drop=true",
        nullptr);
    src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    caps = gst_caps_from_string("video/x-raw,format=BGRx,width=1920,height=1080");
    gst_app_src_set_caps(GST_APP_SRC(src), caps);
    source = std::move(*PipewireFrameSource::adopt(pipeline, sink, base::system_clock()));
    // gst_bin_get_by_name returned a reference of its own. The sink's is dropped here, while the
    // one on src lasts until the destructor because pull_one pushes through it.
    gst_object_unref(sink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    for (int i = 0; i < 2; ++i) {
      frames[i] = gst_buffer_new_allocate(nullptr, kFrameBytes, nullptr);
      GstMapInfo map;
      gst_buffer_map(frames[i], &map, GST_MAP_WRITE);
      // Frame 0 is filled with 0x40 and frame 1 with 0x41, so the two images differ in every byte.
      std::memset(map.data, 0x40 + i, map.size);
      gst_buffer_unmap(frames[i], &map);
    }
  }
  ~Feed() {
    source.reset();
    for (GstBuffer* b : frames) gst_buffer_unref(b);
    gst_caps_unref(caps);
    gst_object_unref(src);
  }
  bool pull_one(int which) {
    // The push consumes one reference, so an extra one is taken. Without it the buffer could be
    // freed after its first trip and not be pushed again.
    gst_app_src_push_buffer(GST_APP_SRC(src), gst_buffer_ref(frames[which]));
    auto pixels = source->pull(1000);
    return pixels.has_value();
  }
};

void BM_PipewirePull1080p(benchmark::State& state) {
  Feed feed;
  const bool changed = state.range(0) != 0;
  int which = 0;
  feed.pull_one(1);
  for (auto _ : state) {
    if (changed) which ^= 1;
    if (!feed.pull_one(which)) {
      state.SkipWithError("pull failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}
// Argument 1 is the changed image and 0 the unchanged one. Wall time counts because part of the
// work runs on GStreamer's threads. The argument and UseRealTime both enter the name, as in
// BM_PipewirePull1080p/1/real_time, which print_ratios looks up literally.
BENCHMARK(BM_PipewirePull1080p)->Arg(1)->Arg(0)->UseRealTime();

class PullRatioReporter : public bench::RatioReporter {
 public:
  void print_ratios() const {
    std::printf("\nTime ratios (median, lowest):\n");
    print_time_ratio("changed 1080p PipeWire pull vs memcpy", "BM_Memcpy1080p/real_time",
                     "BM_PipewirePull1080p/1/real_time");
    print_time_ratio("unchanged 1080p PipeWire pull vs memcpy", "BM_Memcpy1080p/real_time",
                     "BM_PipewirePull1080p/0/real_time");
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PullRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The ratios need the finished runs, so this follows RunSpecifiedBenchmarks.
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
