// The HTML engine's two hot paths on an X server of the bench's own (Xvfb, 1920x1080, depth 24),
// each beside the bare GTK or WebKit path it is built on, paired run by run:
// - 1080p BGRA frames handed to the window (`video_render` into the video destination under the
//   page) beside the same frames blitted by a bare GtkDrawingArea of the same size, paced at
//   30 frames a second and unpaced; the counter is the frames shown (painted) per second. Goal:
//   at least 0.9 of the bare area's shown rate at 1080p30.
// - A page's call of its handler and the answer back (the bridge's synchronous request to the
//   engine's scheme, the dispatcher, the JSON answer) beside a bare script-message round trip
//   (postMessage with a reply) in a plain web view. Goal: at most 1.5 times its time.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "src/ui/engine_test_support.h"
#include "src/ui/gtk_toplevel_test_support.h"
#include "src/ui/handler.h"

namespace {

using namespace libquorvane::ui;
using Clock = std::chrono::steady_clock;

// Measures an engine window beside bare GTK and WebKit windows, first for frames shown, then for
// calls from page to native code. The first benchmark to run builds one shared fixture holding the
// four windows, and later ones reuse it. Each benchmark picks its piece, hides the other toplevels
// and drives it while the GTK loop turns on the main thread: frames come from a second thread,
// calls from a `loop` function inside the page. The resulting rates leave as benchmark counters,
// which `main` has paired by benchmark name and printed as ratios.
constexpr int kWidth = 1920, kHeight = 1080;
// Eight frames of 1920 x 1080 x 4 = 8,294,400 bytes each, about 66 MB held for the whole run.
constexpr int kFrames = 8;
constexpr auto kStint = std::chrono::seconds(2);
constexpr auto kPeriod = std::chrono::microseconds(33333);
constexpr int kCallsPerLoop = 200;

// Set in EngineWindow::open before the window is made; BenchHandler's constructor and its echo
// answer read it, so neither may come earlier.
const qv_engine_api* g_api = nullptr;

// Frames of small blocks whose colours move from frame to frame, as a desktop's do.
const std::vector<std::vector<uint8_t>>& frames() {
  // Built once and kept until the program ends. BareArea holds a pointer into this vector between
  // draws, so the frames must not be moved, resized or freed while a window can still paint.
  static const std::vector<std::vector<uint8_t>> all = [] {
    std::vector<std::vector<uint8_t>> out(kFrames);
    for (int n = 0; n < kFrames; ++n) {
      auto& f = out[n];
      f.resize(size_t(kWidth) * kHeight * 4);
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
          // Rows follow one another without padding: pixel (1, 1) starts at (1920 + 1) * 4 = 7684.
          uint8_t* p = &f[(size_t(y) * kWidth + x) * 4];
          const int bx = x / 16, by = y / 16;
          // Sums wrap at 256. Block (1, 0) is 91, 0, 23 in frame 0 and 98, 11, 24 in frame 1, so a
          // step to the next frame changes all the blocks and no part of the picture can be
          // skipped as unchanged.
          p[0] = uint8_t((bx * 13 + n) * 7);
          p[1] = uint8_t((by * 17 + n) * 11);
          p[2] = uint8_t((bx + by) * 23 + n);
          p[3] = 255;
        }
    }
    return out;
  }();
  return all;
}

// Waits with the loop turning rather than sleeping, so that mapping, layout and painting go on
// meanwhile.
void pump_for(std::chrono::milliseconds span) {
  const auto end = Clock::now() + span;
  pump_until([&] { return Clock::now() >= end; });
}

// Only the window being measured is on the screen.
void show_only(GtkWindow* shown) {
  // Windows are hidden, not destroyed, because later benchmarks and repetitions show them again.
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_WINDOW(l->data) != shown && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      gtk_widget_hide(GTK_WIDGET(l->data));
  // Frees the list alone; the windows in it belong to GTK.
  g_list_free(all);
  // A window already on the screen costs nothing here. One just presented gets 300 ms to be mapped
  // and painted, so that this work stays out of the measured stint.
  if (!gtk_widget_get_visible(GTK_WIDGET(shown))) {
    gtk_window_present(shown);
    pump_for(std::chrono::milliseconds(300));
  }
}

