#pragma once

// The local user's views of what a connection does (activity log, files, processes, windows)
// as the end of a connection closes them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <variant>

#include "proto/message.pb.h"

namespace libquorvane::server::interfaces {

// A screenshot the peer took of display `display`.
struct ScreenCapture {
  std::int32_t display = 0;
};

// The fields of a mouse event the activity log keeps.
struct MouseAction {
  std::int32_t mask = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const MouseAction&) const = default;
};

// A key event as it was accepted for injection, lent for the call: the log keeps what kind of
// key it was, never the event.
struct KeyAction {
  const vqz::KeyEvent* event = nullptr;
};

// One action of a connection for the activity log: the peer's mouse or key event (as it was
// accepted for injection) or a screenshot, handed without a copy of the event. `agent`: the
// connection is an agent's. The host views decide which connections' actions they keep.
struct ActivityAction {
  bool agent = false;
  std::variant<MouseAction, KeyAction, ScreenCapture> action;
};

// One connection's writer into the activity log, used by that connection's task alone (one
// call at a time): it may keep the actions it is handed without a lock until the log is read.
class ActivityWriter {
 public:
  virtual ~ActivityWriter() = default;
  virtual void log(const ActivityAction& action) = 0;
};

class HostViews {
 public:
  virtual ~HostViews() = default;
  // Every file-transfer entry of the connection without an end gets `ended_at` and the state
  // "closed".
  virtual void close_file_transfers(std::int32_t conn_id,
                                    std::chrono::steady_clock::time_point ended_at) = 0;
  // The first process run of the connection without an end time gets `ended_at`.
  virtual void end_process_run(std::int32_t conn_id,
                               std::chrono::system_clock::time_point ended_at) = 0;
  // Every window view stream of the connection gets its stop flag.
  virtual void stop_window_views(std::int32_t conn_id) = 0;
  // Whether the activity log keeps the actions of connection `conn_id` (`agent`: an agent's):
  // the record of an input event is built only when it does.
  virtual bool keeps_activity(std::int32_t /*conn_id*/, bool /*agent*/) { return true; }
  // Writes the action into the activity log (when the host views keep that connection's).
  virtual void log_activity(std::int32_t conn_id, const ActivityAction& action) = 0;
  // A writer of connection `conn_id`'s input for its task alone, asked for once when its first
  // kept action comes: the connection's actions go to it, kept, while the writer lasts. None
  // (the default): each action is asked about and goes through log_activity.
  virtual std::unique_ptr<ActivityWriter> activity_writer(std::int32_t /*conn_id*/) {
    return nullptr;
  }
};

// Not built yet: there are no entries to close.
class ProgramHostViews final : public HostViews {
 public:
  void close_file_transfers(std::int32_t conn_id,
                            std::chrono::steady_clock::time_point ended_at) override;
  void end_process_run(std::int32_t conn_id,
                       std::chrono::system_clock::time_point ended_at) override;
  void stop_window_views(std::int32_t conn_id) override;
  bool keeps_activity(std::int32_t conn_id, bool agent) override;
  void log_activity(std::int32_t conn_id, const ActivityAction& action) override;

 private:
  std::atomic<bool> activity_noted_{false};
};

}  // namespace libquorvane::server::interfaces
