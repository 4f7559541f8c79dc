#pragma once

// Where a connection's file-system requests go: the one call-out of the IPC task for `FS` values
// and for serving read jobs. The file serving opens one session per server connection; the task
// drives it one step at a time, so while a request runs the task reads no further frame and writes
// no queued value. Answers go on `out`, the connection's outgoing channel, and reach the server in
// the order they were put there.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "src/ipc/data/fs_request.h"
#include "src/ui_cm_interface/cm_client_list.h"

namespace libquorvane::ui_cm_interface {

namespace asio = boost::asio;

class CmFileSession {
 public:
  virtual ~CmFileSession();
  // One request; a `WriteBlock` holds the bytes of the raw frame that followed it.
  virtual asio::awaitable<void> handle(ipc::FS request) = 0;
  // A new pass of the task begins (after a login or a sent `Authorize`): the write jobs of the
  // old pass are dropped; the read jobs stay for the connection's life.
  virtual void begin_pass() = 0;
  // Read jobs are pending: the task ticks every 5 ms instead of every 30 s.
  virtual bool has_read_jobs() const = 0;
  // One tick: each read job sends at most one block.
  virtual asio::awaitable<void> serve_read_jobs() = 0;
};

class CmFileRequests {
 public:
  virtual ~CmFileRequests();
  // A connection's session; `out` is a clone of its outgoing sender.
  virtual std::unique_ptr<CmFileSession> open_session(CmSender out) = 0;
};

// File serving not built yet: every request is dropped with a debug line.
class NotBuiltCmFileRequests final : public CmFileRequests {
 public:
  std::unique_ptr<CmFileSession> open_session(CmSender out) override;
};

}  // namespace libquorvane::ui_cm_interface
