#pragma once

// What a connection keeps of its file transfers: the read jobs that send files to the peer in
// this process, the jobs and listings handed to the connection manager, the uploads it runs
// for the peer, and the print jobs waiting for the peer to fetch them.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "src/server/connection/cm_link.h"
#include "src/server/interfaces/file_jobs.h"

namespace libquorvane::server::connection {

// A print job waiting to be fetched by the peer.
struct PrintJob {
  std::string path;
  std::vector<std::uint8_t> data;
  std::chrono::steady_clock::time_point added_at{};
};

struct FileState {
  interfaces::ReadJobs read_jobs;
  // Read jobs that run in the connection-manager process.
  std::set<std::int32_t> cm_read_job_ids;
  // Recursive listings asked for and not answered yet (run here or in the connection manager);
  // an id the peer reuses before its answer is held once per request.
  std::multiset<std::int32_t> listing_ids;
  // Read jobs whose files are being listed on the blocking pool (sends of this process); each
  // becomes a read job when its listing comes back.
  std::multiset<std::int32_t> preparing_read_ids;
  // Folder walks of this connection's sends still queued or running on the pool, cancelled ones
  // included: a cancel forgets the send at once, but its walk goes on and keeps its place.
  std::shared_ptr<std::atomic<std::size_t>> send_walks =
      std::make_shared<std::atomic<std::size_t>>(0);
  // Set when the connection ends: its listings still on the pool stop at their next entry.
  std::shared_ptr<std::atomic<bool>> stop_listings = std::make_shared<std::atomic<bool>>(false);
  // Uploads announced to the connection manager and not cancelled by this connection or given
  // up, with the number of files each announced: one whose last file the peer has sent whole
  // is no longer the connection's to answer.
  std::map<std::int32_t, std::size_t> write_jobs;
  std::vector<PrintJob> printer_data;
  // Room for upload blocks queued for the connection manager and not yet written to it: a peer
  // uploading faster than the manager writes waits instead of piling blocks up here.
  std::shared_ptr<CmWriteBudget> upload_budget = std::make_shared<CmWriteBudget>();
};

}  // namespace libquorvane::server::connection
