// The pointer overlay on Xvfb (3200×1080): one frame of the overlay's window (4 labelled pointers,
// 10 ripples; the same picture each frame, or ripples that change between frames) beside the same
// cairo calls and present on the same window without the overlay's damage, shape and stacking work;
// and a `Cursor` sent to the overlay's endpoint until its pixels read back from the root (p50/p99)
// beside that bare draw read back the same way. The machine's load is printed beside each figure.

#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_connection.h"
#include "src/ipc/ipc_test_support.h"
#include "src/whiteboard/linux/damage_paint.h"
#include "src/whiteboard/linux/overlay_process.h"
#include "src/whiteboard/linux/overlay_scene.h"
#include "src/whiteboard/linux/overlay_window.h"
#include "tests/support/run_task.h"
#include "tests/support/scoped_env.h"
#include "tests/support/x_desktop.h"
#include "tests/support/xvfb.h"

namespace {

namespace wl = libquorvane::whiteboard::linux;
namespace ipc = libquorvane::ipc;
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int kWidth = 3200;
constexpr int kHeight = 1080;

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

ipc::CustomEvent cursor(float x, float y, std::uint32_t argb, std::string text, int btns = 0) {
  return ipc::CustomEvent{
      ipc::custom_event::Cursor{ipc::Cursor{x, y, argb, btns, std::move(text)}}};
}

// The scene of every frame: four labelled pointers across the screen and ten ripples, all at
// one instant so that both sides paint the same pixels.
struct Frame {
  wl::OverlayScene scene;
  wl::Clock::time_point now;
  Frame() {
    const wl::Clock::time_point t0 = wl::Clock::now();
    const char* names[] = {"Ann Example", "Bob", "Carla Díaz", "D. Ng"};
    for (int i = 0; i < 10; ++i)
      scene.apply({"r" + std::to_string(i) + "-cursor",
                   cursor(static_cast<float>(150 + i * 300),
                          static_cast<float>(120 + (i % 5) * 180), 0xFF2080C0, "", 1)},
                  t0);
    // The ripples stay when their pointers go.
    for (int i = 0; i < 10; ++i)
      scene.apply(
          {"r" + std::to_string(i) + "-cursor", ipc::CustomEvent{ipc::custom_event::Clear{}}}, t0);
    for (int i = 0; i < 4; ++i)
      scene.apply({std::to_string(i) + "-cursor",
                   cursor(static_cast<float>(300 + i * 750), static_cast<float>(200 + i * 200),
                          0xFF000000u | (0x3F51B5u * (i + 1) & 0xFF7FFF), names[i])},
                  t0);
    now = t0 + 100ms;
  }
};

// The bare path: its own shared picture and graphics context on the overlay's window.
class BareDraw {
 public:
  BareDraw(xcb_connection_t* c, xcb_window_t window) : c_(c), window_(window) {
    const std::size_t bytes = std::size_t{kWidth} * kHeight * 4;
    const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    pixels_ = static_cast<std::uint8_t*>(::shmat(id, nullptr, 0));
    seg_ = xcb_generate_id(c);
    std::free(xcb_request_check(c, xcb_shm_attach_checked(c, seg_, id, 0)));
    ::shmctl(id, IPC_RMID, nullptr);
    gc_ = xcb_generate_id(c);
    xcb_create_gc(c, gc_, window, 0, nullptr);
    surface_ = cairo_image_surface_create_for_data(pixels_, CAIRO_FORMAT_ARGB32, kWidth, kHeight,
                                                   kWidth * 4);
    cr_ = cairo_create(surface_);
  }
  ~BareDraw() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
    xcb_shm_detach(c_, seg_);
    xcb_free_gc(c_, gc_);
    xcb_flush(c_);
    ::shmdt(pixels_);
  }
  void draw(const wl::OverlayScene& scene, wl::Clock::time_point now, const wl::LabelFont* font,
            const wl::PixelRect& damage) {
    wl::paint_damage(cr_, scene, damage, now, font);
    cairo_surface_flush(surface_);
    xcb_shm_put_image(
        c_, window_, gc_, kWidth, kHeight, static_cast<std::uint16_t>(damage.x0),
        static_cast<std::uint16_t>(damage.y0), static_cast<std::uint16_t>(damage.x1 - damage.x0),
        static_cast<std::uint16_t>(damage.y1 - damage.y0), static_cast<std::int16_t>(damage.x0),
        static_cast<std::int16_t>(damage.y0), 32, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, seg_, 0);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t window_;
  xcb_shm_seg_t seg_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::uint8_t* pixels_ = nullptr;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
};

struct Shared {
  xcb_connection_t* c = nullptr;
  std::unique_ptr<wl::OverlayWindow> window;
  std::unique_ptr<wl::LabelFont> font;
};
Shared* shared = nullptr;

// Argument 1: every other frame is 10 ms later, so the ripples' pixels (and with them the
// bounding shape) change from one frame to the next; argument 0: the same picture each time.
wl::Clock::time_point frame_time(const Frame& frame, const benchmark::State& state,
                                 std::int64_t n) {
  return frame.now + (state.range(0) == 1 && n % 2 == 1 ? 10ms : 0ms);
}

void BM_OverlayFrame(benchmark::State& state) {
  Frame frame;
  std::int64_t n = 0;
  for (auto _ : state) {
    auto drawn =
        shared->window->draw(frame.scene, shared->font.get(), frame_time(frame, state, n++));
    if (!drawn) state.SkipWithError(drawn.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("load " + load());
}

void BM_BareFrame(benchmark::State& state) {
  Frame frame;
  BareDraw bare(shared->c, shared->window->id());
  const wl::PixelRect damage = frame.scene.bounds(shared->font.get()).clipped(kWidth, kHeight);
  std::int64_t n = 0;
  for (auto _ : state)
    bare.draw(frame.scene, frame_time(frame, state, n++), shared->font.get(), damage);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("load " + load());
}

BENCHMARK(BM_OverlayFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The root's pixel at (x, y), as RGB.
std::uint32_t root_pixel(xcb_connection_t* c, int x, int y) {
  return test_support::window_pixel(c, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, x, y);
}

// Waits for the arrow's inside at the tip (x, y) in `rgb`; false after 5 s.
bool wait_arrow(xcb_connection_t* c, int x, int y, std::uint32_t rgb) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until)
    if (root_pixel(c, x + 3, y + 15) == rgb) return true;
  return false;
}

struct Percentiles {
  double p50 = 0, p99 = 0;
  std::size_t samples = 0;
};
Percentiles percentiles(std::vector<double> us) {
  if (us.empty()) return {};
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)], us.size()};
}

