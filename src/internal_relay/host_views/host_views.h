#pragma once

// What the host keeps of its sessions for the person in front of it: the activity log, the
// transfers, the commands run without a terminal and their processes, as one set per process
// that every connection reaches through its ports.

#include <chrono>
#include <cstdint>
#include <memory>

#include "libs/base/clock.h"
#include "src/internal_relay/host_views/activity_log.h"
#include "src/internal_relay/host_views/file_transfers.h"
#include "src/internal_relay/host_views/process_runs.h"
#include "src/internal_relay/host_views/process_view.h"
#include "src/server/interfaces/file_jobs.h"
#include "src/server/interfaces/host_views.h"
#include "src/server/interfaces/logon_host.h"

namespace libquorvane::internal_relay {

// The records of one process. `names` is the peer-name registry the connections read; `clock`
// outlives this.
struct HostViewRecords {
  explicit HostViewRecords(server::interfaces::AgentActivity names,
                           const base::Clock& clock = base::system_clock(),
                           ProcessRunsDeps run_deps = {})
      : activity(signals, std::move(names), clock),
        transfers(signals, activity, clock),
        processes(signals, clock),
        runs(processes, activity, std::move(run_deps)) {}

  ChangeSignals signals;
  ActivityLog activity;
  FileTransferList transfers;
  ProcessView processes;
  ProcessRuns runs;
};

// The connection's ports over the records: its actions and logons, its end, its transfers.
class RecordingHostViews final : public server::interfaces::HostViews,
                                 public server::interfaces::AgentLogonRecord,
                                 public server::interfaces::FileView {
 public:
  explicit RecordingHostViews(std::shared_ptr<HostViewRecords> records)
      : records_(std::move(records)) {}

  // HostViews
  void close_file_transfers(std::int32_t conn_id,
                            std::chrono::steady_clock::time_point ended_at) override;
  void end_process_run(std::int32_t conn_id,
                       std::chrono::system_clock::time_point ended_at) override;
  void stop_window_views(std::int32_t conn_id) override;
  bool keeps_activity(std::int32_t conn_id, bool agent) override;
  void log_activity(std::int32_t conn_id,
                    const server::interfaces::ActivityAction& action) override;
  // The connection's mouse and key events go into the log without its lock.
  std::unique_ptr<server::interfaces::ActivityWriter> activity_writer(
      std::int32_t conn_id) override;

  // AgentLogonRecord
  void record_agent_logon(const server::interfaces::AgentLogon& logon) override;

  // FileView
  void begin_file_transfer_entry(
      std::int32_t conn_id, std::int32_t job_id, server::interfaces::FileDirection direction,
      const std::string& path,
      const std::vector<std::pair<std::string, std::uint64_t>>& files) override;
  void update_file_transfer_progress(std::int32_t conn_id, std::int32_t job_id,
                                     std::int32_t file_num, std::uint64_t bytes) override;
  void finish_file_transfer_entry(std::int32_t conn_id, std::int32_t job_id,
                                  const server::interfaces::FileEntryEnd& end) override;

  HostViewRecords& records() { return *records_; }

 private:
  std::shared_ptr<HostViewRecords> records_;
};

}  // namespace libquorvane::internal_relay
