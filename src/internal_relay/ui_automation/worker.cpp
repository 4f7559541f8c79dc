#include "src/internal_relay/ui_automation/worker.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

namespace libquorvane::internal_relay::ui_automation {

struct WorkerQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<WorkerMessage> messages;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

WorkerChannel make_worker_channel() {
  auto queue = std::make_shared<WorkerQueue>();
  return WorkerChannel{WorkerSender(queue), WorkerReceiver(queue)};
}

WorkerSender::WorkerSender(std::shared_ptr<WorkerQueue> queue) : queue_(std::move(queue)) {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  ++queue_->senders;
}

WorkerSender::WorkerSender(const WorkerSender& other) : WorkerSender(other.queue_) {}

WorkerSender& WorkerSender::operator=(const WorkerSender& other) {
  if (this != &other) *this = WorkerSender(other);
  return *this;
}

WorkerSender& WorkerSender::operator=(WorkerSender&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

WorkerSender::~WorkerSender() { release(); }

void WorkerSender::release() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    --queue_->senders;
  }
  // The receiver may be waiting for the last sender to go.
  queue_->ready.notify_all();
  queue_.reset();
}

std::optional<WorkerMessage> WorkerSender::send(WorkerMessage message) const {
  if (!queue_) return message;
  {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->receiver_alive) return message;
    queue_->messages.push_back(std::move(message));
  }
  queue_->ready.notify_one();
  return std::nullopt;
}

WorkerReceiver::~WorkerReceiver() {
  if (!queue_) return;
  std::deque<WorkerMessage> dropped;
  std::lock_guard lock(queue_->mutex);
  queue_->receiver_alive = false;
  // Freed outside no lock of the senders': the contexts inside hold only shared handles.
  dropped.swap(queue_->messages);
}

WorkerReceiver::Received WorkerReceiver::receive(std::chrono::milliseconds limit) {
  if (!queue_) return Closed{};
  std::unique_lock lock(queue_->mutex);
  queue_->ready.wait_for(lock, limit,
                         [&] { return !queue_->messages.empty() || queue_->senders == 0; });
  if (!queue_->messages.empty()) {
    WorkerMessage message = std::move(queue_->messages.front());
    queue_->messages.pop_front();
    return message;
  }
  if (queue_->senders == 0) return Closed{};
  return Timeout{};
}

std::string unavailable_text() {
  return fmt::format("{} ist auf diesem Rechner nicht verfügbar.", "AT-SPI2");
}

std::string exception_text(std::string_view cause) {
  return fmt::format("Der Befehl ist fehlgeschlagen. Ursache: {}", cause);
}

namespace {

void answer_failed(const AutomationJob& job, std::string message) {
  send_automation_response(job.context.outgoing.get(), job.request_id,
                           std::unexpected(AutomationFailure{"failed", std::move(message)}));
}

// One job through the executor; what it throws is answered here and the worker goes on.
void execute_job(CommandExecutor& executor, AutomationJob job) {
  auto outgoing = job.context.outgoing;
  const std::uint64_t request_id = job.request_id;
  auto answer = [&](std::string cause) {
    send_automation_response(outgoing.get(), request_id,
                             std::unexpected(AutomationFailure{"failed", exception_text(cause)}));
  };
  try {
    executor.execute(std::move(job));
  } catch (const std::exception& error) {
    // Only exceptions: a catch-all would also stop the unwinding of a thread that is ending.
    answer(error.what());
  }
}

}  // namespace

void run_automation_worker(WorkerReceiver receiver, WorkerSender self,
                           const ExecutorFactory& make_executor) {
  std::unique_ptr<CommandExecutor> executor = make_executor ? make_executor() : nullptr;
  for (;;) {
    const bool waits = executor && executor->has_pending_waits();
    auto received = receiver.receive(waits ? kWaitPollReceive : kIdleReceive);
    if (std::holds_alternative<WorkerReceiver::Closed>(received)) break;
    if (auto* message = std::get_if<WorkerMessage>(&received)) {
      if (auto* job = std::get_if<AutomationJob>(message)) {
        if (executor) {
          execute_job(*executor, std::move(*job));
        } else {
          answer_failed(*job, unavailable_text());
        }
      } else if (executor) {
        executor->connection_closed(std::get<ConnectionClosed>(*message).conn_id);
      }
    }
    if (executor && executor->has_pending_waits()) executor->poll_waits();
  }
  // The executor drops its pending waits before the channel ends are released.
  executor.reset();
  (void)self;
}

}  // namespace libquorvane::internal_relay::ui_automation
