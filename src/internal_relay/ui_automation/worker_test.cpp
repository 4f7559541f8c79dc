#include "src/internal_relay/ui_automation/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "src/server/service/fake_message_sender.h"
#include "tests/support/wait_until.h"

namespace libquorvane::internal_relay::ui_automation {
namespace {

using server::service::testing::RecordingSender;

struct Seen {
  std::mutex mutex;
  std::vector<std::string> events;
  std::atomic<int> polls{0};
  std::atomic<bool> waits{false};
  std::atomic<bool> gone{false};
  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
};

class ScriptedExecutor final : public CommandExecutor {
 public:
  explicit ScriptedExecutor(Seen& seen) : seen_(seen) {}
  ~ScriptedExecutor() override { seen_.gone = true; }
  void execute(AutomationJob job) override { seen_.add("job " + std::to_string(job.request_id)); }
  void connection_closed(std::int32_t conn_id) override {
    seen_.add("closed " + std::to_string(conn_id));
  }
  bool has_pending_waits() const override { return seen_.waits; }
  void poll_waits() override { ++seen_.polls; }

 private:
  Seen& seen_;
};

AutomationJob job(std::uint64_t id, std::shared_ptr<RecordingSender> queue = nullptr) {
  AutomationJob out;
  out.request_id = id;
  out.context.outgoing = std::move(queue);
  out.timeout = std::chrono::milliseconds(100);
  return out;
}

TEST(AutomationWorker, RunsMessagesInOrderAndEndsWhenEverySenderIsGone) {
  Seen seen;
  WorkerChannel channel = make_worker_channel();
  EXPECT_FALSE(channel.sender.send(job(1)));
  EXPECT_FALSE(channel.sender.send(ConnectionClosed{4}));
  EXPECT_FALSE(channel.sender.send(job(2)));
  std::thread worker([&, receiver = std::move(channel.receiver)]() mutable {
    run_automation_worker(std::move(receiver), WorkerSender(),
                          [&] { return std::make_unique<ScriptedExecutor>(seen); });
  });
  channel.sender = WorkerSender();
  worker.join();
  EXPECT_TRUE(seen.gone);
  EXPECT_EQ(seen.events, (std::vector<std::string>{"job 1", "closed 4", "job 2"}));
}

TEST(AutomationWorker, PendingWaitsArePolledWithoutMessages) {
  Seen seen;
  seen.waits = true;
  WorkerChannel channel = make_worker_channel();
  std::thread worker([&, receiver = std::move(channel.receiver)]() mutable {
    run_automation_worker(std::move(receiver), WorkerSender(),
                          [&] { return std::make_unique<ScriptedExecutor>(seen); });
  });
  EXPECT_TRUE(test_support::wait_until([&] { return seen.polls >= 3; }, std::chrono::minutes(1)));
  seen.waits = false;
  channel.sender = WorkerSender();
  worker.join();
}

TEST(AutomationWorker, WithoutAnExecutorJobsAreAnsweredAndClosedNoticesIgnored) {
  auto queue = std::make_shared<RecordingSender>();
  WorkerChannel channel = make_worker_channel();
  EXPECT_FALSE(channel.sender.send(ConnectionClosed{4}));
  EXPECT_FALSE(channel.sender.send(job(8, queue)));
  std::thread worker([receiver = std::move(channel.receiver)]() mutable {
    run_automation_worker(std::move(receiver), WorkerSender(), nullptr);
  });
  channel.sender = WorkerSender();
  worker.join();
  ASSERT_EQ(queue->size(), 1u);
  EXPECT_EQ(queue->messages()[0]->ui_automation_response().payload,
            R"({"code":"failed","error":"AT-SPI2 ist auf diesem Rechner nicht verfügbar.",)"
            R"("ok":false,"version":1})");
}

TEST(AutomationWorker, ASendToAGoneReceiverGivesTheMessageBack) {
  WorkerSender sender;
  {
    WorkerChannel channel = make_worker_channel();
    sender = channel.sender;
    EXPECT_FALSE(sender.send(job(1)));
  }
  auto returned = sender.send(job(2));
  ASSERT_TRUE(returned);
  EXPECT_EQ(std::get<AutomationJob>(*returned).request_id, 2u);
}

}  // namespace
}  // namespace libquorvane::internal_relay::ui_automation
