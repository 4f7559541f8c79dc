#include "src/internal_relay/ui_automation/request_road.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "libs/vqz_common/log/log_test_support.h"
#include "src/server/service/fake_message_sender.h"
#include "tests/support/wait_until.h"

namespace libquorvane::internal_relay::ui_automation {
namespace {

using server::service::testing::RecordingSender;
using std::chrono::milliseconds;
using test_support::wait_until;
using namespace std::chrono_literals;

// The threads of this process named as the worker.
int worker_threads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == kWorkerThreadName) ++count;
  }
  return count;
}

// What the workers' executors saw, shared with them (workers outlive a test).
struct Journal {
  std::mutex mutex;
  std::condition_variable changed;
  int executors = 0;
  std::vector<AutomationJob> jobs;
  std::vector<std::int32_t> closed;
  std::vector<std::string> order;
  bool release_dying = false;

  std::vector<AutomationJob> seen() {
    std::lock_guard lock(mutex);
    return jobs;
  }
  int made() {
    std::lock_guard lock(mutex);
    return executors;
  }
};

// Answers every job with {"request": id}; the element e666 ends the worker thread (once the test
// releases it), e777 throws.
class RecordingExecutor final : public CommandExecutor {
 public:
  explicit RecordingExecutor(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void execute(AutomationJob job) override {
    std::uint64_t element = 0;
    if (auto* info = std::get_if<command::ElementInfo>(&job.command)) element = info->target.id;
    {
      std::lock_guard lock(journal_->mutex);
      journal_->jobs.push_back(job);
      journal_->order.push_back("job " + std::to_string(job.request_id));
    }
    journal_->changed.notify_all();
    if (element == 777) throw std::runtime_error("kaputt");
    if (element == 666) {
      std::unique_lock lock(journal_->mutex);
      journal_->changed.wait(lock, [&] { return journal_->release_dying; });
      lock.unlock();
      pthread_exit(nullptr);
    }
    send_automation_response(job.context.outgoing.get(), job.request_id,
                             nlohmann::json{{"request", job.request_id}});
  }
  void connection_closed(std::int32_t conn_id) override {
    std::lock_guard lock(journal_->mutex);
    journal_->closed.push_back(conn_id);
    journal_->order.push_back("closed " + std::to_string(conn_id));
  }

 private:
  std::shared_ptr<Journal> journal_;
};

RoadOptions recording(const std::shared_ptr<Journal>& journal) {
  RoadOptions options;
  options.make_executor = [journal]() -> std::unique_ptr<CommandExecutor> {
    {
      std::lock_guard lock(journal->mutex);
      ++journal->executors;
    }
    return std::make_unique<RecordingExecutor>(journal);
  };
  return options;
}

struct Session {
  std::shared_ptr<RecordingSender> queue = std::make_shared<RecordingSender>();
  server::interfaces::AutomationContext context;
  explicit Session(bool remote_control = true, bool input_allowed = true, std::int32_t id = 7) {
    context.conn_id = id;
    context.outgoing = queue;
    context.remote_control = remote_control;
    context.input_allowed = input_allowed;
  }
  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (const auto& message : queue->messages()) {
      out.push_back(message->ui_automation_response().payload);
    }
    return out;
  }
};

vqz::UiAutomationRequest request(std::uint64_t id, std::string payload,
                                 std::uint32_t timeout_ms = 1000) {
  vqz::UiAutomationRequest out;
  out.id = id;
  out.timeout_ms = timeout_ms;
  out.payload = std::move(payload);
  return out;
}

std::string failure(std::string_view code, std::string_view text) {
  return answer_envelope(std::unexpected(AutomationFailure{std::string(code), std::string(text)}));
}

constexpr std::string_view kGetTree = R"({"version":1,"cmd":"get_tree","target":"w42"})";
constexpr std::string_view kWindowAction =
    R"({"version":1,"cmd":"window_action","window":"w42","action":"close"})";

