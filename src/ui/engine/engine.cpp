// The HTML engine over WebKitGTK: windows, the page bridge, the native → page queue and the video
// destination under the page.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/ui/engine/bridge_js.h"
#include "src/ui/engine/engine_api.h"
#include "src/ui/engine/request.h"
#include "src/ui/engine/value.h"

namespace {

using qv_engine::debug_text;
using qv_engine::entry;
using qv_engine::from_json;
using qv_engine::json_string;
using qv_engine::to_json;

// The scheme registered with the web context in engine_init; on_scheme answers its requests.
constexpr const char* kScheme = "app";
constexpr const char* kOrigin = "app://page/";
// Everything but the page's own inline code, its data: images and its calls to the handler is
// refused, whatever the page asks for.
constexpr const char* kContentPolicy =
    "default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval'; style-src 'unsafe-inline'; "
    "img-src data: blob:; font-src data:; media-src data: blob:; connect-src app:; "
    "form-action 'none'; frame-src 'none'; worker-src 'none'; base-uri 'none'";

// Process-wide state. The context doubles as the "already initialised" mark: engine_init returns
// early when it is set, and window_create refuses to work while it is null.
struct Engine {
  WebKitWebContext* context = nullptr;
  qv_debug_callback debug = nullptr;
  void* debug_user = nullptr;
  intptr_t runtime_features = 0;
  std::atomic<int> windows{0};
};
Engine g_engine;

// Without a registered callback the message is dropped. The text pointer handed over is valid only
// during the call, so a callback that keeps the message has to copy it.
void debug_message(int severity, const char* subsystem, const std::string& text) {
  if (g_engine.debug) g_engine.debug(g_engine.debug_user, severity, subsystem, text.c_str());
}

struct Page;

// A native call of a page function, waiting for its turn.
struct PendingCall {
  // Shared ownership: the page record outlives its window while a call is still queued, so the
  // drain can look at it and report that the view has gone.
  std::shared_ptr<Page> page;
  std::string script;
  qv_call_done done = nullptr;
  void* user = nullptr;
};

// The page a window shows: what native calls need to reach it after the window may be gone.
struct Page {
  // Guards `view`, which element_call reads from whatever thread its caller is on. The view is
  // cleared on the GTK thread, so code on that thread may go on using a view it read after letting
  // go of the lock.
  std::mutex mutex;
  WebKitWebView* view = nullptr;  // null once the page is gone
  // GTK thread only: whether the bridge said the document is ready, and the calls made before.
  bool ready = false;
  // Filled by drain_queue in queue order. It is emptied either by the bridge's "ready" request,
  // which runs the calls, or by end_page, which fails them.
  std::vector<PendingCall> held;
};

struct Video;

}  // namespace

// A page element as native code sees it: an id the bridge understands plus the last rectangle the
// page reported. Its shared page lets a holder keep the element after the window is destroyed;
// element_call then returns -1 instead of reaching a dead view.
struct qv_element {
  std::atomic<int> refs{1};
  std::shared_ptr<Page> page;
  // Number within the page; 0 is the root that window_load_html creates, and on_attach accepts
  // positive numbers only.
  int id = 0;
  std::string description;
  // Guards the rectangle below, which on_rect writes and element_size and draw_video read.
  std::mutex mutex;
  // A width of -1 means the page has not reported a rectangle yet: element_size then fails and
  // draw_video paints nothing.
  int x = 0, y = 0, width = -1, height = -1;
};

// The video destination of one window. Frames are handed over by swapping buffers under the mutex,
// so the single pixel copy in video_render and the painting in draw_video work on different
// memory.
struct qv_video {
  std::atomic<int> refs{1};
  std::mutex mutex;
  // Also the sign of life for producers: video_start and video_render return -1 once end_page has
  // cleared it.
  GtkWidget* area = nullptr;  // null once the window is gone
  int width = 0, height = 0;
  // Three frames: the one being written, the newest complete one and the one being painted.
  std::vector<uint8_t> back, ready, front;
  // True while `ready` holds a frame that has not been painted. A frame arriving while it is set
  // replaces the waiting one and counts as dropped.
  bool fresh = false;
  // Set while a redraw is already on its way, so a burst of frames queues one idle callback
  // instead of one for each frame.
  std::atomic<bool> redraw_pending{false};
  uint64_t rendered = 0, painted = 0, dropped = 0;
  // An owned reference, given back by the last video_release, so the rectangle stays readable for
  // as long as the video object exists.
  qv_element* element = nullptr;
  qv_window* window = nullptr;  // GTK thread only; null once the window is gone
};

namespace {

// One handler bound to one element. An element naming several behaviors gets several records. The
// element pointer is borrowed from the window's `elements` map, which is why end_page empties this
// list before it releases the elements.
struct Behavior {
  qv_handler handler{};
  qv_element* element = nullptr;
};

}  // namespace

// The record behind a toplevel window. It can outlive its widgets: on_destroy clears the widget
// pointers, while the record itself stays until window_destroy deletes it. Code that may run after
// the widgets are gone tests `window` or `view` first.
struct qv_window {
  uint32_t flags = 0;
  GtkWidget* window = nullptr;
  GtkWidget* overlay = nullptr;
  GtkWidget* area = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  qv_host host{};
  bool has_host = false;
  qv_handler window_handler{};
  bool has_window_handler = false;
  std::string base_url;
  // A one-time permit: window_load_html sets it and decide_policy clears it on the first
  // navigation that matches `base_url`, so the page cannot navigate again by itself, even to the
  // same address.
  bool load_allowed = false;
  std::shared_ptr<Page> page;
  std::map<int, qv_element*> elements;  // the engine's own references
  std::vector<Behavior> behaviors;
  qv_video* video = nullptr;
  bool close_asked = false;  // the page was asked to say goodbye
  // Set at the start of close_window and never cleared. From then on scheme requests get 404 and
  // call prompts are left unanswered.
  bool closing = false;
  // A window a page opened (`view.window`): its opener, its number there and the parameters its
  // page reads as JSON. It lives as long as the opener's page; closing it only hides it.
  qv_window* opener = nullptr;
  int child_id = 0;
  std::string parameters = "null";
  std::map<int, qv_window*> children;
  // Counts up and is not reused, so a number the page kept from a destroyed child cannot reach a
  // newer one. Starting at 1 leaves 0, which int_field returns for a missing id, matching no
  // child.
  int next_child_id = 1;
};