using test_support::run_on;

// A pointer's move, each one alone (a pause of 20 ms first, beyond the overlay's frame pacing),
// from its send to the overlay's endpoint to its pixels on the root; then the bare draw of the
// same move on a window of its own, read back the same way.
void cursor_latency(int samples) {
  const std::string postfix = "_whiteboard_bench" + std::to_string(::getpid());
  wl::OverlayStats stats;
  wl::OverlayOptions options;
  options.postfix = postfix;
  options.stats = &stats;
  std::thread overlay([&] { wl::whiteboard_process_main(options); });
  for (int i = 0; i < 500 && !(stats.window && stats.listening); ++i)
    std::this_thread::sleep_for(10ms);
  asio::io_context io;
  auto connected = run_on(io, ipc::ipc_connect(1000, postfix));
  if (!connected) {
    std::printf("no connection to the overlay: %s\n", connected.error().message().c_str());
    std::exit(1);
  }
  ipc::IpcConnection connection = std::move(*connected);
  xcb_connection_t* reader = xcb_connect(nullptr, nullptr);
  const std::uint32_t argb = 0xFF0000FF;

  std::vector<double> overlay_us;
  for (int i = 0; i < samples; ++i) {
    std::this_thread::sleep_for(20ms);
    const int x = 100 + (i % 20) * 140, y = 100 + (i % 7) * 120;
    const auto start = std::chrono::steady_clock::now();
    auto sent =
        run_on(io, ipc::ipc_send(connection, ipc::Data{ipc::data::Whiteboard{
                                                 {"1-cursor", cursor(x, y, argb, "Ann")}}}));
    if (!sent || !wait_arrow(reader, x, y, argb & 0xFFFFFF)) continue;
    overlay_us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  const std::string overlay_load = load();
  run_on(io, ipc::ipc_send(connection, ipc::Data{ipc::data::Whiteboard{
                                           {"", ipc::CustomEvent{ipc::custom_event::Exit{}}}}}));
  connection.close();
  overlay.join();

  // The bare draw on a window of the same kind (the overlay's, made again).
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  auto window = wl::OverlayWindow::create(c, 0, wl::DisplayRect{0, 0, kWidth, kHeight});
  auto font = wl::lookup_label_font();
  std::vector<double> bare_us;
  if (window && font) {
    BareDraw bare(c, (*window)->id());
    wl::OverlayScene scene;
    wl::PixelRect last{0, 0, kWidth, kHeight};
    // Without a compositor the overlay's bounding shape follows its pixels; the bare draw shows
    // the whole window.
    xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, (*window)->id(), 0, 0,
                   XCB_PIXMAP_NONE);
    for (int i = 0; i < samples; ++i) {
      std::this_thread::sleep_for(20ms);
      const int x = 100 + (i % 20) * 140, y = 100 + (i % 7) * 120;
      const auto start = std::chrono::steady_clock::now();
      scene.apply({"1-cursor", cursor(x, y, argb, "Ann")}, wl::Clock::now());
      const wl::PixelRect shapes = scene.bounds(font->get()).clipped(kWidth, kHeight);
      bare.draw(scene, wl::Clock::now(), font->get(), shapes.united(last));
      last = shapes;
      if (!wait_arrow(reader, x, y, argb & 0xFFFFFF)) continue;
      bare_us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
    }
  }
  const std::string bare_load = load();
  if (window) window->reset();
  xcb_disconnect(c);
  xcb_disconnect(reader);

  const Percentiles o = percentiles(overlay_us), b = percentiles(bare_us);
  std::printf("Cursor to \"%s\" until read back: p50 %.0f us, p99 %.0f us over %zu (load %s)\n",
              postfix.c_str(), o.p50, o.p99, o.samples, overlay_load.c_str());
  std::printf("bare draw until read back:           p50 %.0f us, p99 %.0f us over %zu (load %s)\n",
              b.p50, b.p99, b.samples, bare_load.c_str());
  if (b.p99 > 0) std::printf("  p99 overlay / bare: %.2f x (goal <= 2)\n", o.p99 / b.p99);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The overlay's endpoint lives under an application name of this run's own, removed at its
  // end, not in the program's IPC folder.
  ipc::testing::IpcTestApp app;
  test_support::XvfbOptions display;
  display.width = kWidth;
  display.height = kHeight;
  auto xvfb = test_support::Xvfb::start(display);
  if (!xvfb) {
    std::printf("no Xvfb: %s\n", xvfb.error().message().c_str());
    return 1;
  }
  test_support::ScopedEnv env((*xvfb)->env(), {"WAYLAND_DISPLAY"});

  {
    Shared s;
    s.c = xcb_connect(nullptr, nullptr);
    auto window = wl::OverlayWindow::create(s.c, 0, wl::DisplayRect{0, 0, kWidth, kHeight});
    auto font = wl::lookup_label_font();
    if (!window || !font) {
      std::printf("no overlay window or font\n");
      return 1;
    }
    s.window = std::move(*window);
    s.font = std::move(*font);
    shared = &s;
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("frame 3200x1080, 4 labelled pointers, 10 ripples (load %s):\n", load().c_str());
    reporter.print_time_ratio("overlay frame / bare cairo + present (goal <= 1.2)",
                              "BM_BareFrame/0/real_time", "BM_OverlayFrame/0/real_time");
    reporter.print_time_ratio("the same, the ripples changing every frame",
                              "BM_BareFrame/1/real_time", "BM_OverlayFrame/1/real_time");
    shared = nullptr;
    s.window.reset();
    xcb_disconnect(s.c);
  }
  cursor_latency(std::getenv("WHITEBOARD_BENCH_SAMPLES")
                     ? std::atoi(std::getenv("WHITEBOARD_BENCH_SAMPLES"))
                     : 300);
  benchmark::Shutdown();
  return 0;
}