// Session type and input right against read and acting commands: every refusal is answered at
// once, with its id, and leaves no worker behind.
TEST(AutomationRoad, RefusalsAreAnsweredOnTheRoadAndStartNoWorker) {
  struct Case {
    bool remote_control;
    bool input_allowed;
    std::string payload;
    std::string answer;
  };
  const std::string not_remote = failure("denied", kNotRemoteControlText);
  const std::vector<Case> cases = {
      {false, true, std::string(kGetTree), not_remote},
      {false, true, "not json at all", not_remote},
      {false, false, std::string(kWindowAction), not_remote},
      {true, false, std::string(kWindowAction), failure("denied", kViewOnlyText)},
      {true, false, R"({"version":1,"cmd":"element_action","element":"e1","action":"click"})",
       failure("denied", kViewOnlyText)},
      {true, false,
       R"({"version":1,"cmd":"window_mouse","window":"w1","action":"move","x":1,"y":2})",
       failure("denied", kViewOnlyText)},
      {true, false, R"({"version":1,"cmd":"window_action","window":"w42","action":"shade"})",
       failure("invalid", "Die Fensteraktion „shade“ ist unbekannt.")},
      {true, true, "[1.5]", failure("invalid", kUnreadableEnvelopeText)},
      {true, true, R"({"version":2,"cmd":"get_tree","target":"w42"})",
       failure("invalid",
               "Die Anfrageversion 2 wird nicht unterstützt. Diese Pelvantor versteht Version 1.")},
  };
  const int before = worker_threads();
  for (const Case& c : cases) {
    auto journal = std::make_shared<Journal>();
    AutomationRoad road(recording(journal));
    Session session(c.remote_control, c.input_allowed);
    road.handle_request(request(31, c.payload), session.context);
    ASSERT_EQ(session.queue->size(), 1u) << c.payload;
    EXPECT_EQ(session.queue->messages()[0]->ui_automation_response().id, 31u);
    EXPECT_EQ(session.payloads()[0], c.answer) << c.payload;
    road.connection_gone(session.context.conn_id);
    EXPECT_EQ(journal->made(), 0) << c.payload;
  }
  // The connection's refusal of a request outside its session's scope reads nothing of it.
  auto journal = std::make_shared<Journal>();
  AutomationRoad road(recording(journal));
  Session session(true, true);
  road.refuse_out_of_scope(request(32, std::string(kGetTree)), session.context);
  ASSERT_EQ(session.queue->size(), 1u);
  EXPECT_EQ(session.queue->messages()[0]->ui_automation_response().id, 32u);
  EXPECT_EQ(session.payloads()[0], not_remote);
  EXPECT_EQ(journal->made(), 0);
  EXPECT_EQ(worker_threads(), before);
}

TEST(AutomationRoad, ReadCommandsPassInViewOnlyMode) {
  auto journal = std::make_shared<Journal>();
  AutomationRoad road(recording(journal));
  Session session(true, false);
  road.handle_request(request(5, std::string(kGetTree)), session.context);
  ASSERT_TRUE(wait_until([&] { return session.queue->size() == 1; }, 1min));
  EXPECT_EQ(session.payloads()[0], R"({"ok":true,"result":{"request":5},"version":1})");
}

TEST(AutomationRoad, ARequestWithoutOutgoingQueueIsDropped) {
  auto journal = std::make_shared<Journal>();
  AutomationRoad road(recording(journal));
  server::interfaces::AutomationContext context;
  context.remote_control = true;
  context.input_allowed = true;
  road.handle_request(request(1, std::string(kGetTree)), context);
  EXPECT_EQ(journal->made(), 0);
}

