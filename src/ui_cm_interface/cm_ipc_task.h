#pragma once

// The connection manager's "_cm" endpoint: the listener and one task per server connection, all
// on one thread with a single-threaded io_context. The server opens a connection per session and
// speaks `Data` values, one JSON frame each (a raw frame after a file block); the task turns them
// into the session's record and page events, and writes what the window and the file serving put
// on the connection's channel.
//
// A task serves three sources, polled in a random rotation at every turn so that none starves
// the others: the connection's frames, its outgoing channel and a throttled timer (30 s; 5 ms
// while read jobs are pending). Within a task one event is handled at a time: while it handles a
// frame it reads no further one (one frame is read ahead at most) and writes nothing, and while a
// write waits for the server to read, nothing is read. So a server that sends much and reads
// nothing holds the task's memory to a frame or two. Read jobs are served only once the values
// of their last serving have been written, so a server that reads file blocks slower than the
// jobs read them holds it to one serving's blocks. Hostile frames (not UTF-8, not a value, as
// large as the frame codec carries) are dropped or handled as values; none ends the process.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "libs/vqz_common/runtime/time_source.h"
#include "src/ipc/ipc_connection.h"
#include "src/ipc/ipc_server.h"
#include "src/ui_cm_interface/cm_client_list.h"
#include "src/ui_cm_interface/cm_file_requests.h"

namespace libquorvane::ui_cm_interface {

inline constexpr const char* kCmPostfix = "_cm";
inline constexpr std::chrono::seconds kCmIdlePeriod{30};
inline constexpr std::chrono::milliseconds kCmReadJobPeriod{5};
// A failed accept is retried after this pause: at the descriptor limit every accept fails at
// once and the loop would spin.
inline constexpr std::chrono::milliseconds kCmAcceptErrorPause{100};

// What the listener and its tasks use; all of it outlives them. The file serving runs its file
// work on the program's blocking pool, which it is given where it is built.
struct CmIpcDeps {
  CmClientList& clients;
  CmFileRequests& files;
  vqz_common::runtime::TimeSource& time;
};

// One server connection, to its end: the record removed (or marked disconnected after
// `Disconnected`) and removeConnection raised once a login was seen.
asio::awaitable<void> cm_ipc_task_main(ipc::IpcConnection connection, CmIpcDeps deps);

// Accepts on `listener` (the same-user check of the "_cm" channel applies) and spawns a task per
// connection; when the listener has ended, `quit` of the client list.
asio::awaitable<void> cm_serve_listener(ipc::IpcListener& listener, CmIpcDeps deps);

// Creates the "_cm" listener and serves it; a listener that cannot be created logs "Failed to
// start cm ipc server: ..." and quits the client list.
asio::awaitable<void> cm_start_ipc(CmIpcDeps deps);

// The IPC thread: cm_start_ipc on a thread of its own. The destructor stops the context and
// joins the thread (tasks still running are dropped with it).
class CmIpcThread {
 public:
  explicit CmIpcThread(CmIpcDeps deps);
  ~CmIpcThread();
  CmIpcThread(const CmIpcThread&) = delete;
  CmIpcThread& operator=(const CmIpcThread&) = delete;

 private:
  boost::asio::io_context io_{1};
  std::thread thread_;
};

}  // namespace libquorvane::ui_cm_interface