// Where frames go, counted alike: handed over and shown.
struct Sink {
  virtual ~Sink() = default;
  // Called on the decoder thread, while `shown` and `show` are called on the GTK thread; an
  // implementation has to cope with `render` running beside its painting.
  virtual void render(const std::vector<uint8_t>& frame) = 0;
  // A running total that is not reset between stints; callers take the difference of two readings.
  virtual uint64_t shown() = 0;
  virtual void show() = 0;
};

// ---- the engine's window ----

const char kPage[] = R"HTML(<!DOCTYPE html>
<html><head><style>html, body { margin: 0; background: transparent; overflow: hidden; }
#handler { position: fixed; left: 0; top: 0; width: 100vw; height: 100vh; }
</style></head><body><div id="handler" data-behavior="bench video"></div>
<script>
function loop(n) { var s = 0; for (var i = 0; i < n; ++i) s += handler.echo(i); return s; }
</script></body></html>)HTML";

class BenchHandler : public Handler {
 public:
  // `video` points at the window's own field, which behavior_event fills in, so the window must
  // outlive the handler.
  explicit BenchHandler(qv_video** video)
      : video_(video),
        dispatcher_(g_api, {{"echo", {ArgKind::kValue}, [](const std::vector<Arg>& a) {
                               return Value::copy_of(g_api, std::get<const qv_value*>(a[0]));
                             }}}) {}
  uint32_t subscription() const override { return QV_EVENTS_BEHAVIOR; }
  int script_call(qv_element*, std::string_view name, size_t argc, qv_value* const* argv,
                  qv_value** result) override {
    return dispatcher_.call(name, argc, argv, result);
  }
  int behavior_event(qv_element*, int phase, int code, qv_video* video) override {
    // Takes a reference of its own, since the pointer is used long after this event. Only the
    // first bind is kept: a second one would overwrite the field and lose the reference already
    // held.
    if (phase == 0 && code == QV_VIDEO_BIND_RQ && video && !*video_)
      *video_ = g_api->video_ref(video);
    return QV_HANDLED;
  }

 private:
  qv_video** video_;
  Dispatcher dispatcher_;
};

class EngineWindow : public Sink {
 public:
  bool open(std::string* why) {
    auto api = start_real_engine();
    if (!api) {
      *why = api.error().message();
      return false;
    }
    g_api = *api;
    w_ = g_api->window_create(0x96);
    g_api->window_set_title(w_, "EngineBench");
    qv_host host{};
    host.object = this;
    // The page's element names two behaviours, `bench` and `video`. This answers for the first
    // alone and returns 0 for any other name. The handler gets the address of `video_`, which is
    // how the page's video reaches this object.
    host.attach_behavior = [](void* object, const char* name, qv_handler* out) -> int {
      if (std::string_view(name) != "bench") return 0;
      *out = to_engine(std::make_unique<BenchHandler>(&static_cast<EngineWindow*>(object)->video_));
      return 1;
    };
    // The host goes in before the page is loaded, since loading is what makes the page ask for its
    // behaviours.
    g_api->window_set_host(w_, &host);
    // The size leaves out the literal's closing zero byte.
    g_api->window_load_html(w_, kPage, sizeof kPage - 1, "bench.html");
    // The engine's window is found among the process's toplevels by its title, so the title set
    // above and this one must stay the same.
    window_ = toplevel_titled("EngineBench");
    if (!window_) {
      *why = "the engine's window is not a GTK toplevel of this process";
      return false;
    }
    gtk_window_resize(window_, kWidth, kHeight);
    gtk_window_move(window_, 0, 0);
    g_api->window_show(w_);
    // The field is filled by BenchHandler when the bind request arrives, which happens while the
    // loop is pumped here. video_start needs it, so it comes after.
    if (!pump_until([&] { return video_ != nullptr; })) {
      *why = "the page bound no video element";
      return false;
    }
    if (g_api->video_start(video_, kWidth, kHeight, QV_PIXELS_BGRA) != 0) {
      *why = "video_start failed";
      return false;
    }
    pump_for(std::chrono::milliseconds(500));
    return true;
  }
  void render(const std::vector<uint8_t>& frame) override {
    // The stride is 1920 * 4 = 7680 bytes, the unpadded rows that frames() lays out.
    g_api->video_render(video_, frame.data(), size_t(kWidth) * 4, kWidth, kHeight);
  }
  uint64_t shown() override {
    uint64_t painted = 0;
    g_api->video_counts(video_, nullptr, &painted, nullptr);
    return painted;
  }
  void show() override { show_only(window_); }
  // One page function call that makes `calls` handler calls; false when the page failed.
  bool loop(int calls) {
    struct Done {
      bool done = false, ok = false;
    } d;
    qv_value* n = g_api->value_int(calls);
    qv_element* root = g_api->window_root(w_);
    // The answer comes through the callback, not from this call. Success means that a result
    // arrived; the sum itself is not compared with anything.
    g_api->element_call(
        root, "loop", 1, &n,
        [](void* user, const qv_value* result, const char*) {
          auto* d = static_cast<Done*>(user);
          d->done = true;
          d->ok = result != nullptr;
        },
        &d);
    // These are this function's own references, dropped once the call has been made and without
    // waiting for its answer.
    g_api->element_release(root);
    g_api->value_release(n);
    pump_until([&] { return d.done; });
    return d.ok;
  }

