#pragma once

// The connection manager's file work for one session: the server hands every `FS` request of the
// session's peer to this object, which carries it out as the logged-in user and answers through a
// sink. Answers for the peer are session messages inside `RawMessage`; answers for the server are
// the file-serving values (`ReadJobInitResult`, `AllFilesResult`, `FileBlockFromCM`,
// `FileReadDone`, `FileReadError`, `FileDigestFromCM`). Files the peer sends are written only below
// the folder its job names, through directory descriptors that follow no link.
//
// Everything that touches the disk runs on a lane of the process's blocking pool while the
// caller's task waits, so one slow folder holds up only its own connection. The object is used by
// one task at a time (the connection's IPC task), each call ending before the next begins; the
// write jobs belong to that task's current pass and are handed in with each request, the read
// jobs live here as long as the object.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "libs/base/fs/transfer_job.h"
#include "libs/base/result.h"
#include "libs/vqz_common/runtime/blocking_pool.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "proto/message.pb.h"
#include "src/ipc/data/data.h"
#include "src/ui_cm_interface/cm_window.h"

namespace libquorvane::ui_cm_interface {

// Where the answers go: the connection's outgoing channel to the server, in order. The bytes of a
// `FileBlockFromCM` travel in its `data`; whoever writes the value to the connection sends them
// as the raw frame after it (`ipc::send_with_block`).
class CmFileSink {
 public:
  virtual ~CmFileSink() = default;
  // Queues one value; an error when the connection's channel has closed (the value is dropped).
  virtual base::Result<void> send(ipc::Data value) = 0;
};

// The sink over the IPC task's channel `tx`.
class ChannelCmFileSink final : public CmFileSink {
 public:
  explicit ChannelCmFileSink(vqz_common::runtime::ChannelSender<ipc::Data> tx)
      : tx_(std::move(tx)) {}
  base::Result<void> send(ipc::Data value) override;

 private:
  vqz_common::runtime::ChannelSender<ipc::Data> tx_;
};

// The write jobs of one pass of the IPC task.
using CmWriteJobs = std::vector<base::fs::TransferJob>;

// Encodes a session message and queues it as `RawMessage` (encoding into memory cannot fail; a
// closed channel drops it).
void cm_send_raw(CmFileSink& sink, const vqz::Message& message);

// Checks and installs the file list a write job will receive (the check the controlling side
// makes too); a refused list leaves the job unchanged.
base::Result<void> cm_check_file_list(base::fs::TransferJob& job,
                                      std::vector<vqz::FileEntry> entries);

class CmFileServing {
 public:
  // `conn_id` is the server's id of the session; `file_count_limit` the most files one read job
  // or listing may hold (the built-in setting "file-transfer-max-files", read once by the
  // caller). The lane and the sink outlive the object.
  CmFileServing(vqz_common::runtime::BlockingLane lane, CmFileSink& sink, std::int32_t conn_id,
                std::size_t file_count_limit);

  // Carries out one request and sends its answers before it returns. A `WriteBlock` holds its
  // bytes in `data` (the task reads them from the raw frame after the request).
  boost::asio::awaitable<void> cm_handle_fs(ipc::FS request, CmWriteJobs& write_jobs);

  // One serving of the read jobs (a tick of the task's timer): each job sends at most one block,
  // its digest when one is due, or its end; finished jobs leave the list.
  boost::asio::awaitable<void> serve_read_jobs();

  // Whether the task's fast timer is needed.
  bool has_read_jobs() const { return !read_jobs_.empty(); }
  const std::vector<base::fs::TransferJob>& read_jobs() const { return read_jobs_; }

 private:
  boost::asio::awaitable<void> read_file(const ipc::fs::ReadFile& request);
  boost::asio::awaitable<void> read_all_files(const ipc::fs::ReadAllFiles& request);
  boost::asio::awaitable<void> cm_fs_result_task(base::Result<void> outcome, std::int32_t id,
                                                 std::int32_t file_num);
  void send(ipc::Data value, const char* what);

  vqz_common::runtime::BlockingLane lane_;
  CmFileSink& sink_;
  std::int32_t conn_id_;
  std::size_t file_count_limit_;
  std::vector<base::fs::TransferJob> read_jobs_;
};

}  // namespace libquorvane::ui_cm_interface