namespace {

// The caller must already hold a reference, or be sure another holder does; the count cannot
// revive an element whose last reference is gone. Null passes through.
qv_element* element_ref(qv_element* e) {
  if (e) e->refs.fetch_add(1);
  return e;
}
// fetch_sub returns the count before the subtraction, so 1 identifies the last holder even when
// several threads release at the same time.
void element_release(qv_element* e) {
  if (e && e->refs.fetch_sub(1) == 1) delete e;
}
qv_video* video_ref(qv_video* v) {
  if (v) v->refs.fetch_add(1);
  return v;
}
void video_release(qv_video* v) {
  if (v && v->refs.fetch_sub(1) == 1) {
    element_release(v->element);
    delete v;
  }
}

// ---- native → page: one FIFO queue drained on the GTK thread ----

std::mutex g_queue_mutex;
// Filled from any thread under the mutex and drained on the GTK thread. At most one drain is
// scheduled at a time, which keeps the calls in the order they were pushed.
std::deque<PendingCall> g_queue;
bool g_drain_scheduled = false;

// The one place that reports a call's outcome. Callers pass either a result or an error text, and
// both are valid only until `done` returns. Scripts queued without a callback end here silently.
void finish_call(qv_call_done done, void* user, const qv_value* result, const char* error) {
  if (done) done(user, result, error);
}

// Completion of evaluate. It takes back the PendingCall allocated there, so the call and its hold
// on the page are freed on each path out.
void evaluated(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
  // A script that threw, or a view that could not run it, gives no value; the error's message goes
  // to the caller.
  if (!value) {
    finish_call(call->done, call->user, nullptr, error ? error->message : "call failed");
    if (error) g_error_free(error);
    return;
  }
  // The page function's result has to arrive as a string of JSON, which is parsed back into a
  // value. Any other JavaScript type, or text that does not parse, is reported as an error rather
  // than converted.
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  g_object_unref(value);
  auto parsed = text ? from_json(text) : std::nullopt;
  g_free(text);
  if (!parsed) {
    finish_call(call->done, call->user, nullptr, "the page answered no value");
    return;
  }
  finish_call(call->done, call->user, &*parsed, nullptr);
}

void evaluate(WebKitWebView* view, PendingCall call) {
  // A copy, because `call` is moved from within the same argument list. Argument evaluation order
  // is unspecified, so reading call.script there could see an already emptied string.
  const std::string script = call.script;
  webkit_web_view_evaluate_javascript(view, script.data(), gssize(script.size()), nullptr, nullptr,
                                      nullptr, evaluated, new PendingCall(std::move(call)));
}

// Runs on the GTK thread and ends each call in one of three ways: failed because the view is gone,
// held because the document is not ready, or evaluated.
gboolean drain_queue(gpointer) {
  std::deque<PendingCall> calls;
  {
    // The whole queue is taken and the flag cleared in one locked step. A call pushed during the
    // loop below therefore schedules a new drain, and `done` callbacks that queue further calls do
    // not meet a held lock.
    std::lock_guard lock(g_queue_mutex);
    calls.swap(g_queue);
    g_drain_scheduled = false;
  }
  for (auto& call : calls) {
    WebKitWebView* view = nullptr;
    {
      std::lock_guard lock(call.page->mutex);
      view = call.page->view;
    }
    if (!view) {
      finish_call(call.done, call.user, nullptr, "the page is gone");
      continue;
    }
    // Until its document is ready a page has no functions to call: its calls wait, in order.
    if (!call.page->ready) {
      call.page->held.push_back(std::move(call));
      continue;
    }
    evaluate(view, std::move(call));
  }
  return G_SOURCE_REMOVE;
}

// Can be called from any thread. A return of 0 means the call is queued and `done` will be called
// later on the GTK thread; after -1 `done` is not called. The page may still go away in between,
// in which case drain_queue reports it.
int element_call(qv_element* e, const char* name, size_t argc, const qv_value* const* argv,
                 qv_call_done done, void* user) {
  if (!e || !name) return -1;
  {
    std::lock_guard lock(e->page->mutex);
    if (!e->page->view) return -1;
  }
  std::string args = "[";
  // A null argument pointer becomes JSON null. Element 3, the name "update" and the arguments 1
  // and null give __qv_invoke(3,"update",[1,null]).
  for (size_t k = 0; k < argc; ++k) {
    if (k) args += ',';
    args += argv[k] ? to_json(*argv[k]) : "null";
  }
  args += ']';
  // Only JSON literals reach the script: the name and the arguments are data, never code.
  std::string script =
      "__qv_invoke(" + std::to_string(e->id) + "," + json_string(name) + "," + args + ")";
  std::lock_guard lock(g_queue_mutex);
  g_queue.push_back(PendingCall{e->page, std::move(script), done, user});
  // The page lock was released above before the queue lock was taken, so the two are never nested
  // here.
  if (!g_drain_scheduled) {
    g_drain_scheduled = true;
    // An idle source, not g_main_context_invoke: that one runs at once on the GTK thread and
    // would overtake the calls queued before.
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, nullptr, nullptr);
  }
  return 0;
}

// ---- video ----

gboolean queue_redraw(gpointer data) {
  auto* v = static_cast<qv_video*>(data);
  // Cleared before the draw is requested: a frame that arrives from here on schedules its own
  // redraw instead of relying on this one.
  v->redraw_pending.store(false);
  {
    // The lock keeps the area from being cleared between the test and its use. With the window
    // gone the callback just gives back its reference.
    std::lock_guard lock(v->mutex);
    if (v->area) gtk_widget_queue_draw(v->area);
  }
  video_release(v);
  return G_SOURCE_REMOVE;
}

void send_behavior_event(qv_window* w, qv_element* source, int code, qv_video* video);

// Tells the video element's handlers, on the GTK thread, that streaming (re)started.
gboolean video_started(gpointer data) {
  auto* v = static_cast<qv_video*>(data);
  // The window may have closed between video_start and this idle callback; `window` is then null
  // and no handlers are left to tell.
  if (v->window) send_behavior_event(v->window, v->element, QV_VIDEO_STARTED, nullptr);
  video_release(v);
  return G_SOURCE_REMOVE;
}

// Prepares the buffers for a stream of one fixed frame size. Calling it again restarts the stream:
// buffers, counters and the pending frame are reset, and the handlers hear QV_VIDEO_STARTED once
// more.
int video_start(qv_video* v, int width, int height, int layout) {
  // The limits keep the later arithmetic in range: at 16384 by 16384 a frame takes 1,073,741,824
  // bytes, and the row length of 65,536 still fits the int that cairo takes.
  if (!v || width <= 0 || height <= 0 || width > 16384 || height > 16384 ||
      layout != QV_PIXELS_BGRA)
    return -1;
  std::lock_guard lock(v->mutex);
  if (!v->area) return -1;
  // Four bytes a pixel with no padding between rows: 1920 by 1080 needs 8,294,400 bytes.
  const size_t size = size_t(width) * size_t(height) * 4;
  v->width = width;
  v->height = height;
  v->back.assign(size, 0);
  v->ready.assign(size, 0);
  v->front.assign(size, 0);
  v->fresh = false;
  v->rendered = v->painted = v->dropped = 0;
  // The reference travels with the idle callback, which releases it. The event has to be sent from
  // the GTK thread, while this function may run on a producer's thread.
  g_idle_add(video_started, video_ref(v));
  return 0;
}

// Copies one frame in and makes it the newest. The size must match the last video_start; `stride`
// may exceed width * 4 when the source pads its rows. Calls must not overlap, since `back` is
// empty while a copy is in progress.
int video_render(qv_video* v, const uint8_t* pixels, size_t stride, int width, int height) {
  if (!v || !pixels) return -1;
  std::unique_lock lock(v->mutex);
  if (!v->area || width != v->width || height != v->height || width <= 0 ||
      stride < size_t(width) * 4)
    return -1;
  std::vector<uint8_t> buffer;
  // Taking the buffer out of the object gives the copy exclusive memory. A concurrent video_start
  // can then resize `back` without touching what is being written here.
  buffer.swap(v->back);
  lock.unlock();
  // The one copy of the frame, outside the lock so that painting never waits on it.
  const size_t row = size_t(width) * 4;
  // Row by row, so that the source's padding is left out. With a width of 100 and a stride of 512,
  // 400 bytes are copied from each 512-byte step.
  for (int y = 0; y < height; ++y)
    std::memcpy(buffer.data() + size_t(y) * row, pixels + size_t(y) * stride, row);
  lock.lock();
  // The size is checked again because video_start may have run during the copy. The stale buffer
  // is simply discarded; `back` already holds one of the new size.
  if (buffer.size() != size_t(v->width) * size_t(v->height) * 4) return -1;  // restarted meanwhile
  // Two swaps rotate the buffers: the new frame becomes `ready`, and the old `ready` memory
  // becomes the next `back`. No pixels are copied and nothing is allocated.
  buffer.swap(v->ready);
  v->back.swap(buffer);
  if (v->fresh) ++v->dropped;
  v->fresh = true;
  ++v->rendered;
  const bool live = v->area != nullptr;
  lock.unlock();
  // exchange returns the previous value, so only the call that turns the flag from false to true
  // adds an idle callback, together with the reference that callback releases.
  if (live && !v->redraw_pending.exchange(true)) g_idle_add(queue_redraw, video_ref(v));
  return 0;
}

