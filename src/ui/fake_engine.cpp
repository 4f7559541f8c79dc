#include "src/ui/fake_engine.h"

#include <fmt/format.h>

#include "src/ui/engine/value.h"

struct qv_window {
  int unused = 0;
};

namespace libquorvane::ui {
namespace {

RecordingEngine* g_engine = nullptr;

void note(std::string line) {
  std::lock_guard lock(g_engine->record_mutex_);
  g_engine->record_.push_back(std::move(line));
}

qv_engine_api make_api() {
  qv_engine_api api{};
  api.version = QV_ENGINE_API_VERSION;
  api.size = sizeof(qv_engine_api);
  qv_engine::set_value_functions(api);
  api.init = [](char*, size_t) {
    note("init");
    return 0;
  };
  api.set_option = [](int option, intptr_t value) {
    note(fmt::format("set_option {} {}", option, value));
    return g_engine->refuse_option ? -1 : 0;
  };
  api.set_debug_callback = [](qv_debug_callback, void*) { note("set_debug_callback"); };
  api.run_main_loop = [] {
    note("run_main_loop");
    if (g_engine->on_main_loop) g_engine->on_main_loop();
  };
  api.quit_main_loop = [] { note("quit_main_loop"); };
  api.window_create = [](uint32_t flags) -> qv_window* {
    note(fmt::format("window_create {}", flags));
    if (g_engine->fail_window_create) return nullptr;
    static qv_window window;
    return &window;
  };
  api.window_destroy = [](qv_window*) {
    note("window_destroy");
    g_engine->close();
  };
  api.window_set_title = [](qv_window*, const char* title) {
    note(fmt::format("window_set_title {}", title));
  };
  api.window_set_host = [](qv_window*, const qv_host* host) {
    note("window_set_host");
    if (g_engine->host_ && g_engine->host_->release)
      g_engine->host_->release(g_engine->host_->object);
    g_engine->host_ = *host;
  };
  api.window_attach_handler = [](qv_window*, const qv_handler* handler) {
    note(fmt::format("window_attach_handler {:#x}", handler->subscription(handler->object)));
    g_engine->window_handler_ = *handler;
  };
  api.window_load_html = [](qv_window*, const char* html, size_t size, const char* base) {
    note(fmt::format("window_load_html {}", base));
    g_engine->page_.assign(html, size);
    return 0;
  };
  api.window_show = [](qv_window*) { note("window_show"); };
  api.window_hide = [](qv_window*) { note("window_hide"); };
  api.window_root = [](qv_window*) -> qv_element* { return nullptr; };
  api.element_ref = [](qv_element* e) { return e; };
  api.element_release = [](qv_element*) {};
  api.element_call = [](qv_element*, const char* name, size_t argc, const qv_value* const* argv,
                        qv_call_done done, void* user) {
    // The debug form shows 1.0 as 1, so the kinds follow, a letter each.
    static constexpr std::string_view kKinds = "unbiftyame";
    std::string args = "[";
    std::string kinds;
    for (size_t i = 0; i < argc; ++i) {
      if (i) args += ",";
      args += qv_engine::debug_text(*argv[i]);
      kinds += kKinds[argv[i]->kind];
    }
    note(fmt::format("element_call {} {}] {}", name, args, kinds));
    // The outcome of a queued call; the real engine reports it later on the GTK thread.
    if (done) {
      if (g_engine->call_error.empty()) {
        qv_value result;
        done(user, &result, nullptr);
      } else {
        done(user, nullptr, g_engine->call_error.c_str());
      }
    }
    return 0;
  };
  api.element_size = [](qv_element*, int*, int*) { return -1; };
  api.element_describe = [](qv_element*) { return strdup("element"); };
  api.video_ref = [](qv_video* v) { return v; };
  api.video_release = [](qv_video*) {};
  api.video_start = [](qv_video*, int w, int h, int) {
    note(fmt::format("video_start {}x{}", w, h));
    return 0;
  };
  api.video_render = [](qv_video*, const uint8_t*, size_t, int, int) { return 0; };
  api.video_counts = [](qv_video*, uint64_t*, uint64_t*, uint64_t*) {};
  return api;
}

const qv_engine_api kApi = make_api();

}  // namespace

RecordingEngine& RecordingEngine::reset() {
  static RecordingEngine engine;
  g_engine = &engine;
  engine.close();
  engine.record_.clear();
  engine.call_error.clear();
  engine.page_.clear();
  engine.fail_window_create = false;
  engine.refuse_option = false;
  engine.on_main_loop = nullptr;
  return engine;
}

const qv_engine_api* RecordingEngine::api() const { return &kApi; }

std::vector<std::string> RecordingEngine::calls() const {
  std::lock_guard lock(record_mutex_);
  return record_;
}

bool RecordingEngine::attach_behavior(const std::string& name) {
  if (!host_) return false;
  qv_handler handler{};
  if (!host_->attach_behavior(host_->object, name.c_str(), &handler)) return false;
  if (handler.attached) handler.attached(handler.object, nullptr);
  behaviors_.push_back(handler);
  return true;
}

std::pair<int, std::string> RecordingEngine::script_call(const std::string& name,
                                                         const std::vector<qv_value*>& args) {
  const qv_handler* h = !behaviors_.empty() ? &behaviors_.back()
                        : window_handler_   ? &*window_handler_
                                            : nullptr;
  if (!h) {
    for (auto* a : args) kApi.value_release(a);
    return {QV_NOT_HANDLED, ""};
  }
  qv_value* result = nullptr;
  const int answer =
      h->script_call(h->object, nullptr, name.c_str(), args.size(), args.data(), &result);
  std::string text;
  if (result) {
    text = result->kind == QV_ERROR ? "error: " + result->s : qv_engine::debug_text(*result);
    kApi.value_release(result);
  }
  for (auto* a : args) kApi.value_release(a);
  return {answer, text};
}

std::optional<std::string> RecordingEngine::load_data(const std::string& url) {
  if (!host_ || !host_->load_data) return std::nullopt;
  qv_value* bytes = host_->load_data(host_->object, url.c_str());
  if (!bytes) return std::nullopt;
  std::optional<std::string> out;
  if (bytes->kind == QV_BYTES) out = bytes->s;
  kApi.value_release(bytes);
  return out;
}

void RecordingEngine::graphics_failure() {
  if (host_ && host_->graphics_failure) host_->graphics_failure(host_->object);
}

void RecordingEngine::close() {
  for (auto& h : behaviors_)
    if (h.release) h.release(h.object);
  behaviors_.clear();
  if (window_handler_ && window_handler_->release)
    window_handler_->release(window_handler_->object);
  window_handler_.reset();
  if (host_ && host_->release) host_->release(host_->object);
  host_.reset();
}

}  // namespace libquorvane::ui
