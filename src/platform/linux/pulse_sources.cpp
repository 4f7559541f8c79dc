#include "src/platform/linux/pulse_sources.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>

#include <memory>

#include "libs/vqz_common/log/log.h"

namespace libquorvane::platform::linux {
namespace {

constexpr const char* kTarget = "libquorvane::platform::linux";

// A connected context on a private main loop; every query runs the loop until it is done.
class PulseQuery {
 public:
  PulseQuery() {
    loop_ = pa_mainloop_new();
    if (!loop_) return;
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "pelvantor-sources");
    if (!context_) return;
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
    for (;;) {
      const auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) {
        ready_ = true;
        return;
      }
      if (!PA_CONTEXT_IS_GOOD(state)) return;
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) return;
    }
  }
  ~PulseQuery() {
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }
  PulseQuery(const PulseQuery&) = delete;
  PulseQuery& operator=(const PulseQuery&) = delete;

  bool ready() const { return ready_; }
  // Why the connection is not ready.
  std::string error() const {
    if (!loop_) return "cannot create the main loop";
    if (!context_) return "cannot create the context";
    return pa_strerror(pa_context_errno(context_));
  }
  pa_context* context() const { return context_; }

  // Runs the loop until the operation has finished; false when it could not start or the
  // connection failed meanwhile.
  bool wait(pa_operation* operation) {
    if (!operation) return false;
    bool ok = true;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0 ||
          !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
        ok = false;
        pa_operation_cancel(operation);
        break;
      }
    }
    pa_operation_unref(operation);
    return ok;
  }

 private:
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool ready_ = false;
};

}  // namespace

PulseSource pulse_source_entry(const char* name, const char* description) {
  return {name ? name : "", description ? description : ""};
}

std::vector<PulseSource> get_pulse_input_devices() {
  std::vector<PulseSource> sources;
  PulseQuery query;
  if (!query.ready()) {
    LOG_ERROR(kTarget, "Failed to get_pa_sources: {}", query.error());
    return sources;
  }
  auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* user) {
    if (eol != 0 || !info) return;
    static_cast<std::vector<PulseSource>*>(user)->push_back(
        pulse_source_entry(info->name, info->description));
  };
  if (!query.wait(pa_context_get_source_info_list(query.context(), on_source, &sources))) {
    return {};
  }
  return sources;
}

std::optional<PulseSource> get_pulse_default_source() {
  PulseQuery query;
  if (!query.ready()) {
    LOG_ERROR(kTarget, "Failed to get_pa_source: {}", query.error());
    return std::nullopt;
  }
  std::optional<std::string> name;
  auto on_server = [](pa_context*, const pa_server_info* info, void* user) {
    if (info && info->default_source_name) {
      *static_cast<std::optional<std::string>*>(user) = info->default_source_name;
    }
  };
  if (!query.wait(pa_context_get_server_info(query.context(), on_server, &name)) || !name) {
    return std::nullopt;
  }
  std::optional<PulseSource> source;
  auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* user) {
    if (eol != 0 || !info) return;
    *static_cast<std::optional<PulseSource>*>(user) =
        pulse_source_entry(info->name, info->description);
  };
  if (!query.wait(
          pa_context_get_source_info_by_name(query.context(), name->c_str(), on_source, &source))) {
    return std::nullopt;
  }
  return source;
}

}  // namespace libquorvane::platform::linux