// The three numbers are read under one lock and so belong to the same moment. Null output pointers
// are skipped.
void video_counts(qv_video* v, uint64_t* rendered, uint64_t* painted, uint64_t* dropped) {
  if (!v) return;
  std::lock_guard lock(v->mutex);
  if (rendered) *rendered = v->rendered;
  if (painted) *painted = v->painted;
  if (dropped) *dropped = v->dropped;
}

// Paints the newest frame scaled into the video element's rectangle. It runs for each expose of
// the area, also without a new frame, and then repeats the picture kept in `front`.
gboolean draw_video(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* w = static_cast<qv_window*>(data);
  qv_video* v = w->video;
  if (!v || !v->element) return FALSE;
  int x, y, ew, eh;
  {
    // The rectangle is copied out first, so the element's lock is not held while the video's lock
    // is taken.
    std::lock_guard lock(v->element->mutex);
    x = v->element->x;
    y = v->element->y;
    ew = v->element->width;
    eh = v->element->height;
  }
  std::lock_guard lock(v->mutex);
  // The old `front` memory goes back to the producer's side through `ready`. `painted` grows only
  // here, so repainting the same frame does not count twice.
  if (v->fresh) {
    v->front.swap(v->ready);
    v->fresh = false;
    ++v->painted;
  }
  if (v->width <= 0 || ew <= 0 || eh <= 0 || v->front.empty()) return FALSE;
  // The surface borrows the memory of `front` without copying it. The video lock is therefore held
  // until the surface is destroyed, as video_start would otherwise replace the pixels during the
  // paint.
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      v->front.data(), CAIRO_FORMAT_RGB24, v->width, v->height, v->width * 4);
  cairo_save(cr);
  // The clip is set before the transform, in the area's own coordinates. A 1920 by 1080 frame in a
  // 960 by 540 rectangle is then scaled by 0.5 in both directions.
  cairo_rectangle(cr, x, y, ew, eh);
  cairo_clip(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, double(ew) / v->width, double(eh) / v->height);
  cairo_set_source_surface(cr, surface, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(surface);
  return FALSE;
}

// ---- page → native: the scheme ----

void answer(WebKitURISchemeRequest* request, int status, const std::string& body,
            const char* type) {
  // The stream gets its own copy of the body, which it frees with g_free, so callers may pass
  // temporaries and the request can be finished after they are gone.
  GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()),
                                                             gssize(body.size()), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(body.size()));
  webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// An absent body reads as an empty string; a read error or a body above kMaxRequestBody gives
// nullopt. The stream is owned here and is released on each way out.
std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!body) return std::string();
  std::string out;
  char buf[65536];
  for (;;) {
    GError* error = nullptr;
    const gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, &error);
    if (n < 0) {
      g_error_free(error);
      g_object_unref(body);
      return std::nullopt;
    }
    if (n == 0) break;
    // Tested before appending, so the collected text never grows past the limit.
    if (out.size() + size_t(n) > qv_engine::kMaxRequestBody) {
      g_object_unref(body);
      return std::nullopt;
    }
    out.append(buf, size_t(n));
  }
  g_object_unref(body);
  return out;
}

// The live window records, touched on the GTK thread. window_create adds to the list, and
// window_destroy removes a record just before deleting it.
std::vector<qv_window*> g_windows;

qv_window* window_of(WebKitWebView* view) {
  for (auto* w : g_windows)
    if (w->view == view) return w;
  return nullptr;
}

// Gives null for a missing or non-integer "element" and for an id that was never attached. The
// pointer is borrowed from the window's map.
qv_element* element_of(qv_window* w, const qv_value& request) {
  const qv_value* id = entry(request, "element");
  if (!id || id->kind != QV_INT) return nullptr;
  auto it = w->elements.find(id->i);
  return it == w->elements.end() ? nullptr : it->second;
}

// Goes to each handler bound to the element, not just the first, and skips those without a
// behavior_event function. `video` is non-null only when a destination is being offered.
void send_behavior_event(qv_window* w, qv_element* source, int code, qv_video* video) {
  for (auto& b : w->behaviors)
    if (b.element == source && b.handler.behavior_event)
      b.handler.behavior_event(b.handler.object, source, 0, code, video);
}

// Registers an element under the id the page chose and asks the host for a handler for each name
// in the "behavior" list. The answer tells the bridge whether a handler took the element and
// whether "video" was among the names.
void on_attach(qv_window* w, WebKitURISchemeRequest* request, const qv_value& body) {
  const qv_value* id = entry(body, "element");
  const qv_value* names = entry(body, "behavior");
  const qv_value* describe = entry(body, "describe");
  // Id 0 belongs to the root, and an id already in use is refused: overwriting its map entry would
  // lose the reference behind existing handlers.
  if (!id || id->kind != QV_INT || id->i <= 0 || w->elements.count(id->i) || !names ||
      names->kind != QV_TEXT) {
    answer(request, 400, "bad request", "text/plain");
    return;
  }
  auto* e = new qv_element;
  e->page = w->page;
  e->id = id->i;
  e->description = describe && describe->kind == QV_TEXT ? describe->s : "element";
  // The reference count starts at 1, and that one reference is the map's, released in end_page.
  w->elements[e->id] = e;
  bool handled = false, video = false;
  size_t start = 0;
  const std::string& list = names->s;
  // Splits on blanks, tabs and newlines. "video  player" gives "video", an empty piece that is
  // skipped, and "player".
  while (start < list.size()) {
    size_t end = list.find_first_of(" \t\n", start);
    if (end == std::string::npos) end = list.size();
    const std::string name = list.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    // Handled by the engine itself and not looked up at the host; the destination is created
    // later, by on_bound.
    if (name == "video") {
      video = true;
      continue;
    }
    qv_handler h{};
    if (w->has_host && w->host.attach_behavior &&
        w->host.attach_behavior(w->host.object, name.c_str(), &h)) {
      w->behaviors.push_back(Behavior{h, e});
      // Called before the page gets its answer. Calls the handler makes into the page from here
      // are queued and go out from a later idle callback.
      if (h.attached) h.attached(h.object, e);
      handled = true;
    } else {
      debug_message(1, "DOM", "no behaviour \"" + name + "\"");
    }
  }
  answer(request, 200,
         std::string("{\"handler\":") + (handled ? "true" : "false") +
             ",\"video\":" + (video ? "true" : "false") + "}",
         "application/json");
}

// The page reports where an element now lies. All four numbers must be integers, or the old
// rectangle stays unchanged.
void on_rect(qv_window* w, WebKitURISchemeRequest* request, const qv_value& body) {
  qv_element* e = element_of(w, body);
  const qv_value *x = entry(body, "x"), *y = entry(body, "y"), *ww = entry(body, "w"),
                 *hh = entry(body, "h");
  if (!e || !x || !y || !ww || !hh || x->kind != QV_INT || y->kind != QV_INT ||
      ww->kind != QV_INT || hh->kind != QV_INT) {
    answer(request, 400, "bad request", "text/plain");
    return;
  }
  {
    std::lock_guard lock(e->mutex);
    e->x = x->i;
    e->y = y->i;
    e->width = ww->i;
    e->height = hh->i;
  }
  // Moving or resizing the video element shows at once, without waiting for the next frame.
  if (w->area) gtk_widget_queue_draw(w->area);
  answer(request, 200, "null", "application/json");
}

