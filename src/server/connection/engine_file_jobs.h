#pragma once

// The connection's file jobs run by the transfer engine of libs/base/fs: read jobs that send
// local files to the peer, one block per step, and the recursive listing.

#include <cstddef>
#include <functional>
#include <memory>

#include "src/server/interfaces/file_jobs.h"

namespace libquorvane::server::connection {

// `runs_as_root` and `file_count_limit` answer those two questions of the port.
std::shared_ptr<interfaces::FileJobs> engine_file_jobs(
    std::function<bool()> runs_as_root, std::function<std::size_t()> file_count_limit);

}  // namespace libquorvane::server::connection
