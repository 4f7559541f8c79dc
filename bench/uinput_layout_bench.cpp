// The character table build for the us, de and fr layouts (compile the keymap, probe the
// modifiers, fill the eight maps), reported beside the one second the refresh throttle allows
// between two refreshes: the counter "share_of_throttle" is the build time divided by one
// second (goal: at most 0.1, so a refresh never costs the input path a noticeable share).
#include <benchmark/benchmark.h>

#include <chrono>

#include "src/server/uinput/layout/layout_table.h"

namespace {

using libquorvane::server::uinput::layout::build_layout_table;
using libquorvane::server::uinput::layout::XkbNames;

void BM_LayoutTableBuild(benchmark::State& state) {
  static const char* kLayouts[] = {"us", "de", "fr"};
  const char* layout = kLayouts[state.range(0)];
  std::chrono::nanoseconds total{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto table = build_layout_table(XkbNames{"pc105", layout, "", ""});
    total += std::chrono::steady_clock::now() - start;
    if (!table) state.SkipWithError(table.error().message().c_str());
    benchmark::DoNotOptimize(table);
  }
  state.SetLabel(layout);
  const double per_build =
      std::chrono::duration<double>(total).count() / static_cast<double>(state.iterations());
  state.counters["share_of_throttle"] = per_build / 1.0;
}
BENCHMARK(BM_LayoutTableBuild)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