void on_bound(qv_window* w, WebKitURISchemeRequest* request, const qv_value& body) {
  qv_element* e = element_of(w, body);
  if (!e) {
    answer(request, 400, "bad request", "text/plain");
    return;
  }
  // One destination per window: the drawing area under the page. A second video element is
  // told it has none.
  qv_video* video = nullptr;
  if (!w->video) {
    video = new qv_video;
    video->area = w->area;
    // The video takes its own reference to the element, apart from the one in the window's map,
    // since a producer may hold the video after the page has ended.
    video->element = element_ref(e);
    video->window = w;
    w->video = video;
  }
  // The request is finished before the handlers run, so what they do does not hold up the page's
  // answer.
  answer(request, 200, "null", "application/json");
  send_behavior_event(w, e, QV_VIDEO_INITIALIZED, nullptr);
  // `video` is still null here when the window already had a destination; that is how a second
  // element learns there is none for it. A handler that wants to keep the pointer needs its own
  // video_ref.
  send_behavior_event(w, e, QV_VIDEO_BIND_RQ, video);
}

// A handler call's answer: the status the bridge reads (200 the result's JSON, 500 an error
// value's text, 404 no such method or handler, 400 a malformed call) and its text.
struct CallAnswer {
  int status;
  std::string text;
};

// Shared by the scheme request and the prompt, so both roads give the same answers. Element 0 goes
// to the window's handler; another id goes to the first handler bound to that element.
CallAnswer run_call(qv_window* w, qv_value& body) {
  auto call = qv_engine::decode_call(body);
  if (!call) return {400, "bad request"};
  const qv_handler* handler = nullptr;
  qv_element* element = nullptr;
  if (call->element == 0) {
    if (w->has_window_handler) handler = &w->window_handler;
    auto it = w->elements.find(0);
    if (it != w->elements.end()) element = it->second;
  } else {
    element = element_of(w, body);
    // For an unknown id `element` is null, and the test on b.element keeps it from matching; the
    // call then ends as 404.
    for (auto& b : w->behaviors)
      if (b.element == element && b.element) {
        handler = &b.handler;
        break;
      }
  }
  if (!handler || !handler->script_call) return {404, "not handled"};
  // An owned copy, so that the handler receives a zero-terminated name.
  const std::string method(call->method);
  qv_value* result = nullptr;
  const int handled = handler->script_call(handler->object, element, method.c_str(),
                                           call->args.size(), call->args.data(), &result);
  CallAnswer out{200, ""};
  if (handled != QV_HANDLED)
    out = {404, "not handled"};
  else if (result && result->kind == QV_ERROR)
    out = {500, result->s};
  else
    out = {200, result ? to_json(*result) : "{\"\\u0000u\":0}"};
  delete result;
  return out;
}

void on_call(qv_window* w, WebKitURISchemeRequest* request, qv_value& body) {
  const CallAnswer a = run_call(w, body);
  answer(request, a.status, a.text,
         a.status == 200 ? "application/json; charset=utf-8" : "text/plain; charset=utf-8");
}

// The bridge's fast road for handler calls: a prompt whose message is the marker and whose
// default text is the call, answered at once on this thread with "<status>\n<text>". Only our
// own page's prompts are answered so; every other script dialog is refused (pages show none).
constexpr std::string_view kCallPrompt = "\x01qv-call";

// Runs while the page's script is blocked in its prompt, so the handler's work is time the page
// stands still. Returning TRUE tells WebKit the dialog is dealt with and keeps its default dialog
// from appearing.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  auto* w = static_cast<qv_window*>(data);
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_PROMPT) return TRUE;
  const char* message = webkit_script_dialog_get_message(dialog);
  const char* uri = webkit_web_view_get_uri(view);
  if (!message || kCallPrompt != message || !uri ||
      std::strncmp(uri, kOrigin, std::strlen(kOrigin)) != 0 || w->closing)
    return TRUE;  // answered with null: the bridge then takes the scheme
  const char* text = webkit_script_dialog_prompt_get_default_text(dialog);
  const std::string_view call_text = text ? text : "";
  // Stays the answer when the text is too long, does not parse or is not a map. A successful call
  // replies with "200", a newline and the result's JSON.
  CallAnswer a{400, "bad request"};
  if (call_text.size() <= qv_engine::kMaxRequestBody) {
    auto parsed = from_json(call_text);
    if (parsed && parsed->kind == QV_MAP) a = run_call(w, *parsed);
  }
  const std::string reply = std::to_string(a.status) + "\n" + a.text;
  webkit_script_dialog_prompt_set_text(dialog, reply.c_str());
  return TRUE;
}

// ---- the window, for the page's `view` ----

std::string text_field(const qv_value& map, std::string_view key) {
  const qv_value* v = qv_engine::entry(map, key);
  return v && v->kind == QV_TEXT ? v->s : std::string();
}
// Lenient on purpose of layout numbers: 640.7 gives 640. A missing field, another kind, NaN or a
// float outside the range gives 0, and the range test also keeps the conversion within what an int
// can hold.
int int_field(const qv_value& map, std::string_view key) {
  const qv_value* v = qv_engine::entry(map, key);
  if (!v) return 0;
  if (v->kind == QV_INT) return v->i;
  if (v->kind == QV_FLOAT && v->d > -1e9 && v->d < 1e9) return int(v->d);
  return 0;
}

// The window states the page reads and sets: hidden, shown, minimised, maximised, full screen.
enum ViewState { kHidden = 0, kShown = 1, kMinimized = 2, kMaximized = 3, kFullScreen = 4 };

// The state bits can be set together, so the order of the tests decides: a maximised window that
// has been minimised reads as 2. A visible window without a GdkWindow yet counts as shown.
int view_state(qv_window* w) {
  if (!gtk_widget_get_visible(w->window)) return kHidden;
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  if (state & GDK_WINDOW_STATE_FULLSCREEN) return kFullScreen;
  if (state & GDK_WINDOW_STATE_ICONIFIED) return kMinimized;
  if (state & GDK_WINDOW_STATE_MAXIMIZED) return kMaximized;
  return kShown;
}

void set_view_state(qv_window* w, int state) {
  GtkWindow* window = GTK_WINDOW(w->window);
  switch (state) {
    case kHidden:
      gtk_widget_hide(w->window);
      break;
    case kMinimized:
      gtk_window_iconify(window);
      break;
    case kMaximized:
      gtk_window_unfullscreen(window), gtk_window_maximize(window);
      break;
    case kFullScreen:
      gtk_window_fullscreen(window);
      break;
    // Covers kShown and also numbers outside the enum, so an unexpected value from the page brings
    // the window back to its normal state.
    default:
      gtk_window_unfullscreen(window);
      gtk_window_unmaximize(window);
      gtk_window_present(window);
  }
}

// Answers [x,y,width,height] of the usable area of the monitor the window is on. Before the window
// has a GdkWindow the primary monitor is used, then the first one; with no monitor at all the
// answer is four zeros.
std::string work_area_json(qv_window* w) {
  GdkDisplay* display = gtk_widget_get_display(w->window);
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk)
                            : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle r{0, 0, 0, 0};
  if (monitor) gdk_monitor_get_workarea(monitor, &r);
  return "[" + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) +
         "," + std::to_string(r.height) + "]";
}

