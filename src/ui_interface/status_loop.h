#pragma once

// The status loop of a window process: one connection to the server's main IPC channel, kept
// open for the life of the process, on a thread and single-threaded runtime of its own. Once a
// second it asks for the online state, the options, the ID, the temporary password and the
// remote-modify permission, and it forwards what the handlers queue. The answers land in the
// process's UiState; a lost server shows as status -1 and is retried every second.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "libs/base/clock.h"
#include "libs/base/result.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "src/ipc/data/data.h"
#include "src/ui_interface/ui_state.h"

namespace libquorvane::ui_interface {

namespace asio = boost::asio;

// What the server sends unasked and what the loss of the connection means beyond the cached
// view: the host status of the support panel, the session count, the last connection error,
// and (for the connection manager) the end of the process.
class ServerNotices {
 public:
  virtual ~ServerNotices() = default;
  // "internal-host-status": the host status as JSON, parsed and kept by the receiver.
  virtual void host_status(const std::string& json) = 0;
  // "internal-session-count": kept as a number by the receiver (0 when it does not parse).
  virtual void session_count(const std::string& count) = 0;
  // "internal-connection-error": the error text the main window shows.
  virtual void connection_error(const std::string& text) = 0;
  // The connection to the server was lost: the host status is no longer known; the connection
  // manager ends here.
  virtual void connection_lost() = 0;
};

// The server's session count as the status loop last received it; read by the page at any time.
class InternalSessionCount {
 public:
  // The server's text as a signed 32-bit decimal number ("+" or "-" may lead); 0 when it is not
  // one.
  void store(const std::string& count);
  std::int32_t load() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int32_t> count_{0};
};

// A receiver that keeps nothing (the processes that show none of these).
ServerNotices& neutral_server_notices();

// Accepts the firings of a one-second timer that are at least 0.9 s apart, so that a burst of
// firings after a stall makes one batch, not several. The first firing is accepted.
class TickGate {
 public:
  TickGate(const base::Clock& clock, std::chrono::nanoseconds min_gap);
  bool accept();

 private:
  const base::Clock& clock_;
  std::chrono::nanoseconds min_gap_;
  std::chrono::steady_clock::time_point next_;
};

// What the loop keeps across reconnections.
struct LoopMemory {
  std::int64_t mouse_time = 0;
  bool key_confirmed = false;
  std::string id;
};

// One reply of the server applied to the cached view (any value: what is not an answer the loop
// knows is ignored).
void apply_server_reply(const ipc::Data& reply, LoopMemory& memory, UiState& state,
                        ServerNotices& notices);

// The five requests of one accepted tick, in their order.
std::vector<ipc::Data> status_batch();

struct StatusLoopTimes {
  std::chrono::milliseconds connect_timeout{1000};
  std::chrono::milliseconds retry_pause{1000};
  std::chrono::milliseconds period{1000};
};

class StatusLoop {
 public:
  // Starts the thread at once. `state`, `notices` and `clock` outlive the loop. `postfix` names
  // the server's channel (the main one, "", in the program).
  StatusLoop(UiState& state, ServerNotices& notices, const base::Clock& clock,
             std::string postfix = "", StatusLoopTimes times = {});
  ~StatusLoop();
  StatusLoop(const StatusLoop&) = delete;
  StatusLoop& operator=(const StatusLoop&) = delete;

  // Queues a value for the server; false when the loop is gone (the value is dropped).
  bool send(ipc::Data value);

 private:
  asio::awaitable<void> run();

  UiState& state_;
  ServerNotices& notices_;
  const base::Clock& clock_;
  std::string postfix_;
  StatusLoopTimes times_;
  vqz_common::runtime::ChannelSender<ipc::Data> requests_;
  vqz_common::runtime::ChannelReceiver<ipc::Data> incoming_;
  LoopMemory memory_;
  // After what the loop's coroutine uses: its frame goes with the context, before them.
  asio::io_context io_;
  std::thread thread_;
};

// The request channel of a window process: the first use starts the status loop (the page's
// first `check_mouse_time`, or the connection manager's start-up). Built once by the composition
// root.
class UiRequestChannel {
 public:
  UiRequestChannel(UiState& state, ServerNotices& notices, const base::Clock& clock,
                   std::string postfix = "", StatusLoopTimes times = {});
  ~UiRequestChannel();
  // Starts the loop when it does not run yet.
  void ensure_started();
  // Queues the value (starting the loop); a failure is logged at debug level and the value
  // dropped.
  void send(ipc::Data value);

 private:
  std::mutex mutex_;
  UiState& state_;
  ServerNotices& notices_;
  const base::Clock& clock_;
  std::string postfix_;
  StatusLoopTimes times_;
  std::unique_ptr<StatusLoop> loop_;
};

}  // namespace libquorvane::ui_interface