 private:
  qv_window* w_ = nullptr;
  GtkWindow* window_ = nullptr;
  qv_video* video_ = nullptr;
};

// ---- the bare yardsticks ----

// A GtkDrawingArea that paints the newest frame handed to it, straight from the frame's pixels.
class BareArea : public Sink {
 public:
  // The area is marked visible but the window is not, so nothing is drawn until show() presents
  // it.
  BareArea() {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, "BareArea");
    gtk_window_set_default_size(window_, kWidth, kHeight);
    gtk_window_move(window_, 0, 0);
    area_ = gtk_drawing_area_new();
    g_signal_connect(area_, "draw", G_CALLBACK(draw), this);
    gtk_container_add(GTK_CONTAINER(window_), area_);
    gtk_widget_show(area_);
  }
  // Keeps the frame's address and copies no pixels, so the caller's vector must stay alive and
  // unchanged until a newer frame replaces it. Runs off the GTK thread, hence the lock and the hop
  // through an idle callback, as widgets may be touched only on the GTK thread.
  void render(const std::vector<uint8_t>& frame) override {
    {
      std::lock_guard lock(mutex_);
      newest_ = &frame;
      fresh_ = true;
    }
    // At most one idle callback waits at a time. If three frames arrive before the loop turns, the
    // first queues it, the other two only replace `newest_`, and one draw shows the third: three
    // handed, one shown.
    if (!pending_.exchange(true))
      g_idle_add(
          [](gpointer self) -> gboolean {
            auto* a = static_cast<BareArea*>(self);
            // Cleared before the redraw is queued, so a frame arriving from here on queues a
            // callback of its own. Since `newest_` is stored before `pending_` is tested, the last
            // frame cannot be left without a redraw.
            a->pending_ = false;
            gtk_widget_queue_draw(a->area_);
            return G_SOURCE_REMOVE;
          },
          this);
  }
  uint64_t shown() override { return painted_; }
  void show() override { show_only(window_); }

 private:
  static gboolean draw(GtkWidget*, cairo_t* cr, gpointer self) {
    auto* a = static_cast<BareArea*>(self);
    const std::vector<uint8_t>* frame;
    {
      std::lock_guard lock(a->mutex_);
      // Counts a draw only when it brings a frame not painted before; redraws for exposure or
      // resizing repeat the old frame and add nothing.
      if (a->fresh_) ++a->painted_;
      a->fresh_ = false;
      frame = a->newest_;
    }
    // A draw can come before any frame has been handed over.
    if (!frame) return FALSE;
    // The surface borrows the frame's memory. RGB24 is a 32-bit pixel with an unused top byte,
    // which on a little-endian machine is the B, G, R, A order of the frames with alpha ignored.
    // The cast is there for cairo's signature; the surface serves only as a source.
    cairo_surface_t* s = cairo_image_surface_create_for_data(
        const_cast<uint8_t*>(frame->data()), CAIRO_FORMAT_RGB24, kWidth, kHeight, kWidth * 4);
    cairo_set_source_surface(cr, s, 0, 0);
    cairo_paint(cr);
    cairo_surface_destroy(s);
    return FALSE;
  }
  GtkWindow* window_;
  GtkWidget* area_;
  std::mutex mutex_;
  // `newest_` and `fresh_` change together under `mutex_`, so a draw never pairs a new frame with
  // an old flag.
  const std::vector<uint8_t>* newest_ = nullptr;
  bool fresh_ = false;
  std::atomic<bool> pending_{false};
  std::atomic<uint64_t> painted_{0};
};

