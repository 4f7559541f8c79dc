// The main window's page to its first paint, beside an empty page, on an X server of the bench's
// own (Xvfb, 1920x1080, depth 24) with the real engine. Each pair opens a fresh window for each
// page, as the program does: the window made, index.html composed from its parts as the window
// start composes it (from texts in memory, as the program holds them), loaded, and the time until
// the page's first paint read from the page's own paint timing; then the same for an empty page.
// The two go in turns, first one then the other, so that neither always runs on a warmer
// machine. The figure is the median of the pairs' time ratios with their range. Goal: at most 3.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/ui/engine_test_support.h"
#include "src/ui/handler.h"
#include "src/ui/window_start.h"

namespace {

using namespace libquorvane::ui;

const qv_engine_api* g_api = nullptr;
// The pages' script errors: a page that fails while it starts paints less, and its figure would
// flatter it.
std::vector<std::string> g_page_errors;

// The main window's handler as far as the page's start asks it: each method by name, with the
// kind of answer the page reads (no peers, no options, an ID, the status "ready").
class StandInHandler : public Handler {
 public:
  uint32_t subscription() const override { return 0x700; }
  int script_call(qv_element*, std::string_view name, size_t, qv_value* const*,
                  qv_value** result) override {
    const auto starts = [&](std::string_view p) { return name.starts_with(p); };
    if (name == "get_connect_status") {
      qv_value* a = g_api->value_array();
      Value items[] = {Value::i32(g_api, 1), Value::boolean(g_api, true),
                       Value::text(g_api, "123456789")};
      for (size_t i = 0; i < 3; ++i) g_api->value_set_at(a, i, items[i].get());
      *result = a;
    } else if (name == "get_size") {
      qv_value* a = g_api->value_array();
      Value zero = Value::i32(g_api, 0);
      for (size_t i = 0; i < 4; ++i) g_api->value_set_at(a, i, zero.get());
      *result = a;
    } else if (name == "get_id") {
      *result = g_api->value_text("123456789", 9);
    } else if (name == "t" || name == "translate") {
      *result = g_api->value_text("text", 4);
    } else if (name == "get_mouse_time" || name.ends_with("_count")) {
      *result = g_api->value_int(0);
    } else if (starts("is_can_") || name == "is_process_trusted" || name == "is_installed_daemon") {
      *result = g_api->value_bool(1);
    } else if (starts("is_") || starts("has_") || starts("using_") || starts("current_is") ||
               starts("recent_") || starts("get_remember") || starts("show_")) {
      *result = g_api->value_bool(0);
    } else if (starts("get_recent") || starts("get_fav") || starts("get_lan") ||
               starts("get_langs") || name.ends_with("_list")) {
      *result = g_api->value_array();
    } else {
      *result = g_api->value_text("", 0);
    }
    return QV_HANDLED;
  }
};

// Empty but for one word: the page's paint timing counts only a paint with content.
const char kEmptyPage[] = "<!DOCTYPE html><html><head></head><body>Pelvantor</body></html>";

// The first paint's time as the page's clock has it (since the epoch, in milliseconds), asked
// of the page itself; nothing until it has painted.
constexpr char kFirstPaint[] =
    "(function () { var p = performance.getEntriesByType('paint'); "
    "return p.length ? performance.timeOrigin + p[0].startTime : null; })()";

std::optional<double> first_paint(qv_window* w) {
  struct Done {
    bool done = false;
    std::optional<double> at;
  } d;
  qv_value* expr = g_api->value_text(kFirstPaint, sizeof kFirstPaint - 1);
  qv_element* root = g_api->window_root(w);
  // The page's own eval, called as any page function is: it answers once the page is ready.
  g_api->element_call(
      root, "eval", 1, &expr,
      [](void* user, const qv_value* result, const char*) {
        auto* d = static_cast<Done*>(user);
        d->done = true;

        double at = 0;
        if (result && g_api->value_get_float(result, &at) == 0) d->at = at;
        int32_t i = 0;
        if (result && !d->at && g_api->value_get_int(result, &i) == 0) d->at = i;
      },
      &d);
  g_api->element_release(root);
  g_api->value_release(expr);
  pump_until([&] { return d.done; });
  return d.at;
}

double epoch_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

struct Texts {
  std::map<std::string, std::string, std::less<>> files;  // ui/ by name
  std::optional<std::string> operator()(std::string_view name) const {
    auto it = files.find(name);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
};

const Texts& ui_texts() {
  static const Texts texts = [] {
    Texts t;
    for (const auto& e : std::filesystem::directory_iterator(PELVANTOR_UI_DIR))
      if (e.is_regular_file()) t.files[e.path().filename().string()] = read_text_file(e.path());
    return t;
  }();
  return texts;
}

// One window from its making to its page's first paint, in milliseconds; nothing when the page
// did not paint within a minute.
std::optional<double> open_to_first_paint(bool index) {
  const Texts& texts = ui_texts();
  const double start = epoch_ms();
  qv_window* w = g_api->window_create(0x16);
  qv_handler h = to_engine(std::make_unique<StandInHandler>());
  g_api->window_attach_handler(w, &h);
  const std::string html =
      index ? compose_page_parts(*texts("index.html"), std::cref(texts)) : std::string(kEmptyPage);
  g_api->window_load_html(w, html.data(), html.size(), index ? "index.html" : "empty.html");
  g_api->window_show(w);
  std::optional<double> painted;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!(painted = first_paint(w)) && std::chrono::steady_clock::now() < deadline) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    pump_until([&] { return std::chrono::steady_clock::now() >= until; });
  }
  g_api->window_destroy(w);
  if (!painted) return std::nullopt;
  return *painted - start;
}

