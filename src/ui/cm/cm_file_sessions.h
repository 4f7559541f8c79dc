#pragma once

// The connection manager's file serving behind its IPC task: one `CmFileServing` per server
// connection, answering on the connection's own channel, with the write jobs of the task's
// current pass. The server's connection id, which the read jobs' blocks carry, is the one the
// requests name.

#include <cstddef>
#include <memory>

#include "libs/vqz_common/runtime/blocking_pool.h"
#include "src/ui_cm_interface/cm_file_requests.h"

namespace libquorvane::ui::cm {

class CmFileSessions final : public ui_cm_interface::CmFileRequests {
 public:
  // The file work of every session runs on `lane`; `file_count_limit` is the most files one job
  // or listing may hold.
  CmFileSessions(vqz_common::runtime::BlockingLane lane, std::size_t file_count_limit)
      : lane_(std::move(lane)), file_count_limit_(file_count_limit) {}
  std::unique_ptr<ui_cm_interface::CmFileSession> open_session(
      ui_cm_interface::CmSender out) override;

 private:
  vqz_common::runtime::BlockingLane lane_;
  std::size_t file_count_limit_;
};

}  // namespace libquorvane::ui::cm