TEST(AutomationRoad, TheBudgetIsClampedAndTheStartTakenFromTheClock) {
  auto journal = std::make_shared<Journal>();
  RoadOptions options = recording(journal);
  const auto start = std::chrono::steady_clock::time_point(std::chrono::hours(5));
  options.now = [start] { return start; };
  AutomationRoad road(std::move(options));
  Session session;
  const std::vector<std::pair<std::uint32_t, milliseconds>> budgets = {
      {0, milliseconds(100)},
      {50, milliseconds(100)},
      {100, milliseconds(100)},
      {2500, milliseconds(2500)},
      {3'600'000, milliseconds(3'600'000)},
      {7'200'000, milliseconds(3'600'000)},
      {4'294'967'295u, milliseconds(3'600'000)},
  };
  for (std::size_t i = 0; i < budgets.size(); ++i) {
    road.handle_request(request(i, std::string(kGetTree), budgets[i].first), session.context);
  }
  ASSERT_TRUE(wait_until([&] { return session.queue->size() == budgets.size(); }, 1min));
  auto jobs = journal->seen();
  ASSERT_EQ(jobs.size(), budgets.size());
  for (std::size_t i = 0; i < budgets.size(); ++i) {
    EXPECT_EQ(jobs[i].request_id, i);
    EXPECT_EQ(jobs[i].timeout, budgets[i].second) << budgets[i].first;
    EXPECT_EQ(jobs[i].started, start);
    EXPECT_EQ(jobs[i].deadline(), start + budgets[i].second);
  }
  EXPECT_EQ(std::get<command::GetTree>(jobs[0].command).target.id, 42u);
  EXPECT_EQ(jobs[0].context.conn_id, 7);
}

TEST(AutomationRoad, OneWorkerServesEveryConnectionInArrivalOrder) {
  auto journal = std::make_shared<Journal>();
  AutomationRoad road(recording(journal));
  const int before = worker_threads();
  Session first(true, true, 1);
  Session second(true, true, 2);
  road.connection_gone(1);  // no worker yet: nothing happens, none is started
  EXPECT_EQ(journal->made(), 0);
  road.handle_request(request(10, std::string(kGetTree)), first.context);
  road.handle_request(request(11, std::string(kGetTree)), second.context);
  road.handle_request(request(12, std::string(kGetTree)), first.context);
  road.connection_gone(1);
  ASSERT_TRUE(
      wait_until([&] { return first.queue->size() == 2 && second.queue->size() == 1; }, 1min));
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(journal->mutex);
        return journal->order.size() == 4;
      },
      1min));
  EXPECT_EQ(journal->made(), 1);
  EXPECT_EQ(worker_threads(), before + 1);
  EXPECT_EQ(first.payloads()[1], R"({"ok":true,"result":{"request":12},"version":1})");
  std::lock_guard lock(journal->mutex);
  EXPECT_EQ(journal->order, (std::vector<std::string>{"job 10", "job 11", "job 12", "closed 1"}));
}

TEST(AutomationRoad, AnExceptionIsAnsweredFailedAndTheWorkerLivesOn) {
  auto journal = std::make_shared<Journal>();
  AutomationRoad road(recording(journal));
  Session session;
  road.handle_request(request(1, R"({"version":1,"cmd":"element_info","element":"e777"})"),
                      session.context);
  road.handle_request(request(2, std::string(kGetTree)), session.context);
  ASSERT_TRUE(wait_until([&] { return session.queue->size() == 2; }, 1min));
  EXPECT_EQ(session.payloads()[0],
            failure("failed", "Der Befehl ist fehlgeschlagen. Ursache: kaputt"));
  EXPECT_EQ(session.payloads()[1], R"({"ok":true,"result":{"request":2},"version":1})");
  EXPECT_EQ(journal->made(), 1);
}

