// ctest-label: integration
#include "src/ui_interface/identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>

#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "libs/vqz_common/transport/connect_test_support.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_server_fixture.h"
#include "tests/support/scoped_locale.h"
#include "tests/support/wait_until.h"

namespace libquorvane::ui_interface {
namespace {

using namespace std::chrono_literals;
using vqz_common::log::LogCapture;
namespace cfg = vqz_common::config;

TEST(Identity, WithoutAServerThePasswordStateIsFalseAndSaysWhy) {
  ipc::testing::IpcConfigFixture fixture;
  LogCapture::get().clear();
  EXPECT_FALSE(is_permanent_password_set());
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(),
                              "Failed to query permanent password state from daemon"),
            1u);
  EXPECT_FALSE(is_local_permanent_password_set());
  LogCapture::get().clear();
  EXPECT_FALSE(set_permanent_password("secret-1"));
  EXPECT_EQ(
      LogCapture::count(LogCapture::get().text(), "Failed to set permanent password via IPC: "),
      1u);
}

TEST(Identity, AForbiddenPasswordChangeAsksNobody) {
  ipc::testing::IpcConfigFixture fixture;
  cfg::builtin_settings().insert("disable-change-permanent-password", "Y");
  int connections = 0;
  ipc::testing::InProcessEndpoint server("", [&connections](ipc::IpcConnection) {
    ++connections;
    return []() -> asio::awaitable<void> { co_return; }();
  });
  ASSERT_TRUE(server.ready());
  LogCapture::get().clear();
  EXPECT_FALSE(set_permanent_password("secret-1"));
  EXPECT_EQ(connections, 0);
  EXPECT_EQ(LogCapture::get().text().find("permanent password"), std::string::npos);
  cfg::builtin_settings().insert("disable-change-permanent-password", "");
}

TEST(Identity, TheCachedViewAnswersThePage) {
  UiState state(OptionMap{{"api-server", "https://api.example.org/"}});
  EXPECT_EQ(remote_modify_text(state), "");
  state.set_remote_modify_permission(false);
  EXPECT_EQ(remote_modify_text(state), "false");
  state.set_remote_modify_permission(true);
  EXPECT_EQ(remote_modify_text(state), "true");

  state.set_status(UiStatus{1, true, 250, "123456789"});
  EXPECT_EQ(connect_status(state), (ConnectStatus{1, true, "123456789"}));
  EXPECT_EQ(mouse_time(state), 250.0);
  EXPECT_EQ(api_server(state), "https://api.example.org");
  EXPECT_TRUE(using_public_server(state));
  state.replace_options({{"custom-rendezvous-server", "rs.example.org"}});
  EXPECT_FALSE(using_public_server(state));
  EXPECT_EQ(api_server(state), "http://rs.example.org:21114");

  EXPECT_EQ(login_device_info("Work-PC"), R"({"os":"linux","type":"client","name":"work-pc"})");
  EXPECT_EQ(login_device_info(""), R"({"os":"linux","type":"client","name":"localhost"})");
  EXPECT_EQ(login_device_info("b\xFF"),
            "{\"os\":\"linux\",\"type\":\"client\",\"name\":\"b\xEF\xBF\xBD\"}");
}

// The main window runs in the user's locale, where a Turkish tolower keeps the "I".
TEST(LoginDeviceInfo, HostNameInATurkishLocale) {
  test_support::ScopedLocale turkish("tr_TR");
  if (!turkish.unavailable_reason().empty()) GTEST_SKIP() << turkish.unavailable_reason();
  EXPECT_EQ(login_device_info("IT-PC"), R"({"os":"linux","type":"client","name":"it-pc"})");
}

// Holds the change at its server list until the test lets it go on.
class HeldEnvironment final : public IdChangeEnvironment {
 public:
  std::string machine_id() override { return "machine-1"; }
  asio::awaitable<std::vector<std::string>> rendezvous_servers() override {
    go.get_future().wait();
    co_return std::vector<std::string>{};
  }
  asio::awaitable<void> store_id(std::string id) override {
    stored = std::move(id);
    co_return;
  }
  std::promise<void> go;
  std::string stored;
};

TEST(Identity, LongJobsRunOffThePagesThreadAndReportThroughTheStatus) {
  ipc::testing::IpcConfigFixture fixture;
  AsyncJobStatus status;
  HeldEnvironment environment;
  std::promise<void> answer;
  auto answered = answer.get_future().share();
  BackgroundJobs jobs(status, environment, vqz_common::transport::test_connector(),
                      [answered](const std::string& url, const std::string& body,
                                 const std::string&) -> base::Result<std::string> {
                        answered.wait();
                        if (url.empty()) return base::make_error("no url");
                        return body + " ok";
                      });
  jobs.change_id("abcdef");
  // The call returned while the change waits at its server list.
  EXPECT_EQ(jobs.status(), " ");
  environment.go.set_value();
  jobs.wait_all();
  EXPECT_EQ(jobs.status(), "");
  EXPECT_EQ(environment.stored, "abcdef");

  jobs.post_request("https://api.example.org/x", "body", "");
  EXPECT_EQ(jobs.status(), " ");
  answer.set_value();
  jobs.wait_all();
  EXPECT_EQ(jobs.status(), "body ok");
  jobs.post_request("", "body", "");
  jobs.wait_all();
  EXPECT_EQ(jobs.status(), "no url");
  // A bad ID reports through the same text.
  jobs.change_id("x");
  jobs.wait_all();
  EXPECT_EQ(jobs.status(), "Invalid format");
}

// The process's memory mappings; a thread's stack is one of them as long as its thread is kept.
std::size_t mapping_count() {
  std::ifstream maps("/proc/self/maps");
  std::size_t lines = 0;
  for (std::string line; std::getline(maps, line);) ++lines;
  return lines;
}

// The page posts to the API server at every load of the address book and after every session;
// a job that has ended leaves nothing behind for the rest of the window's life.
TEST(Identity, EndedJobsLeaveNoThreadsBehind) {
  AsyncJobStatus status;
  HeldEnvironment environment;
  std::atomic<int> answered = 0;
  BackgroundJobs jobs(status, environment, vqz_common::transport::test_connector(),
                      [&answered](const std::string&, const std::string& body,
                                  const std::string&) -> base::Result<std::string> {
                        ++answered;
                        return body;
                      });
  const auto post_and_wait = [&](int i) {
    jobs.post_request("https://api.example.org/x", std::to_string(i), "");
    ASSERT_TRUE(test_support::wait_until([&] { return answered == i + 1; }, 10s));
  };
  for (int i = 0; i < 10; ++i) post_and_wait(i);
  const std::size_t before = mapping_count();
  for (int i = 10; i < 310; ++i) post_and_wait(i);
  EXPECT_LT(mapping_count(), before + 100);
  jobs.wait_all();
  EXPECT_EQ(status.get(), "309");
}

}  // namespace
}  // namespace libquorvane::ui_interface
