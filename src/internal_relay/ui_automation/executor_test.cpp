// ctest-label: integration
// The executor through the road and its worker, on an X server of the test with a window manager
// of ours and no accessibility bus.
#include "src/internal_relay/ui_automation/executor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "src/internal_relay/ui_automation/recording_activity_log_test_support.h"
#include "src/internal_relay/ui_automation/request_road.h"
#include "src/internal_relay/ui_automation/window_list.h"
#include "src/internal_relay/ui_automation/x11_test_support.h"
#include "src/server/service/fake_message_sender.h"
#include "tests/support/temp_home.h"
#include "tests/support/xvfb_fixture.h"

namespace libquorvane::internal_relay::ui_automation {
namespace {

using Json = nlohmann::json;
using server::service::testing::RecordingSender;
using testing::FakeWindowManager;
using testing::TestClient;

using testing::Entry;
using testing::RecordingLog;

// Each test gets its own X server, window manager and road. Members are destroyed in reverse
// order, so road_ goes before the context, log and sender it was given, and before the window
// manager and X client. Keep it declared after them.
class ExecutorTest : public test_support::XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function. Without this check the
    // client and window manager would be built with no server to connect to.
    if (HasFatalFailure()) return;
    client_.emplace();
    wm_.emplace(false);
    context_.conn_id = 3;
    context_.outgoing = queue_;
    context_.activity_log = log_;
    context_.remote_control = true;
    context_.input_allowed = true;
    RoadOptions options;
    // The road gets a factory, not a finished executor. The default AtspiBus is what leaves the
    // executor without an accessibility bus in these tests.
    options.make_executor = [] { return std::make_unique<AutomationExecutor>(AtspiBus{}); };
    road_.emplace(std::move(options));
  }

