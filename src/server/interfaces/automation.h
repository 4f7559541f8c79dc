#pragma once

// The window-automation worker: it takes an agent's requests with the connection's context and
// answers on the connection; it is told when a connection is gone.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/message.pb.h"
#include "src/server/interfaces/displays.h"
#include "src/server/interfaces/video.h"
#include "src/server/service/service.h"

namespace libquorvane::server::interfaces {

// The activity log's automation entries: a command is logged before it runs (the entry shows as
// running) and completed when it ends; an action logged only after it ran is pushed finished.
// Sequence numbers name the entries; completing one that the log has dropped changes nothing.
class AutomationActivityLog {
 public:
  virtual ~AutomationActivityLog() = default;
  // Source "Fensterautomatisierung".
  virtual std::uint64_t log_command(std::int32_t conn_id, std::string action) = 0;
  // Source the window's title ("Fenster ohne Titel" when empty).
  virtual std::uint64_t log_action(std::int32_t conn_id, std::string window_title,
                                   std::string element, std::string action) = 0;
  virtual std::uint64_t log_finished_action(std::int32_t conn_id, std::string window_title,
                                            std::string element, std::string action,
                                            std::optional<std::string> error) = 0;
  // None: success.
  virtual void complete_entry(std::uint64_t sequence, std::optional<std::string> error) = 0;
};

// Asks the video service of display `index` for one full frame on behalf of this connection.
// False, with the reply channel dropped, when the connection does not watch that display.
using CaptureForwarder =
    std::function<bool(std::size_t index, CaptureRequest request, CaptureReplySender reply)>;

// A connection's automation requests that have been queued for the worker and not finished yet.
// `changed` (any thread) is called each time one finishes.
struct UnfinishedJobs {
  std::atomic<std::size_t> count{0};
  std::function<void()> changed;
};

// Counts one job in `jobs` for as long as the returned handle (or a copy of it) lives; none
// without `jobs`.
inline std::shared_ptr<const void> mark_unfinished(std::shared_ptr<UnfinishedJobs> jobs) {
  if (!jobs) return nullptr;
  struct Mark {
    std::shared_ptr<UnfinishedJobs> jobs;
    ~Mark() {
      if (!jobs) return;
      jobs->count.fetch_sub(1);
      if (jobs->changed) jobs->changed();
    }
  };
  auto mark = std::make_shared<Mark>();
  jobs->count.fetch_add(1);
  mark->jobs = std::move(jobs);
  return mark;
}

// Built from the connection for every request and carried by its job; the handles inside stay
// valid after the connection has gone (answers to a gone connection are dropped).
struct AutomationContext {
  std::int32_t conn_id = 0;  // connection_id
  std::string peer_name;
  std::vector<DisplayRect> displays;
  // The value and flag that accompany the connection's mouse input.
  std::uint32_t conn_value = 0;
  bool conn_flag = false;
  // A remote-desktop session: no file transfer, port forward, camera view or terminal (the
  // connection's "input allowed").
  bool remote_control = false;
  // The connection accepts the peer's keyboard and mouse input now; false in view-only mode
  // (the connection's "keyboard allowed").
  bool input_allowed = false;
  // The connection's outgoing queue: where every answer to the request goes.
  std::shared_ptr<service::MessageSender> outgoing;
  // `forward_capture_request` of the connection (`request_display_screenshot`).
  CaptureForwarder forward_capture_request;
  // `inject_automation_mouse_event`: one mouse event (a move, a button, the wheel; the modifier
  // keys it lists are held around it) into the connection's input path, tagged as the peer's own
  // events are. Callable from any thread; dropped once the connection takes no input or its
  // input queue is closed. None when the connection has no input path.
  std::function<void(const vqz::MouseEvent&)> inject_mouse_event;
  // Whether the connection takes the peer's keyboard and mouse input now: read again when an
  // acting job runs and before a gesture's first event. None: `input_allowed` holds.
  std::function<bool()> input_allowed_now;
  // None when the program keeps no activity log.
  std::shared_ptr<AutomationActivityLog> activity_log;
  // The connection's unfinished requests: each queued job holds a mark (`mark_unfinished`) until
  // it has been answered or dropped. None: not counted.
  std::shared_ptr<UnfinishedJobs> unfinished;
};

class Automation {
 public:
  virtual ~Automation() = default;
  // Never blocks on the worker.
  virtual void handle_request(const vqz::UiAutomationRequest& request,
                              const AutomationContext& context) = 0;
  virtual void connection_gone(std::int32_t conn_id) = 0;
  // A request outside the session's scope: answered "denied" once, nothing of it read.
  virtual void refuse_out_of_scope(const vqz::UiAutomationRequest& request,
                                   const AutomationContext& context) = 0;
};

}  // namespace libquorvane::server::interfaces
