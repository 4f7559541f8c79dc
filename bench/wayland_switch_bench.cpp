// What a switch costs the viewers on Wayland: the video service's run ends (a new subscriber, a
// codec change), its use of the shared capture table is the last one, the table is emptied and
// its PipeWire capturer closed, and the next run sets the capture up again (the portal session
// is still held, so no portal dialog) and waits for its first image. Beside it, the interval
// between two new images of the held capturer, the time a viewer waits for a frame anyway. The
// portal is ours on a private bus, the screen a live 1920x1080 PipeWire producer at 30 frames
// per second; the program's own capture table and set-up are measured. Prints how many frame
// intervals one switch takes (median and lowest of the paired runs).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "bench/ratio_reporter.h"
#include "libs/pixora/src/common/capturer.h"
#include "libs/vqz_common/runtime/blocking_pool.h"
#include "src/main/server_capture_wiring.h"
#include "src/server/start/server_start.h"
#include "src/server/wayland/wayland_setup.h"
#include "tests/e2e/in_process_server.h"
#include "tests/support/dbus_session.h"
#include "tests/support/mock_portal.h"
#include "tests/support/pipewire_fixture.h"
#include "tests/support/temp_home.h"

namespace {

using namespace std::chrono_literals;
// The program's capture, built in main below.
quorvane::ServerCapture* capture = nullptr;
libquorvane::server::wayland::WaylandCapture& wayland_capture() {
  return capture->wayland_capture();
}

// Runs the set-up of a new session to its end.
base::Result<void> set_up() {
  boost::asio::io_context io;
  std::optional<base::Result<void>> done;
  boost::asio::co_spawn(io, wayland_capture().portal_input_new_session(),
                        [&](std::exception_ptr failure, base::Result<void> result) {
                          done = failure ? base::make_error("the set-up threw") : std::move(result);
                        });
  io.run();
  if (!done) return base::make_error("the set-up did not end");
  return std::move(*done);
}

// Pulls from the table's capturer until a new image came; false after 10 s without one.
bool next_image() {
  auto record = wayland_capture().record(0);
  if (!record || !record->capturer) return false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto frame = record->capturer->frame(100ms);
    if (frame) return true;
    if (!pixora::common::is_would_block(frame.error())) return false;
  }
  return false;
}

void BM_HeldCaptureNextImage(benchmark::State& state) {
  if (!next_image()) {
    state.SkipWithError("no image from the held capturer");
    return;
  }
  for (auto _ : state) {
    if (!next_image()) {
      state.SkipWithError("no image from the held capturer");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_SwitchToFirstImage(benchmark::State& state) {
  for (auto _ : state) {
    // The ending run's use was the last: the table empties and the capturer closes.
    wayland_capture().wayland_capture_release();
    if (auto made = set_up(); !made) {
      state.SkipWithError(made.error().message().c_str());
      return;
    }
    wayland_capture().add_user();
    if (!next_image()) {
      state.SkipWithError("no first image after the switch");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

constexpr int kRepetitions = 5;
BENCHMARK(BM_HeldCaptureNextImage)->UseRealTime()->Iterations(30)->Repetitions(kRepetitions);
BENCHMARK(BM_SwitchToFirstImage)->UseRealTime()->Iterations(5)->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  auto pw = test_support::PipewireFixture::start();
  if (!pw) {
    std::fprintf(stderr, "no PipeWire: %s\n", pw.error().message().c_str());
    return 1;
  }
  auto producer = (*pw)->start_producer(1920, 1080, "BGRx", "smpte");
  auto bus = test_support::DbusSession::start(test_support::DbusSession::Activation::kNone);
  if (!producer || !bus) {
    std::fprintf(stderr, "no producer or no bus\n");
    return 1;
  }
  test_support::MockPortalScript script;
  script.pipewire_socket = (*pw)->socket().string();
  script.start_results = "{'streams': <[(uint32 " + std::to_string((*producer)->node_id) +
                         ", {'size': <(1920, 1080)>, 'source_type': <uint32 1>})]>}";
  auto portal = test_support::MockPortal::start((*bus)->address(), script);
  if (!portal) {
    std::fprintf(stderr, "no portal: %s\n", portal.error().message().c_str());
    return 1;
  }
  // The program's configuration (the portal's restore token) goes to a HOME of the bench's own.
  test_support::TempHome home;
  for (const auto& [name, value] : home.env()) ::setenv(name.c_str(), value.c_str(), 1);
  for (const auto& [name, value] : (*pw)->env()) ::setenv(name.c_str(), value.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->address().c_str(), 1);
  ::setenv("QUORVANE_FORCED_DISPLAY_SERVER", "wayland", 1);
  // The program's capture and input side, which the set-up drives (the portal input, the
  // virtual mouse).
  capture = &server_e2e::in_process_capture();
  if (auto made = set_up(); !made) {
    std::fprintf(stderr, "the first set-up failed: %s\n", made.error().message().c_str());
    return 1;
  }
  wayland_capture().add_user();

  const std::size_t calls_before = (*portal)->calls().size();
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter({"items_per_second"});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("portal calls during the switches: %zu\n", (*portal)->calls().size() - calls_before);
  // The image rate of the held capturer over the switch rate: the frame intervals one switch
  // takes.
  if (auto r = reporter.ratios("BM_HeldCaptureNextImage/iterations:30/repeats:5/real_time",
                               "BM_SwitchToFirstImage/iterations:5/repeats:5/real_time")) {
    std::printf(
        "switch to first image / held frame interval over %zu runs: median %.1f (%.1f ms of "
        "%.1f ms), lowest %.1f\n",
        r->runs, r->median.ratio, 1000.0 / r->median.bound_rate, 1000.0 / r->median.rate,
        r->lowest.ratio);
  }
  wayland_capture().wayland_capture_release();
  benchmark::Shutdown();
  return 0;
}