  // The answer's envelope to a request sent through the road.
  Json run(const Json& command) {
    vqz::UiAutomationRequest request;
    request.id = ++next_id_;
    request.timeout_ms = 10'000;
    request.payload = command.dump();
    // Counted before the request is handed over, because the answer may already be queued when
    // handle_request returns. Taken later, the count would include it and the loop would wait in
    // vain.
    const std::size_t before = queue_->messages().size();
    road_->handle_request(request, context_);
    // Polls for up to 6000 x 10 ms = 60 s, well past the request's own 10 s timeout, and leaves at
    // the first new message. run therefore relies on one request being in flight at a time.
    for (int i = 0; i < 6000 && queue_->messages().size() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto messages = queue_->messages();
    if (messages.size() == before) return Json();
    EXPECT_EQ(messages.back()->ui_automation_response().id, request.id);
    return Json::parse(messages.back()->ui_automation_response().payload);
  }

  std::optional<TestClient> client_;
  std::optional<FakeWindowManager> wm_;
  std::shared_ptr<RecordingSender> queue_ = std::make_shared<RecordingSender>();
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  server::interfaces::AutomationContext context_;
  std::optional<AutomationRoad> road_;
  std::uint64_t next_id_ = 0;
};

// The id form that commands and answers use for a window: "w" and the decimal X id, so window
// 4194305 becomes "w4194305".
std::string w(xcb_window_t window) { return "w" + std::to_string(window); }

TEST_F(ExecutorTest, ListProcessesGroupsWindowsByProcessInListOrderAndFilters) {
  // Two pids of real processes are needed, since the names in the answer are looked up from the
  // pid. The test program and its parent serve as the two groups.
  const std::uint32_t me = ::getpid();
  const std::uint32_t parent = ::getppid();
  const std::string my_name = process_name_of_pid(me);
  // The name is the filter of the second command, and an empty one would prove nothing there.
  ASSERT_FALSE(my_name.empty());
  const xcb_window_t first = client_->create_window(10, 10, 200, 100);
  client_->set_bytes(first, "_NET_WM_NAME", "Erstes Fenster", "UTF8_STRING");
  client_->set_u32(first, "_NET_WM_PID", {me});
  const xcb_window_t other = client_->create_window(30, 30, 200, 100);
  client_->set_bytes(other, "_NET_WM_NAME", "Fremdes Fenster", "UTF8_STRING");
  client_->set_u32(other, "_NET_WM_PID", {parent});
  const xcb_window_t second = client_->create_window(50, 50, 200, 100);
  client_->set_bytes(second, "_NET_WM_NAME", "ZWEITES Fenster", "UTF8_STRING");
  client_->set_u32(second, "_NET_WM_PID", {me});
  // Bottom to top, so the list reads first, other, second. Grouping by first appearance then gives
  // {first, second} for this process and {other} for the parent, although other lies between the
  // two.
  wm_->set_stacking({second, other, first});  // first is topmost
  client_->sync();

  // No active window: "foreground" is null; the groups follow their first windows.
  Json all = run({{"version", 1}, {"cmd", "list_processes"}});
  // The default false makes an answer without "ok" fail here; the tests that expect a refusal pass
  // true for the same reason.
  ASSERT_TRUE(all.value("ok", false)) << all.dump();
  EXPECT_TRUE(all["result"]["foreground"].is_null());
  const Json& groups = all["result"]["processes"];
  ASSERT_EQ(groups.size(), 2u) << all.dump();
  EXPECT_EQ(groups[0]["pid"], me);
  EXPECT_EQ(groups[0]["name"], my_name);
  ASSERT_EQ(groups[0]["windows"].size(), 2u);
  EXPECT_EQ(groups[0]["windows"][0]["id"], w(first));
  EXPECT_EQ(groups[0]["windows"][1]["id"], w(second));
  // The pid and the name stand once on the group and are not repeated on its windows.
  EXPECT_FALSE(groups[0]["windows"][0].contains("pid"));
  EXPECT_FALSE(groups[0]["windows"][0].contains("process"));
  EXPECT_EQ(groups[0]["windows"][0]["ui_tree"], "empty");
  EXPECT_EQ(groups[1]["pid"], parent);
  // Not asked for, the list is absent altogether, not present and empty.
  EXPECT_FALSE(all["result"].contains("windowless"));

  // The process filter keeps one group of two windows.
  wm_->set_active(other);
  Json mine = run({{"version", 1}, {"cmd", "list_processes"}, {"process", my_name}});
  ASSERT_TRUE(mine.value("ok", false)) << mine.dump();
  ASSERT_EQ(mine["result"]["processes"].size(), 1u);
  EXPECT_EQ(mine["result"]["processes"][0]["windows"].size(), 2u);
  // The active window is reported even when the filter leaves it out.
  EXPECT_EQ(mine["result"]["foreground"], w(other));

  // The title filter ignores case; with it no windowless list is read.
  Json titled = run({{"version", 1},
                     {"cmd", "list_processes"},
                     {"title", "zweites"},
                     {"include_windowless", true}});
  ASSERT_TRUE(titled.value("ok", false)) << titled.dump();
  ASSERT_EQ(titled["result"]["processes"].size(), 1u);
  ASSERT_EQ(titled["result"]["processes"][0]["windows"].size(), 1u);
  // The filter works on windows, not on whole groups: this process keeps its group but loses the
  // window titled "Erstes Fenster".
  EXPECT_EQ(titled["result"]["processes"][0]["windows"][0]["id"], w(second));
  EXPECT_FALSE(titled["result"].contains("windowless"));

  // Windowless processes: ours only, none that has a group.
  Json windowless = run({{"version", 1}, {"cmd", "list_processes"}, {"include_windowless", true}});
  ASSERT_TRUE(windowless.value("ok", false)) << windowless.dump();
  ASSERT_TRUE(windowless["result"]["windowless"].is_array());
  // Which other processes run depends on the machine, so the loop only pins who must not appear:
  // the two that own windows.
  for (const Json& p : windowless["result"]["windowless"]) {
    EXPECT_NE(p["pid"], me);
    EXPECT_NE(p["pid"], parent);
  }

  std::lock_guard lock(log_->mutex);
  // One entry for each of the four commands above, filtered or not.
  ASSERT_EQ(log_->entries.size(), 4u);
  EXPECT_EQ(log_->entries[0].source, "Fensterautomatisierung");
  EXPECT_EQ(log_->entries[0].action, "Prozesse und Fenster lesen");
  EXPECT_FALSE(log_->entries[0].running);
  EXPECT_EQ(log_->entries[0].error, std::nullopt);
}

// The two codes differ by what the id once meant: the window did exist, while no command here has
// handed out an element.
TEST_F(ExecutorTest, AWindowActionOnAGoneWindowIsStaleAndAnElementNeverIssuedIsInvalid) {
  const xcb_window_t gone = client_->create_window(10, 10, 50, 50);
  client_->destroy(gone);
  // The window must be gone at the server before the command looks for it.
  client_->sync();
  Json action =
      run({{"version", 1}, {"cmd", "window_action"}, {"window", w(gone)}, {"action", "maximize"}});
  EXPECT_FALSE(action.value("ok", true)) << action.dump();
  EXPECT_EQ(action["code"], "stale");
  EXPECT_EQ(action["error"], window_gone_text(gone));

  Json element =
      run({{"version", 1}, {"cmd", "element_action"}, {"element", "e9"}, {"action", "invoke"}});
  EXPECT_FALSE(element.value("ok", true)) << element.dump();
  EXPECT_EQ(element["code"], "invalid");
}

// The road let the commands through, but the peer's input right went before they ran: the acting
// ones are refused with nothing done and nothing logged; reading goes on.
TEST_F(ExecutorTest, InputRightsLostBeforeAnActingCommandRunsAreDeniedWithNothingDone) {
  const xcb_window_t window = client_->create_window(10, 10, 200, 100);
  client_->set_bytes(window, "_NET_WM_NAME", "Fenster", "UTF8_STRING");
  client_->sync();
  // input_allowed stays true from SetUp, which gets the commands past the road. This callback is
  // the later question, and it says no.
  context_.input_allowed_now = [] { return false; };
  const std::string denied =
      R"({"code":"denied","error":")" + std::string(kViewOnlyText) + R"(","ok":false,"version":1})";
  // One command of each acting kind. "e1" was never issued, yet the answer must be "denied" and
  // not "invalid", so the rights are checked before the element is looked up.
  for (const Json& command :
       {Json{{"version", 1}, {"cmd", "window_action"}, {"window", w(window)}, {"action", "close"}},
        Json{{"version", 1}, {"cmd", "element_action"}, {"element", "e1"}, {"action", "invoke"}},
        Json{{"version", 1},
             {"cmd", "window_mouse"},
             {"window", w(window)},
             {"action", "click"},
             {"x", 5},
             {"y", 5}}}) {
    SCOPED_TRACE(command.dump());
    // Comparing the whole envelope also catches extra fields such as a result. Parsing the
    // expected text first makes its key order and spacing irrelevant.
    EXPECT_EQ(run(command).dump(), Json::parse(denied).dump());
  }
  // A close that got through would have shown up as a message to the window manager.
  EXPECT_TRUE(wm_->messages().empty());
  {
    // The inner block releases the mutex before the next run. That command writes a log entry, and
    // with the lock still held here it could never finish.
    std::lock_guard lock(log_->mutex);
    EXPECT_TRUE(log_->entries.empty());
  }
  const Json read = run({{"version", 1}, {"cmd", "list_processes"}});
  EXPECT_TRUE(read.value("ok", false)) << read.dump();
}

// A process that ends while the table is read fails the read of its files (a folder in a file's
// place fails it the same way): it is left out, not listed without a name.
TEST(ReadProcessTable, ProcessesWhoseFilesFailToReadAreLeftOut) {
  test_support::TempDir proc;
  // Writes a folder in the layout of /proc with both files readable; the loop below then spoils
  // one of them.
  const auto process = [&](const std::string& pid, const std::string& name) {
    const std::filesystem::path dir = proc.path() / pid;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "status") << "Name:\t" << name << "\nUid:\t1000\t1000\t1000\t1000\n";
    std::ofstream(dir / "comm") << name << "\n";
  };
  // The one intact process. It shows that a failed neighbour does not end the whole read.
  process("10", "alpha");
  // The first round adds a folder "status" and pid 20 with an unreadable status, the second a
  // folder "comm" and pid 30 with an unreadable comm. Of the five folders only 10 may remain.
  for (const char* file : {"status", "comm"}) {
    process(file, "beta");  // not a process folder
    // The std::string makes this a comparison of text; two char pointers would be compared by
    // address.
    const std::string pid = file == std::string("status") ? "20" : "30";
    process(pid, "gamma");
    // The file has to go first, as create_directory cannot put a folder where a file of that name
    // exists.
    std::filesystem::remove(proc.path() / pid / file);
    std::filesystem::create_directory(proc.path() / pid / file);
  }
  const auto table = read_process_table(proc.path().string());
  ASSERT_EQ(table.size(), 1U);
  EXPECT_EQ(table[0].pid, 10U);
  EXPECT_EQ(table[0].name, "alpha");
  EXPECT_EQ(table[0].uid, 1000U);
}

}  // namespace
}  // namespace libquorvane::internal_relay::ui_automation