// A plain web view whose page reaches the native side in one of two bare ways: script messages
// answered at once with a reply, or synchronous requests to a custom scheme answered with their
// own body (the engine's way without the engine: WebKit's own share of a page's call).
class BareView {
 public:
  enum class Way { kMessage, kScheme };
  explicit BareView(Way way) : way_(way) {}
  bool open(std::string* why) {
    content_ = webkit_user_content_manager_new();
    // Connected before the name is registered, so that no message can arrive without its handler.
    // The detail `rt`, the registered name and the page's `messageHandlers.rt` must agree.
    g_signal_connect(content_, "script-message-with-reply-received::rt", G_CALLBACK(reply),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, "rt", nullptr);
    WebKitWebContext* context = webkit_web_context_get_default();
    if (way_ == Way::kScheme)
      webkit_web_context_register_uri_scheme(context, "bare", echo, nullptr, nullptr);
    // Both properties can be set only at construction, hence g_object_new with the context that
    // already knows the scheme.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", content_, nullptr));
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, way_ == Way::kScheme ? "BareScheme" : "BareView");
    gtk_window_set_default_size(window_, 640, 480);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    // Connected before the load begins. The signal keeps the address of `loaded_`, so a view must
    // not move once opened; the fixture keeps it in place.
    g_signal_connect(view_, "load-changed", G_CALLBACK(load_changed), &loaded_);
    if (way_ == Way::kScheme)
      webkit_web_view_load_html(view_,
                                "<html><body><script>"
                                "function loop(n) { let s = 0; for (let i = 0; i < n; ++i) { "
                                "const x = new XMLHttpRequest(); x.open('POST', '/x', false); "
                                "x.send(JSON.stringify(i)); s += JSON.parse(x.responseText); } "
                                "return s; }</script></body></html>",
                                "bare://page/");
    else
      webkit_web_view_load_html(view_,
                                "<html><body><script>"
                                "async function loop(n) { let s = 0; for (let i = 0; i < n; ++i) "
                                "s += await window.webkit.messageHandlers.rt.postMessage(i); "
                                "return s; }</script></body></html>",
                                nullptr);
    show_only(window_);
    if (!pump_until([&] { return loaded_; })) {
      *why = "the bare view did not load";
      return false;
    }
    return true;
  }
  void show() { show_only(window_); }
  bool loop(int calls) {
    struct Done {
      bool done = false, ok = false;
    } d;
    GVariantDict args;
    // The entry's name becomes a variable of the script below, so `n` here is the `n` passed to
    // the page's loop.
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "n", "i", calls);
    // The `await` serves both pages: the message page's loop returns a promise, the scheme page's
    // a plain number.
    webkit_web_view_call_async_javascript_function(
        view_, "return await loop(n);", -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer user) {
          auto* d = static_cast<Done*>(user);
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), res, &error);
          d->done = true;
          d->ok = v != nullptr;
          if (v) g_object_unref(v);
          if (error) g_error_free(error);
        },
        &d);
    pump_until([&] { return d.done; });
    return d.ok;
  }

 private:
  static gboolean reply(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                        gpointer) {
    // Sends the value back unchanged; TRUE tells WebKit that the reply has been taken care of.
    webkit_script_message_reply_return_value(reply, value);
    return TRUE;
  }
  static void echo(WebKitURISchemeRequest* request, gpointer) {
    std::string body;
    if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
      char buf[4096];
      gssize n;
      // One read may return less than the whole body, so it goes on until the end (0) or an error
      // (-1).
      while ((n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr)) > 0)
        body.append(buf, size_t(n));
      g_object_unref(in);
    }
    // The stream gets a copy that it frees itself, because `body` is gone when this function
    // returns and WebKit may read the answer later.
    GInputStream* out = g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()),
                                                            gssize(body.size()), g_free);
    webkit_uri_scheme_request_finish(request, out, gint64(body.size()), "application/json");
    // Drops this function's reference; the request holds its own for as long as it reads.
    g_object_unref(out);
  }
  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer loaded) {
    if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(loaded) = true;
  }
  Way way_;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  bool loaded_ = false;
};