// A file chooser that answers the page's request when the user has chosen: the page waits,
// the loop goes on.
struct Chooser {
  WebKitURISchemeRequest* request;
  bool uri;  // answer the chosen file's URI, else its local path
};

// Cancelling or closing the dialog answers null, as does a choice that has no path. This is where
// the request finally gets its answer, and where the reference and the record made in choose_file
// are freed.
void on_chosen(GtkDialog* dialog, gint response, gpointer data) {
  auto* chooser = static_cast<Chooser*>(data);
  std::string answer_json = "null";
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* chosen = chooser->uri ? gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog))
                                 : gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (chosen) answer_json = qv_engine::json_string(chosen);
    g_free(chosen);
  }
  answer(chooser->request, 200, answer_json, "application/json; charset=utf-8");
  g_object_unref(chooser->request);
  delete chooser;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Returns with the dialog showing and the request still open; on_chosen finishes it. "path"
// preselects a folder, except for a save, where it is split into a folder and a suggested name.
void choose_file(qv_window* w, WebKitURISchemeRequest* request, const qv_value& body, bool folder) {
  const bool save = text_field(body, "mode") == "save";
  const std::string caption = text_field(body, "caption");
  const GtkFileChooserAction action = folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                      : save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                             : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      caption.c_str(), GTK_WINDOW(w->window), action, "_Cancel", GTK_RESPONSE_CANCEL,
      save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* files = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(files, TRUE);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  const std::string path = text_field(body, "path");
  if (!path.empty()) {
    if (folder || !save) {
      gtk_file_chooser_set_current_folder(files, path.c_str());
    } else {
      gchar* dir = g_path_get_dirname(path.c_str());
      gchar* name = g_path_get_basename(path.c_str());
      gtk_file_chooser_set_current_folder(files, dir);
      std::string shown = name;
      const std::string ext = text_field(body, "ext");
      // The extension is added only to a name without a dot: "report" with "pdf" is shown as
      // "report.pdf", while "report.v2" stays as it is.
      if (!ext.empty() && shown.find('.') == std::string::npos) shown += "." + ext;
      gtk_file_chooser_set_current_name(files, shown.c_str());
      g_free(dir);
      g_free(name);
    }
  }
  const std::string filter = text_field(body, "filter");  // "Name (*.a;*.b)"
  if (!filter.empty()) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.c_str());
    const auto open = filter.find('('), close = filter.rfind(')');
    if (open != std::string::npos && close != std::string::npos && close > open) {
      std::string patterns = filter.substr(open + 1, close - open - 1);
      // "Images (*.png;*.jpg)" leaves "*.png;*.jpg", 11 characters. The first round takes 0 to 5,
      // the second 6 to 11, and `at` becomes 12, which ends the loop. Empty pieces between
      // semicolons are skipped.
      for (size_t at = 0; at <= patterns.size();) {
        size_t end = patterns.find(';', at);
        if (end == std::string::npos) end = patterns.size();
        std::string one = patterns.substr(at, end - at);
        if (!one.empty()) gtk_file_filter_add_pattern(f, one.c_str());
        at = end + 1;
      }
    }
    gtk_file_chooser_add_filter(files, f);
  }
  // The extra reference keeps the request alive after on_scheme returns, until the user answers.
  auto* chooser = new Chooser{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), folder};
  g_signal_connect(dialog, "response", G_CALLBACK(on_chosen), chooser);
  gtk_widget_show(dialog);
}

qv_window* window_create(uint32_t flags);
void window_destroy(qv_window* w);
int window_load_html(qv_window* w, const char* html, size_t size, const char* base_url);

// Runs `script` in `w`'s page once its document is ready, after the calls queued before.
void queue_script(qv_window* w, std::string script) {
  if (!w->page) return;
  std::lock_guard lock(g_queue_mutex);
  g_queue.push_back(PendingCall{w->page, std::move(script), nullptr, nullptr});
  if (!g_drain_scheduled) {
    g_drain_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, nullptr, nullptr);
  }
}

// A page opens few windows of its own (a chat box, say): more than this is a page gone wrong.
constexpr size_t kMaxChildren = 8;

// Returning TRUE stops GTK from destroying the window, so the page can show it again by setting
// its state. It is connected after on_delete, which returns FALSE for a child and so lets this
// handler run.
gboolean hide_child(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE;
}

// `view.window`: a frame window of the page's own, its page given as text (the engine loads
// nothing by name), placed and titled as asked. Answers the child's number, or null.
void open_child(qv_window* w, WebKitURISchemeRequest* request, const qv_value& body) {
  const std::string html = text_field(body, "html");
  std::string url = text_field(body, "url");
  // A child cannot open windows of its own, so the nesting is one level deep. Hidden children
  // still count towards the limit, because hiding does not remove them from the map.
  if (w->opener || html.empty() || w->children.size() >= kMaxChildren) {
    answer(request, 200, "null", "application/json");
    return;
  }
  // The name serves only to form the child's address at the page origin. "chat.html" is kept,
  // while anything with a slash is replaced by the default.
  if (url.empty() || url.find("://") != std::string::npos || url.find('/') != std::string::npos)
    url = "child.html";
  qv_window* child = window_create(QV_WINDOW_RESIZEABLE | QV_WINDOW_CONTROLS);
  if (!child) {
    answer(request, 200, "null", "application/json");
    return;
  }
  child->opener = w;
  child->child_id = w->next_child_id++;
  const qv_value* parameters = qv_engine::entry(body, "parameters");
  // Stored before the page is loaded, because the child's page fetches them with the "parameters"
  // request.
  child->parameters = parameters ? to_json(*parameters) : "null";
  w->children[child->child_id] = child;
  g_signal_connect(child->window, "delete-event", G_CALLBACK(hide_child), nullptr);
  gtk_window_set_title(GTK_WINDOW(child->window), text_field(body, "caption").c_str());
  const int width = int_field(body, "w"), height = int_field(body, "h");
  // Applied only when both sizes are positive; otherwise the default size from window_create
  // stays.
  if (width > 0 && height > 0) gtk_window_resize(GTK_WINDOW(child->window), width, height);
  gtk_window_move(GTK_WINDOW(child->window), int_field(body, "x"), int_field(body, "y"));
  window_load_html(child, html.data(), html.size(), url.c_str());
  gtk_window_present(GTK_WINDOW(child->window));
  answer(request, 200, std::to_string(child->child_id), "application/json");
}

// What a page asks of a window it opened: whether it is still there, its state, a new state,
// new parameters with a refresh of its page. A child gone answers false or null.
void on_child(qv_window* w, WebKitURISchemeRequest* request, const qv_value& body) {
  const std::string what = text_field(body, "what");
  auto it = w->children.find(int_field(body, "id"));
  qv_window* child = it == w->children.end() ? nullptr : it->second;
  // A child whose widget was destroyed can still have its record in the map, so the widget pointer
  // is tested too.
  if (!child || !child->window) {
    answer(request, 200, what == "open" ? "false" : "null", "application/json");
    return;
  }
  if (what == "open") {
    answer(request, 200, "true", "application/json");
  } else if (what == "state") {
    answer(request, 200, std::to_string(view_state(child)), "application/json");
  } else if (what == "set_state") {
    set_view_state(child, int_field(body, "state"));
    answer(request, 200, "null", "application/json");
  } else if (what == "refresh") {
    const qv_value* parameters = qv_engine::entry(body, "parameters");
    if (parameters) child->parameters = to_json(*parameters);
    // The new parameters are stored first, then passed to the page as JSON. If the child's
    // document is not ready yet, the script waits among its held calls.
    queue_script(child, "__qv_refresh(" + child->parameters + ")");
    answer(request, 200, "null", "application/json");
  } else {
    answer(request, 404, "not found", "text/plain");
  }
}