TEST(AutomationRoad, ADeadWorkerIsReplacedAndItsQueuedJobsAreLost) {
  auto journal = std::make_shared<Journal>();
  AutomationRoad road(recording(journal));
  const int before = worker_threads();
  Session session;
  road.handle_request(request(1, R"({"version":1,"cmd":"element_info","element":"e666"})"),
                      session.context);
  ASSERT_TRUE(wait_until([&] { return journal->seen().size() == 1; }, 1min));
  // Queued behind the job that ends the worker: never answered.
  road.handle_request(request(2, std::string(kGetTree)), session.context);
  {
    std::lock_guard lock(journal->mutex);
    journal->release_dying = true;
  }
  journal->changed.notify_all();
  ASSERT_TRUE(wait_until([&] { return worker_threads() == before; }, 1min));
  road.handle_request(request(3, std::string(kGetTree)), session.context);
  ASSERT_TRUE(wait_until([&] { return session.queue->size() == 1; }, 1min));
  EXPECT_EQ(session.payloads()[0], R"({"ok":true,"result":{"request":3},"version":1})");
  EXPECT_EQ(journal->made(), 2);
  EXPECT_EQ(worker_threads(), before + 1);
  auto jobs = journal->seen();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1].request_id, 3u);
}

TEST(AutomationRoad, WithoutAnExecutorEveryJobIsAnsweredUnavailable) {
  AutomationRoad road;
  Session session;
  road.handle_request(request(1, std::string(kGetTree)), session.context);
  road.handle_request(request(2, std::string(kWindowAction)), session.context);
  ASSERT_TRUE(wait_until([&] { return session.queue->size() == 2; }, 1min));
  const std::string unavailable =
      failure("failed", "AT-SPI2 ist auf diesem Rechner nicht verfügbar.");
  EXPECT_EQ(session.payloads(), (std::vector<std::string>{unavailable, unavailable}));
}

// The connection counts each job queued for the worker as unfinished until it has been answered;
// a request answered on the road is never counted.
TEST(AutomationRoad, AQueuedJobCountsAsUnfinishedUntilItIsAnswered) {
  RoadOptions options;  // no executor: the worker answers every job "unavailable"
  auto body = std::make_shared<std::function<void()>>();
  options.start_thread = [body](std::function<void()> start) { *body = std::move(start); };
  AutomationRoad road(std::move(options));
  Session session;
  auto jobs = std::make_shared<server::interfaces::UnfinishedJobs>();
  session.context.unfinished = jobs;
  road.handle_request(request(1, "{"), session.context);
  road.handle_request(request(2, std::string(kGetTree)), session.context);
  road.handle_request(request(3, std::string(kGetTree)), session.context);
  EXPECT_EQ(session.queue->size(), 1u);
  EXPECT_EQ(jobs->count.load(), 2u);
  // The worker thread starts only now.
  ASSERT_TRUE(*body);
  std::thread(std::move(*body)).detach();
  ASSERT_TRUE(wait_until([&] { return session.queue->size() == 3; }, 1min));
  EXPECT_TRUE(wait_until([&] { return jobs->count.load() == 0; }, 1min));
}

TEST(AutomationRoad, AFailedStartIsLoggedAndLeavesTheSlotAsItWas) {
  auto& log = vqz_common::log::LogCapture::get();
  log.clear();
  auto journal = std::make_shared<Journal>();
  RoadOptions options = recording(journal);
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  options.start_thread = [refuse](std::function<void()> body) {
    if (refuse->load()) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    std::thread(std::move(body)).detach();
  };
  AutomationRoad road(std::move(options));
  Session session;
  road.handle_request(request(1, std::string(kGetTree)), session.context);
  EXPECT_EQ(session.queue->size(), 0u);
  EXPECT_EQ(
      vqz_common::log::LogCapture::count(log.text(), "Failed to start the UI Automation thread: "),
      1u);
  // The slot stayed empty: a closed notice starts nothing, the next request starts a worker.
  road.connection_gone(7);
  refuse->store(false);
  road.handle_request(request(2, std::string(kGetTree)), session.context);
  ASSERT_TRUE(wait_until([&] { return session.queue->size() == 1; }, 1min));
  EXPECT_EQ(session.payloads()[0], R"({"ok":true,"result":{"request":2},"version":1})");
  std::lock_guard lock(journal->mutex);
  EXPECT_TRUE(journal->closed.empty());
}

}  // namespace
}  // namespace libquorvane::internal_relay::ui_automation
