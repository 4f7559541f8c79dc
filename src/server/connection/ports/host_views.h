#pragma once

// The local user's views of what a connection does (activity log, files, processes, windows)
// as the end of a connection closes them, and the cursor highlight.

#include <chrono>
#include <cstdint>
#include <memory>

namespace libquorvane::server::connection::ports {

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
  virtual void start_cursor_highlight(bool on) = 0;
};

// Not built yet: there are no entries to close and no highlight.
std::shared_ptr<HostViews> program_host_views();

}  // namespace libquorvane::server::connection::ports