// A child page called one of the functions its opener passed in its parameters: the call goes
// to the opener's page, which alone holds the function.
void on_opener_call(qv_window* w, WebKitURISchemeRequest* request, const qv_value& body) {
  const std::string name = text_field(body, "name");
  const qv_value* args = qv_engine::entry(body, "args");
  if (!w->opener || name.empty() || !args || args->kind != QV_ARRAY) {
    answer(request, 200, "false", "application/json");
    return;
  }
  // The child's number tells the opener's page which window is calling, as the same function name
  // may have been passed to several children.
  queue_script(w->opener, "__qv_child_call(" + std::to_string(w->child_id) + "," +
                              json_string(name) + "," + to_json(*args) + ")");
  answer(request, 200, "true", "application/json");
}

// Asks for a close in the way the window manager does, so on_delete still gives the page its say.
// It releases the reference taken when the callback was queued.
gboolean close_later(gpointer data) {
  auto* window = static_cast<GtkWidget*>(data);
  gtk_window_close(GTK_WINDOW(window));
  g_object_unref(window);
  return G_SOURCE_REMOVE;
}

// Dispatches on "op". Most branches answer at once; the file and folder choosers leave the request
// open until the user responds.
void on_view(qv_window* w, WebKitURISchemeRequest* request, const qv_value& body) {
  const std::string op = text_field(body, "op");
  if (!w->window) {
    answer(request, 404, "no window", "text/plain");
    return;
  }
  if (op == "state") {
    answer(request, 200, std::to_string(view_state(w)), "application/json");
  } else if (op == "set_state") {
    set_view_state(w, int_field(body, "state"));
    answer(request, 200, "null", "application/json");
  } else if (op == "work_area") {
    answer(request, 200, work_area_json(w), "application/json");
  } else if (op == "box") {
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    answer(request, 200,
           "[" + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(width) + "," +
               std::to_string(height) + "]",
           "application/json");
  } else if (op == "move") {
    const int width = int_field(body, "w"), height = int_field(body, "h");
    gtk_window_move(GTK_WINDOW(w->window), int_field(body, "x"), int_field(body, "y"));
    if (width > 0 && height > 0) gtk_window_resize(GTK_WINDOW(w->window), width, height);
    answer(request, 200, "null", "application/json");
  } else if (op == "min_size") {
    // The smallest size the user (or a later move) can give the window.
    GdkGeometry limits{};
    // Negative sizes are raised to 0, which sets no lower bound in that direction.
    limits.min_width = std::max(0, int_field(body, "w"));
    limits.min_height = std::max(0, int_field(body, "h"));
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    answer(request, 200, "null", "application/json");
  } else if (op == "focus") {
    gtk_window_present(GTK_WINDOW(w->window));
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
    answer(request, 200, "null", "application/json");
  } else if (op == "close") {
    // As the window manager's close button: after this request has its answer.
    g_idle_add(close_later, g_object_ref(w->window));
    answer(request, 200, "null", "application/json");
  } else if (op == "icon") {
    // Only a picture the page holds as a data URL: nothing is fetched.
    const std::string data = text_field(body, "data");
    const std::string_view prefix = "data:image/png;base64,";
    bool set = false;
    if (data.rfind(prefix, 0) == 0) {
      gsize size = 0;
      guchar* png = g_base64_decode(data.c_str() + prefix.size(), &size);
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
      if (loader && gdk_pixbuf_loader_write(loader, png, size, nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        // The pixbuf belongs to the loader and must not be released here; the window takes its own
        // reference, so the loader can go right after.
        if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) {
          gtk_window_set_icon(GTK_WINDOW(w->window), icon);
          set = true;
        }
      }
      if (loader) g_object_unref(loader);
      g_free(png);
    }
    answer(request, 200, set ? "true" : "false", "application/json");
  } else if (op == "select_folder" || op == "select_file") {
    choose_file(w, request, body, op == "select_folder");
  } else if (op == "window") {
    open_child(w, request, body);
  } else if (op == "child") {
    on_child(w, request, body);
  } else if (op == "parameters") {
    answer(request, 200, w->parameters, "application/json; charset=utf-8");
  } else if (op == "opener_call") {
    on_opener_call(w, request, body);
  } else {
    answer(request, 404, "not found", "text/plain");
  }
}

// Asks the host for the bytes behind an address. A missing host, a null result and a value that is
// not bytes all end as 404. The returned value is owned here and deleted after its content has
// been copied into the answer.
void load_data(qv_window* w, WebKitURISchemeRequest* request, const std::string& uri) {
  qv_value* data =
      w->has_host && w->host.load_data ? w->host.load_data(w->host.object, uri.c_str()) : nullptr;
  if (!data || data->kind != QV_BYTES) {
    delete data;
    answer(request, 404, "not found", "text/plain");
    return;
  }
  gboolean uncertain = FALSE;
  // Guessed from the address alone, with no content passed, so the type depends on the name's
  // extension.
  gchar* guessed = g_content_type_guess(uri.c_str(), nullptr, 0, &uncertain);
  gchar* type = guessed ? g_content_type_get_mime_type(guessed) : nullptr;
  answer(request, 200, data->s, type ? type : "application/octet-stream");
  g_free(type);
  g_free(guessed);
  delete data;
}

// The entry for each request under the scheme. A GET at the page origin outside "/.qv/" goes to
// the host's load_data; a POST under "/.qv/" with a JSON map as its body goes to the bridge's
// functions; the rest is 404 or 400.
void on_scheme(WebKitURISchemeRequest* request, gpointer) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  qv_window* w = window_of(view);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const std::string path = webkit_uri_scheme_request_get_path(request);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  // A load of the page's own origin: the host's to answer, else there is nothing to load.
  if (w && !w->closing && method && std::strcmp(method, "GET") == 0 && uri.rfind(kOrigin, 0) == 0 &&
      path.rfind("/.qv/", 0) != 0) {
    load_data(w, request, uri);
    return;
  }
  // The scheme answers its own view's page only, and nothing but the bridge's requests.
  if (!w || w->closing || !method || std::strcmp(method, "POST") != 0 ||
      uri.rfind(kOrigin, 0) != 0 || path.rfind("/.qv/", 0) != 0) {
    answer(request, 404, "not found", "text/plain");
    return;
  }
  auto body = read_body(request);
  auto parsed = body ? from_json(*body) : std::nullopt;
  if (!parsed || parsed->kind != QV_MAP) {
    answer(request, 400, "bad request", "text/plain");
    return;
  }
  // Drops the five characters of "/.qv/": "/.qv/call" becomes "call".
  const std::string what = path.substr(5);
  if (what == "ready") {
    answer(request, 200, "null", "application/json");
    // The held calls were queued before those still in g_queue, so running them here, before the
    // next drain, keeps the overall order. A repeated "ready" changes nothing.
    if (w->page && !w->page->ready) {
      w->page->ready = true;
      std::vector<PendingCall> held;
      held.swap(w->page->held);
      for (auto& call : held) evaluate(w->view, std::move(call));
    }
    return;
  }
  if (what == "call")
    on_call(w, request, *parsed);
  else if (what == "attach")
    on_attach(w, request, *parsed);
  else if (what == "rect")
    on_rect(w, request, *parsed);
  else if (what == "bound")
    on_bound(w, request, *parsed);
  else if (what == "view")
    on_view(w, request, *parsed);
  else
    answer(request, 404, "not found", "text/plain");
}