// BareArea makes its widgets in its constructor, so it is held by pointer and made only once the
// engine has opened. The two views make theirs in open() and can be plain members.
struct Fixture {
  bool ok = false;
  std::string why;
  EngineWindow engine;
  std::unique_ptr<BareArea> area;
  BareView view{BareView::Way::kMessage};
  BareView scheme{BareView::Way::kScheme};
};

Fixture& fixture() {
  // Never deleted, so no window is torn down during static destruction, and addresses given to
  // callbacks stay valid to the end.
  static Fixture* f = [] {
    auto* f = new Fixture;
    // The engine lies beside the program in the build tree.
    setenv("PELVANTOR_BINARY_DIR", PELVANTOR_BINARY_DIR, 0);
    f->ok = f->engine.open(&f->why);
    if (f->ok) {
      f->area = std::make_unique<BareArea>();
      // Stops at the first failure, so `why` tells of the piece that failed.
      f->ok = f->view.open(&f->why) && f->scheme.open(&f->why);
    }
    (void)frames();
    return f;
  }();
  return *f;
}

// The fixture's piece that `pick` chooses, alone on the screen; null (the run skipped) when the
// fixture did not start.
template <class Piece>
Piece* on_screen(benchmark::State& state, Piece* (*pick)(Fixture&)) {
  // The first call opens all the windows. It happens before the benchmark's timed loop, so the
  // start is not measured.
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError(f.why.c_str());
    return nullptr;
  }
  Piece* piece = pick(f);
  piece->show();
  return piece;
}

// One stint of frames into `sink`, at 30 a second or as fast as they go; the GTK loop runs on
// this thread meanwhile, the frames come from a thread of their own as a decoder's do.
void frames_into(benchmark::State& state, Sink* (*pick)(Fixture&), bool paced) {
  Sink* sink = on_screen(state, pick);
  if (!sink) return;
  double shown_rate = 0, handed_rate = 0;
  for (auto _ : state) {
    // The count runs on across stints, so only the growth from here belongs to this one.
    const uint64_t shown_before = sink->shown();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> handed{0};
    const auto start = Clock::now();
    std::thread decoder([&] {
      for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        sink->render(frames()[size_t(i) % kFrames]);
        handed.fetch_add(1, std::memory_order_relaxed);
        // Sleeps to a time counted from the start, not for a period after the last frame, so
        // delays do not add up: a late frame is followed by shorter sleeps until the schedule is
        // met again.
        if (paced) std::this_thread::sleep_until(start + kPeriod * (i + 1));
      }
    });
    // The idle callbacks and draws of the bare area run inside this wait, so without it nothing
    // would be shown.
    pump_until([&] { return Clock::now() >= start + kStint; });
    stop = true;
    // Joined before the rates are taken and before `stop` and `handed`, which the thread uses by
    // reference, go out of scope.
    decoder.join();
    // Read after the join, so it covers the decoder's last sleep. Paced and on time, frame 60 goes
    // out at 1.99998 s and the thread wakes at about 2.0333 s: 61 frames / 2.0333 s = 30.0, where
    // the nominal 2 s would give 30.5.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    shown_rate = double(sink->shown() - shown_before) / seconds;
    handed_rate = double(handed.load()) / seconds;
  }
  state.counters["shown_fps"] = shown_rate;
  state.counters["handed_fps"] = handed_rate;
}

Sink* engine_sink(Fixture& f) { return &f.engine; }
Sink* bare_sink(Fixture& f) { return f.area.get(); }

void BM_EngineFrames(benchmark::State& state) { frames_into(state, engine_sink, state.range(0)); }
void BM_BareAreaFrames(benchmark::State& state) { frames_into(state, bare_sink, state.range(0)); }
// One iteration is one stint, so the rates reported are that stint's. The argument name,
// iterations and repetitions become part of the benchmark's name, which print_ratios spells out;
// change both together.
BENCHMARK(BM_EngineFrames)->ArgName("paced")->Arg(1)->Arg(0)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_BareAreaFrames)->ArgName("paced")->Arg(1)->Arg(0)->Iterations(1)->Repetitions(5);

