#pragma once

// The one automation worker thread of the process ("ui-automation"): it takes jobs and
// connection ends from its channel, one at a time in arrival order, and hands each job to the
// command executor, which answers it (at once, from a pending wait or from a helper thread). The
// executor is made on the worker thread when it starts and lives as long as the thread: it owns
// the accessibility bus, the registries and the waits. No executor means the accessibility bus
// cannot be used: every job is then answered "failed" with the unavailability text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "src/internal_relay/ui_automation/answers.h"
#include "src/internal_relay/ui_automation/command_set.h"
#include "src/server/interfaces/automation.h"

namespace libquorvane::internal_relay::ui_automation {

inline constexpr std::string_view kWorkerLogTarget =
    "libquorvane::internal_relay::ui_automation::worker";
inline constexpr const char* kWorkerThreadName = "ui-automation";

// Waits poll at least four times a second; an idle worker wakes once a second.
inline constexpr std::chrono::milliseconds kWaitPollReceive{250};
inline constexpr std::chrono::milliseconds kIdleReceive{1000};

struct AutomationJob {
  AutomationCommand command;
  server::interfaces::AutomationContext context;
  std::uint64_t request_id = 0;
  // 100 ms to one hour.
  std::chrono::milliseconds timeout{0};
  std::chrono::steady_clock::time_point started{};
  // Counts the job among its connection's unfinished requests while it lives.
  std::shared_ptr<const void> unfinished_mark;
  std::chrono::steady_clock::time_point deadline() const { return started + timeout; }
};

struct ConnectionClosed {
  std::int32_t conn_id = 0;
};

using WorkerMessage = std::variant<AutomationJob, ConnectionClosed>;

// The unbounded worker channel: any number of senders, one receiver. Sending never blocks and
// fails only when the receiver is gone (its thread has died); the message then comes back.
struct WorkerQueue;

class WorkerSender {
 public:
  WorkerSender() = default;
  explicit WorkerSender(std::shared_ptr<WorkerQueue> queue);
  WorkerSender(const WorkerSender& other);
  WorkerSender& operator=(const WorkerSender& other);
  WorkerSender(WorkerSender&& other) noexcept = default;
  WorkerSender& operator=(WorkerSender&& other) noexcept;
  ~WorkerSender();
  // None when queued; the message when the receiver is gone.
  std::optional<WorkerMessage> send(WorkerMessage message) const;

 private:
  void release();
  std::shared_ptr<WorkerQueue> queue_;
};

class WorkerReceiver {
 public:
  struct Timeout {};
  struct Closed {};
  using Received = std::variant<WorkerMessage, Timeout, Closed>;

  WorkerReceiver() = default;
  explicit WorkerReceiver(std::shared_ptr<WorkerQueue> queue) : queue_(std::move(queue)) {}
  WorkerReceiver(WorkerReceiver&&) noexcept = default;
  WorkerReceiver& operator=(WorkerReceiver&&) = delete;
  // Queued messages are discarded; later sends fail.
  ~WorkerReceiver();
  // The next message, waiting at most `limit`; Closed once every sender is gone and the queue
  // is drained.
  Received receive(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<WorkerQueue> queue_;
};

struct WorkerChannel {
  WorkerSender sender;
  WorkerReceiver receiver;
};
WorkerChannel make_worker_channel();

// What the worker does with jobs. Runs on the worker thread only.
class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;
  // `automation_execute_command`: carries out the job and answers it exactly once, here or
  // later. An exception it throws is answered "failed" by the worker, which lives on.
  virtual void execute(AutomationJob job) = 0;
  // The connection's registry and pending waits go, the waits without answers.
  virtual void connection_closed(std::int32_t conn_id) = 0;
  // While waits are pending the worker receives with the shorter time-out and polls after
  // every message or time-out.
  virtual bool has_pending_waits() const { return false; }
  virtual void poll_waits() {}
};

// Called once on the worker thread as it starts (`atspi_bus_connect`); none when the
// accessibility bus cannot be used.
using ExecutorFactory = std::function<std::unique_ptr<CommandExecutor>()>;

// "AT-SPI2 ist auf diesem Rechner nicht verfügbar."
std::string unavailable_text();
// "Der Befehl ist fehlgeschlagen. Ursache: {}"
std::string exception_text(std::string_view cause);

// The worker thread's body: runs until every sender is gone (never while `self` lives, so in
// practice until the process ends or the thread dies).
void run_automation_worker(WorkerReceiver receiver, WorkerSender self,
                           const ExecutorFactory& make_executor);

}  // namespace libquorvane::internal_relay::ui_automation