// ---- windows ----

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<qv_window*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (w->load_allowed && uri && w->base_url == uri) {
      w->load_allowed = false;
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    debug_message(1, "DOM", std::string("navigation refused: ") + (uri ? uri : ""));
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    WebKitURIResponse* response =
        webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
    const char* uri = webkit_uri_response_get_uri(response);
    if (uri && std::strncmp(uri, kOrigin, std::strlen(kOrigin)) == 0) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Answers a page's attempt to open a new view; with null, no view is made. A page gets further
// windows through open_child instead.
GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean refuse_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// Expects an array of severity and text from the page, forwarding it to the debug callback. Other
// shapes and empty texts are dropped, and a severity outside 0 to 2 becomes 0.
void on_console(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_array(value)) return;
  JSCValue* severity = jsc_value_object_get_property_at_index(value, 0);
  JSCValue* text = jsc_value_object_get_property_at_index(value, 1);
  char* message = jsc_value_to_string(text);
  std::string line = message ? message : "";
  g_free(message);
  for (char& c : line)
    if (c == '\r') c = '\n';
  const int level = jsc_value_to_int32(severity);
  g_object_unref(severity);
  g_object_unref(text);
  if (!line.empty()) debug_message(level < 0 || level > 2 ? 0 : level, "TIS", line);
}

// Ends the present page but leaves the window usable: window_load_html calls it before showing
// another page, close_window for the last time. A second call in a row finds everything empty and
// does nothing.
void end_page(qv_window* w) {
  // The windows the page opened go with it.
  auto children = std::move(w->children);
  w->children.clear();
  for (auto& [id, child] : children) window_destroy(child);
  if (w->page) {
    {
      std::lock_guard lock(w->page->mutex);
      // From here on element_call fails, and calls still in g_queue are reported as failed by the
      // next drain.
      w->page->view = nullptr;
    }
    std::vector<PendingCall> held;
    held.swap(w->page->held);
    for (auto& call : held) finish_call(call.done, call.user, nullptr, "the page is gone");
  }
  if (w->video) {
    // Sent while the behaviors still exist; after the loop below nobody would be left to hear it.
    send_behavior_event(w, w->video->element, QV_VIDEO_STOPPED, nullptr);
    {
      std::lock_guard lock(w->video->mutex);
      // Cleared under the lock, so a producer in another thread sees either a live area or none.
      // Producers may keep their own references; their next render returns -1.
      w->video->area = nullptr;
    }
    w->video->window = nullptr;
    video_release(w->video);
    w->video = nullptr;
  }
  // Each handler hears `detached` and then `release`, both while the elements are still
  // referenced, because `detached` is given the element.
  for (auto& b : w->behaviors) {
    if (b.handler.detached) b.handler.detached(b.handler.object, b.element);
    if (b.handler.release) b.handler.release(b.handler.object);
  }
  w->behaviors.clear();
  // Gives back the window's own reference only. An element that native code still holds lives on,
  // with a page whose view is null.
  for (auto& [id, e] : w->elements) element_release(e);
  w->elements.clear();
}

// Reached from on_destroy and again from window_destroy; the flag makes the second call return at
// once, so handlers and host are released just once. The host goes last, after the page and the
// window handler.
void close_window(qv_window* w) {
  if (w->closing) return;
  w->closing = true;
  end_page(w);
  if (w->has_window_handler) {
    if (w->window_handler.detached) w->window_handler.detached(w->window_handler.object, nullptr);
    if (w->window_handler.release) w->window_handler.release(w->window_handler.object);
    w->has_window_handler = false;
  }
  if (w->has_host && w->host.release) w->host.release(w->host.object);
  w->has_host = false;
}

void dismissed(GObject* source, GAsyncResult* res, gpointer data) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  // The toplevel, held for this answer: it may have gone meanwhile, and its record with it.
  auto* window = static_cast<GtkWidget*>(data);
  // The mark sits on the widget rather than in the qv_window, since the widget is kept alive by
  // the reference taken in on_delete and the record is not.
  if (!g_object_get_data(G_OBJECT(window), "qv-gone")) gtk_widget_destroy(window);
  g_object_unref(window);
}

// A close of the window (the window manager's button, the page's view.close()) lets the page run
// its "beforeunload" listeners first, while its handler and its view still answer them: the main
// window stores its place and size there. WebKit's own dismissal forbids a page every
// synchronous call, so the engine raises the event itself and lets the window go once the page
// is done. A second close does not wait for a page that hangs.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<qv_window*>(data);
  // A window another page opened is only hidden by a close (its own handler does that).
  if (w->opener) return FALSE;
  // Returning FALSE lets GTK destroy the window at once: there is no page to ask, its document
  // never got ready, or it has been asked before.
  if (!w->view || !w->page || !w->page->ready || w->close_asked) return FALSE;
  w->close_asked = true;
  // The reference to the toplevel is released in `dismissed`, which runs when the script has ended
  // and does the actual destroying.
  webkit_web_view_evaluate_javascript(w->view, "__qv_dismiss()", -1, nullptr, nullptr, nullptr,
                                      dismissed, g_object_ref(w->window));
  return TRUE;
}

// The page's renderer ended without being asked to: what the window shows can no longer be
// drawn. Its host hears of it; the window itself stays, as the user left it.
void on_renderer_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<qv_window*>(data);
  // An end requested through the API, or one during closing, is expected and is not reported.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || w->closing) return;
  if (w->has_host && w->host.graphics_failure) w->host.graphics_failure(w->host.object);
}

// Marks the widget first, so that a pending `dismissed` leaves it alone. Then it ends the page and
// clears the pointers, since the widgets are going away. The record stays for window_destroy.
void on_destroy(GtkWidget* widget, gpointer data) {
  g_object_set_data(G_OBJECT(widget), "qv-gone", GINT_TO_POINTER(1));
  auto* w = static_cast<qv_window*>(data);
  close_window(w);
  w->window = nullptr;
  w->view = nullptr;
  w->area = nullptr;
  if (w->flags & QV_WINDOW_MAIN) gtk_main_quit();
}

