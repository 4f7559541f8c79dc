#pragma once

// Test support: an engine table that records what the program asks of it, with real values, so
// window starts and handlers run without GTK. One per process (the table has no user pointer).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/ui/engine/engine_api.h"

namespace libquorvane::ui {

class RecordingEngine {
 public:
  // The process's recording engine, its record cleared.
  static RecordingEngine& reset();
  const qv_engine_api* api() const;

  // The calls made so far, one line each ("window_create 150", "window_load_html remote.html",
  // "element_call setDisplay [0,0,1920,1080,false,1] iiiibf": the arguments' debug texts and their
  // kinds, a letter each of "unbiftyame" in the order of qv_value_kind). Calls may come from any
  // thread.
  std::vector<std::string> calls() const;
  // The last page loaded.
  const std::string& page() const { return page_; }
  // Asks the window's host for a behaviour as a page would; the handler stays attached.
  bool attach_behavior(const std::string& name);
  // A script call of the page on the attached behaviour (or the window's handler when none is
  // attached): the answer (QV_HANDLED or not) and the result's debug text.
  std::pair<int, std::string> script_call(const std::string& name,
                                          const std::vector<qv_value*>& args);
  // Asks the window's host for an application URL as a page's load would: the bytes it gave,
  // or nothing.
  std::optional<std::string> load_data(const std::string& url);
  // Tells the window's host that the renderer failed.
  void graphics_failure();
  // Lets go of every handler as a closing window does.
  void close();
  // Makes window_create fail.
  bool fail_window_create = false;
  bool refuse_option = false;
  // Reported as the failure of every page function call when not empty.
  std::string call_error;
  // Runs inside run_main_loop, while the window and its host are alive.
  std::function<void()> on_main_loop;

  // Internal to the table.
  mutable std::mutex record_mutex_;
  std::vector<std::string> record_;
  std::string page_;
  std::optional<qv_host> host_;
  std::optional<qv_handler> window_handler_;
  std::vector<qv_handler> behaviors_;
};

}  // namespace libquorvane::ui