// Works for any type with show() and `loop(int)`, so the engine's window and the bare views need
// no common base.
template <class Target>
void calls_into(benchmark::State& state, Target* (*pick)(Fixture&)) {
  Target* target = on_screen(state, pick);
  if (!target) return;
  // One unmeasured round first, so that the page's first run of its script and the first calls
  // stay out of the figures.
  if (!target->loop(kCallsPerLoop)) {
    state.SkipWithError("the page's loop failed");
    return;
  }
  for (auto _ : state)
    if (!target->loop(kCallsPerLoop)) state.SkipWithError("the page's loop failed");
  // Each iteration makes 200 calls, so the items_per_second counter is a rate of single calls.
  state.SetItemsProcessed(state.iterations() * kCallsPerLoop);
}

EngineWindow* engine_target(Fixture& f) { return &f.engine; }
BareView* bare_target(Fixture& f) { return &f.view; }
BareView* scheme_target(Fixture& f) { return &f.scheme; }

void BM_EnginePageCall(benchmark::State& state) { calls_into(state, engine_target); }
void BM_BareScriptMessage(benchmark::State& state) { calls_into(state, bare_target); }
void BM_BareSchemeRequest(benchmark::State& state) { calls_into(state, scheme_target); }
// Wall time, because much of a call is spent in WebKit's web process and in waiting, which this
// thread's CPU time would miss. It also puts `real_time` into the name that print_ratios looks up.
BENCHMARK(BM_EnginePageCall)->UseRealTime()->MinTime(1.0)->Repetitions(5);
BENCHMARK(BM_BareScriptMessage)->UseRealTime()->MinTime(1.0)->Repetitions(5);
BENCHMARK(BM_BareSchemeRequest)->UseRealTime()->MinTime(1.0)->Repetitions(5);

void print_ratios(const bench::RatioReporter& r) {
  std::printf("\nRatios, the median and the lowest of the paired runs:\n");
  auto rate = [&](const char* label, const std::string& name, const std::string& bound) {
    const auto p = r.ratios(name, bound);
    // Without a pair to compare, the line is left out.
    if (!p) return;
    std::printf("  %-58s %5.2f x %5.2f x (%.1f of %.1f fps)\n", label, p->median.ratio,
                p->lowest.ratio, p->median.rate, p->median.bound_rate);
  };
  rate("shown fps, engine / bare area, 1080p30 (goal >= 0.9)",
       "BM_EngineFrames/paced:1/iterations:1/repeats:5",
       "BM_BareAreaFrames/paced:1/iterations:1/repeats:5");
  rate("shown fps, engine / bare area, 1080p unpaced",
       "BM_EngineFrames/paced:0/iterations:1/repeats:5",
       "BM_BareAreaFrames/paced:0/iterations:1/repeats:5");
  // Time ratios from the call rates: how many times the bare round trip's time a call takes.
  const auto c = r.ratios("BM_BareScriptMessage/min_time:1.000/repeats:5/real_time",
                          "BM_EnginePageCall/min_time:1.000/repeats:5/real_time");
  // The bare benchmark is given first and the engine as its bound, which turns a ratio of rates
  // into one of times. With 10,000 bare calls a second and 8,000 engine calls, the ratio is 1.25,
  // printed with 125.0 of 100.0 us.
  if (c)
    std::printf("  %-58s %5.2f x %5.2f x (%.1f of %.1f us)\n",
                "page -> native -> page call / script message (goal <= 1.5)", c->median.ratio,
                c->lowest.ratio, 1e6 / c->median.bound_rate, 1e6 / c->median.rate);
  // The same turn against the bare scheme request, which shows how much of a call is the engine's
  // own share on top of WebKit's.
  const auto x = r.ratios("BM_BareSchemeRequest/min_time:1.000/repeats:5/real_time",
                          "BM_EnginePageCall/min_time:1.000/repeats:5/real_time");
  if (x)
    std::printf("  %-58s %5.2f x %5.2f x (%.1f of %.1f us)\n",
                "page -> native -> page call / bare scheme request", x->median.ratio,
                x->lowest.ratio, 1e6 / x->median.bound_rate, 1e6 / x->median.rate);
}

}  // namespace

int main(int argc, char** argv) {
  bench::InterleavedArgs args(argc, argv);
  // The two counters are the rates compared: shown_fps from the frame benchmarks, items_per_second
  // from the call benchmarks.
  return bench::run_with_ratios(argc, argv, {"shown_fps", "items_per_second"}, print_ratios);
}