// Has to succeed before a window can be created. Further calls return 0 without doing anything. On
// failure it returns -1 and writes the reason into `error`, cut to fit and zero-terminated, when a
// buffer was given.
int engine_init(char* error, size_t error_size) {
  auto fail = [&](const char* why) {
    if (error && error_size) snprintf(error, error_size, "%s", why);
    return -1;
  };
  if (g_engine.context) return 0;
  // The view paints opaque over the video area without compositing; the web process reads this
  // when it starts, so it goes before the context exists.
  unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  if (!gtk_init_check(nullptr, nullptr)) return fail("GTK could not open the display");
  // The context before any script context: the other order leaves every load hanging.
  g_engine.context = webkit_web_context_new_ephemeral();
  if (!g_engine.context) return fail("no web context");
  webkit_web_context_set_cache_model(g_engine.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(g_engine.context, kScheme, on_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(g_engine.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  return 0;
}

// Builds a window that is not yet visible: only the overlay and its contents are shown here, and
// the toplevel appears with window_show. The drawing area lies at the bottom with the web view
// over it.
qv_window* window_create(uint32_t flags) {
  if (!g_engine.context) return nullptr;
  auto* w = new qv_window;
  w->flags = flags;
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(w->window), (flags & QV_WINDOW_TITLEBAR) != 0);
  gtk_window_set_resizable(GTK_WINDOW(w->window), (flags & QV_WINDOW_RESIZEABLE) != 0);
  if (!(flags & QV_WINDOW_CONTROLS))
    gtk_window_set_type_hint(GTK_WINDOW(w->window), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_default_size(GTK_WINDOW(w->window), 1024, 768);
  w->overlay = gtk_overlay_new();
  w->area = gtk_drawing_area_new();
  g_signal_connect(w->area, "draw", G_CALLBACK(draw_video), w);
  gtk_container_add(GTK_CONTAINER(w->overlay), w->area);

  w->content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no console message can arrive without a
  // receiver.
  g_signal_connect(w->content, "script-message-received::qvconsole", G_CALLBACK(on_console), w);
  webkit_user_content_manager_register_script_message_handler(w->content, "qvconsole");
  WebKitUserScript* bridge =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, bridge);
  webkit_user_script_unref(bridge);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  w->view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", g_engine.context, "user-content-manager", w->content,
      "settings", settings, "default-content-security-policy", kContentPolicy, nullptr));
  // The view holds its own references to the settings and the content manager, so the ones made
  // here are given back; `content` is a borrowed pointer from then on.
  g_object_unref(settings);
  g_object_unref(w->content);
  const GdkRGBA transparent = {0, 0, 0, 0};
  // Without a transparent view background the video painted in the area below would stay covered.
  webkit_web_view_set_background_color(w->view, &transparent);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(decide_policy), w);
  g_signal_connect(w->view, "create", G_CALLBACK(refuse_new_view), w);
  g_signal_connect(w->view, "permission-request", G_CALLBACK(refuse_permission), w);
  g_signal_connect(w->view, "script-dialog", G_CALLBACK(on_script_dialog), w);
  gtk_overlay_add_overlay(GTK_OVERLAY(w->overlay), GTK_WIDGET(w->view));
  gtk_container_add(GTK_CONTAINER(w->window), w->overlay);
  gtk_widget_show_all(w->overlay);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_renderer_gone), w);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
  g_windows.push_back(w);
  return w;
}

// Deletes the record, so the pointer is dead for the caller afterwards. A child first leaves its
// opener's map, or the opener would keep a dangling entry.
void window_destroy(qv_window* w) {
  if (!w) return;
  if (w->opener) w->opener->children.erase(w->child_id);
  if (w->window) {
    GtkWidget* window = w->window;
    const uint32_t flags = w->flags;
    w->flags &= ~QV_WINDOW_MAIN;  // a window the program ends itself does not end the loop
    // Triggers on_destroy, which closes the page and clears the widget pointers while the record
    // still exists. The close_window below does the work for a window whose widgets were already
    // gone, or returns at once.
    gtk_widget_destroy(window);
    (void)flags;
  }
  close_window(w);
  std::erase(g_windows, w);
  delete w;
}

int window_load_html(qv_window* w, const char* html, size_t size, const char* base_url) {
  if (!w || !w->view || !html || !base_url) return -1;
  end_page(w);
  std::string base = base_url;
  if (base.find("://") == std::string::npos) base = kOrigin + base;
  if (base.rfind(kOrigin, 0) != 0) return -1;  // pages come from memory, at the app origin
  // decide_policy compares the navigation's address with this exact string, so address and permit
  // are both set before the load begins.
  w->base_url = base;
  w->load_allowed = true;
  // A fresh record for each load: `ready` starts false again, and elements of the previous page
  // keep pointing to the old record, whose view is null.
  w->page = std::make_shared<Page>();
  w->page->view = w->view;
  auto* root = new qv_element;
  root->page = w->page;
  root->id = 0;
  root->description = "html";
  // The root is entered here and not by on_attach, so native code can call page functions through
  // it as soon as this returns; such calls wait for "ready".
  w->elements[0] = root;
  GBytes* bytes = g_bytes_new(html, size);
  webkit_web_view_load_bytes(w->view, bytes, "text/html", "UTF-8", base.c_str());
  g_bytes_unref(bytes);
  return 0;
}

// Returns a new reference that the caller must release, or null when no page has been loaded or it
// has ended.
qv_element* window_root(qv_window* w) {
  if (!w) return nullptr;
  auto it = w->elements.find(0);
  return it == w->elements.end() ? nullptr : element_ref(it->second);
}

// ---- the table ----

qv_engine_api make_api() {
  qv_engine_api api{};
  api.version = QV_ENGINE_API_VERSION;
  api.size = sizeof(qv_engine_api);
  api.init = engine_init;
  api.set_option = [](int option, intptr_t value) -> int {
    if (option != QV_OPTION_SCRIPT_RUNTIME_FEATURES) return -1;
    // Recorded only: pages reach their handler and nothing else, whatever this allows.
    g_engine.runtime_features = value;
    return 0;
  };
  api.set_debug_callback = [](qv_debug_callback callback, void* user) {
    g_engine.debug = callback;
    g_engine.debug_user = user;
  };
  api.run_main_loop = [] { gtk_main(); };
  api.quit_main_loop = [] { gtk_main_quit(); };
  qv_engine::set_value_functions(api);
  api.window_create = window_create;
  api.window_destroy = window_destroy;
  api.window_set_title = [](qv_window* w, const char* title) {
    if (w && w->window && title) gtk_window_set_title(GTK_WINDOW(w->window), title);
  };
  api.window_set_host = [](qv_window* w, const qv_host* host) {
    if (!w || !host) return;
    // The previous host is released before it is overwritten. The struct is copied, so the
    // caller's own need not stay alive, but the object it points to must, until its `release` is
    // called.
    if (w->has_host && w->host.release) w->host.release(w->host.object);
    w->host = *host;
    w->has_host = true;
  };
  api.window_attach_handler = [](qv_window* w, const qv_handler* handler) {
    if (!w || !handler) return;
    if (w->has_window_handler && w->window_handler.release)
      w->window_handler.release(w->window_handler.object);
    w->window_handler = *handler;
    w->has_window_handler = true;
    // Called after the handler has been stored, so a call from the page can already find it. The
    // null element tells the handler it is attached to the window as a whole.
    if (handler->attached) handler->attached(handler->object, nullptr);
  };
  api.window_load_html = window_load_html;
  api.window_show = [](qv_window* w) {
    if (w && w->window) gtk_window_present(GTK_WINDOW(w->window));
  };
  api.window_hide = [](qv_window* w) {
    if (w && w->window) gtk_widget_hide(w->window);
  };
  api.window_root = window_root;
  api.element_ref = element_ref;
  api.element_release = element_release;
  api.element_call = element_call;
  api.element_size = [](qv_element* e, int* width, int* height) -> int {
    if (!e) return -1;
    std::lock_guard lock(e->mutex);
    // No rectangle reported yet: -1, and the outputs are left untouched.
    if (e->width < 0) return -1;
    *width = e->width;
    *height = e->height;
    return 0;
  };
  api.element_describe = [](qv_element* e) -> char* {
    // A malloc'd copy that the caller owns; a null element is described as "none".
    return strdup(e ? e->description.c_str() : "none");
  };
  api.video_ref = video_ref;
  api.video_release = video_release;
  api.video_start = video_start;
  api.video_render = video_render;
  api.video_counts = video_counts;
  return api;
}

// Built once when the library is loaded and constant afterwards, so the pointer given out stays
// valid as long as the library does.
const qv_engine_api kApi = make_api();

}  // namespace

// The versions must be equal; a caller asking for any other number gets null and has to check for
// it before using the table.
extern "C" __attribute__((visibility("default"))) const qv_engine_api* qv_engine_get_api(
    uint32_t version) {
  return version == QV_ENGINE_API_VERSION ? &kApi : nullptr;
}