struct Pair {
  double index_ms, empty_ms;
  double ratio() const { return index_ms / empty_ms; }
};
std::vector<Pair> g_pairs;

void BM_IndexBesideEmptyPageToFirstPaint(benchmark::State& state) {
  static const bool started = [] {
    setenv("PELVANTOR_BINARY_DIR", PELVANTOR_BINARY_DIR, 0);
    // Xvfb shares no GPU buffers: WebKit's DMA-BUF renderer would paint nothing there.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    auto api = start_real_engine();
    if (!api) {
      std::fprintf(stderr, "%s\n", api.error().message().c_str());
      return false;
    }
    g_api = *api;
    g_api->set_debug_callback(
        [](void*, int severity, const char* subsystem, const char* message) {
          if (severity == 2 && g_page_errors.size() < 5)
            g_page_errors.push_back(std::string(subsystem) + ": " + message);
        },
        nullptr);
    // The first window of the process starts WebKit's shared processes: not measured.
    return open_to_first_paint(false) && open_to_first_paint(true);
  }();
  if (!started) {
    state.SkipWithError("the engine did not start or its first pages did not paint");
    return;
  }
  if (!g_page_errors.empty()) {
    state.SkipWithError(("the page failed: " + g_page_errors.front()).c_str());
    return;
  }
  for (auto _ : state) {
    const bool index_first = g_pairs.size() % 2 == 0;
    std::optional<double> first = open_to_first_paint(index_first);
    std::optional<double> second = open_to_first_paint(!index_first);
    if (!first || !second || *first <= 0 || *second <= 0) {
      state.SkipWithError("a page did not paint");
      return;
    }
    g_pairs.push_back(index_first ? Pair{*first, *second} : Pair{*second, *first});
    state.SetIterationTime((*first + *second) / 1000);
  }
  std::vector<Pair> sorted = g_pairs;
  std::sort(sorted.begin(), sorted.end(),
            [](const Pair& a, const Pair& b) { return a.ratio() < b.ratio(); });
  const Pair& median = sorted[sorted.size() / 2];
  state.counters["ratio"] = median.ratio();
  state.counters["index_ms"] = median.index_ms;
  state.counters["empty_ms"] = median.empty_ms;
}
BENCHMARK(BM_IndexBesideEmptyPageToFirstPaint)
    ->UseManualTime()
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_pairs.empty()) return 0;
  std::vector<Pair> sorted = g_pairs;
  std::sort(sorted.begin(), sorted.end(),
            [](const Pair& a, const Pair& b) { return a.ratio() < b.ratio(); });
  const Pair& median = sorted[sorted.size() / 2];
  std::printf(
      "\nindex.html composed and loaded to first paint / empty page, %zu pairs (goal <= 3):\n"
      "  median %.2f x (%.1f of %.1f ms), range %.2f to %.2f x, on %u cores\n",
      sorted.size(), median.ratio(), median.index_ms, median.empty_ms, sorted.front().ratio(),
      sorted.back().ratio(), std::thread::hardware_concurrency());
  return 0;
}
