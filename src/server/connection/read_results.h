#pragma once

// The results of the read jobs and recursive listings that run in the connection-manager
// process (and of the listings run on the blocking pool, which come back the same way), and the
// read jobs that run in this process at the file timer's ticks.
//
// A result counts only for a job or listing this connection started and has not ended: a read
// job's id is in `cm_read_job_ids` from its request until its error, its end or the peer's
// cancel; a listing's id is in `listing_ids` until its one answer. Other results are dropped.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/result.h"
#include "proto/message.pb.h"
#include "src/ipc/data/data.h"
#include "src/server/connection/connection.h"
#include "src/server/connection/file_state.h"
#include "src/server/interfaces/file_jobs.h"

namespace libquorvane::server::connection {

// What one result asks of the connection beside the file view.
struct ReadResultEffects {
  std::optional<vqz::Message> to_peer;
  // A send to the peer begins: the path and files of its file audit report.
  std::optional<std::pair<std::string, std::vector<std::pair<std::string, std::uint64_t>>>> audit;
};

// Checks the result against the connection's jobs, updates them and the file view and says
// what goes to the peer. Values other than read results change nothing.
ReadResultEffects apply_read_result(FileState& state, interfaces::FileView& view,
                                    std::int32_t conn_id, ipc::Data result);

// The same on the connection: sends the answer and posts the audit report.
asio::awaitable<void> handle_read_job_result(Connection& conn, ipc::Data result);

bool has_read_jobs(Connection& conn);
// One step of the read jobs of this process: the "transfer" notice with the jobs, the step,
// its messages to the peer, the file view and the step's transfer log. A failed step or send
// is the error.
asio::awaitable<base::Result<void>> step_read_jobs(Connection& conn);

}  // namespace libquorvane::server::connection
