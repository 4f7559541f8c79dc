// ctest-label: integration
// ctest-needs: test-rendezvous
#include "src/ui_interface/id_change.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/vqz_common/log/log_test_support.h"
#include "libs/vqz_common/transport/connect_test_support.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_server_fixture.h"
#include "tools/test-rendezvous/test_rendezvous_process.h"

namespace libquorvane::ui_interface {
namespace {

using namespace std::chrono_literals;
using test_rendezvous::TestRendezvousProcess;
using vqz_common::log::LogCapture;

class FakeEnvironment final : public IdChangeEnvironment {
 public:
  explicit FakeEnvironment(std::vector<std::string> servers, std::string machine = "machine-1")
      : servers_(std::move(servers)), machine_(std::move(machine)) {}
  std::string machine_id() override {
    ++machine_reads;
    return machine_;
  }
  asio::awaitable<std::vector<std::string>> rendezvous_servers() override {
    ++server_lists;
    co_return servers_;
  }
  asio::awaitable<void> store_id(std::string id) override {
    stored.push_back(std::move(id));
    co_return;
  }
  int machine_reads = 0;
  int server_lists = 0;
  std::vector<std::string> stored;

 private:
  std::vector<std::string> servers_;
  std::string machine_;
};

TestRendezvousProcess start_server(const std::string& rules) {
  auto server = TestRendezvousProcess::start({"--register=" + rules});
  EXPECT_TRUE(server) << (server ? "" : server.error().message());
  return server ? std::move(*server) : TestRendezvousProcess();
}

// A loopback port nobody listens on.
std::string closed_address() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return "127.0.0.1:" + std::to_string(port);
}

std::string change(const std::string& new_id, FakeEnvironment& environment, AsyncJobStatus& status,
                   IdChangeTimes times = {}) {
  return change_id_blocking(new_id, "old-id-1", environment,
                            vqz_common::transport::test_connector(), status, times);
}

TEST(IdChange, EveryAnswerOfOneServerGivesItsText) {
  auto server = start_server(
      "okokok1:ok,refuse1:id-exists,refuse2:too-frequent,refuse3:invalid-id-format,"
      "refuse4:not-support,refuse5:server-error,refuse6:uuid-mismatch,refuse7:not-deployed,"
      "refuse8:unknown,refuse9:other-message,refuse10:silent");
  struct Case {
    std::string id, text;
  } cases[] = {
      {"okokok1", ""},
      {"refuse1", "Not available"},
      {"refuse2", "Too frequent"},
      {"refuse3", "Invalid format"},
      {"refuse4", "server_not_support"},
      {"refuse5", "Server error"},
      {"refuse6", "Unknown error"},
      {"refuse7", "Unknown error"},
      {"refuse8", "Unknown error"},
      {"refuse9", "Unknown error"},
      {"refuse10", "Unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    FakeEnvironment environment({server.address("rendezvous")});
    AsyncJobStatus status;
    status.set(" ");
    // Silence waits out the time limit of the answer, twice.
    EXPECT_EQ(change(c.id, environment, status, {1500}), c.text);
    EXPECT_EQ(status.get(), c.text);
    EXPECT_EQ(environment.stored,
              c.text.empty() ? std::vector<std::string>{c.id} : std::vector<std::string>{});
  }
  // The request carried the old ID and the machine's identifier, and no key.
  auto event = server.wait_event("register-pk okokok1");
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, "register-pk okokok1 result=OK old_id=old-id-1 pk=0 uuid=machine-1");
}

TEST(IdChange, OfSeveralRefusalsTheFirstServerInListOrderDecides) {
  auto first = start_server("pair01:id-exists,pair02:ok,pair03:ok");
  auto second = start_server("pair01:too-frequent,pair02:too-frequent,pair03:ok");
  const std::string a = first.address("rendezvous"), b = second.address("rendezvous");
  struct Case {
    std::string id;
    std::vector<std::string> servers;
    std::string text;
  } cases[] = {
      {"pair01", {a, b}, "Not available"},
      {"pair01", {b, a}, "Too frequent"},
      {"pair02", {a, b}, "Too frequent"},
      {"pair02", {b, a}, "Too frequent"},
      {"pair03", {a, b}, ""},
      {"pair03", {closed_address(), a}, "Failed to connect to rendezvous server"},
      {"pair03", {a, ""}, "Failed to connect to rendezvous server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.servers[0] + " " + c.servers[1]);
    FakeEnvironment environment(c.servers);
    AsyncJobStatus status;
    EXPECT_EQ(change(c.id, environment, status), c.text);
    EXPECT_EQ(environment.stored,
              c.text.empty() ? std::vector<std::string>{c.id} : std::vector<std::string>{});
  }
  // Every server was asked, the one that accepted too.
  EXPECT_EQ(first.count_events("register-pk pair02 result=OK"), 2u);
}

// An ID server's frames are small: an offer larger than one (which the change skips unread
// otherwise) is refused at its header, and the change fails as an unanswered one does.
TEST(IdChange, AFrameLargerThanAnIdServerSendsIsRefused) {
  auto server = TestRendezvousProcess::start({"--register=ok", "--kx=oversized"});
  ASSERT_TRUE(server) << server.error().message();
  FakeEnvironment environment({server->address("rendezvous")});
  AsyncJobStatus status;
  EXPECT_EQ(change("bigoffer1", environment, status), "Unknown error");
  EXPECT_TRUE(environment.stored.empty());
}

TEST(IdChange, ABadIdOrAMachineWithoutIdentifierEndsItBeforeAnyTraffic) {
  auto server = start_server("ok");
  struct Case {
    std::string id, machine, text;
  } cases[] = {
      {"abcd", "m", "Invalid format"},
      {"1abcdef", "m", "Invalid format"},
      {"abc def", "m", "Invalid format"},
      {"abcdefghijklmnopq", "m", "Invalid format"},
      {"\xEF\xBB\xBF"
       "abcdef",
       "m", "Invalid format"},
      {"ab\xFF\xFE"
       "cdef",
       "m", "Invalid format"},
      {"abcdef", "", "Unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    LogCapture::get().clear();
    FakeEnvironment environment({server.address("rendezvous")}, c.machine);
    AsyncJobStatus status;
    EXPECT_EQ(change(c.id, environment, status), c.text);
    EXPECT_EQ(status.get(), c.text);
    EXPECT_EQ(environment.server_lists, 0);
    EXPECT_TRUE(environment.stored.empty());
    if (c.machine.empty()) {
      EXPECT_EQ(LogCapture::count(LogCapture::get().text(), "Failed to change id, uuid is_empty"),
                1u);
    }
  }
  EXPECT_EQ(server.count_events("register-pk", 300ms), 0u);

  // The log says what the ID held and whether a byte-order mark was all that was wrong.
  LogCapture::get().clear();
  FakeEnvironment environment({server.address("rendezvous")});
  AsyncJobStatus status;
  change(
      "\xEF\xBB\xBF\xEF\xBB\xBF"
      "abcdef",
      environment, status);
  const std::string log = LogCapture::get().text();
  EXPECT_NE(log.find("debugging invalid id: \"\xEF\xBB\xBF\xEF\xBB\xBF"
                     "abcdef\", len: 12, base64: "
                     "\"77u/77u/YWJjZGVm\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("bom: true"), std::string::npos);
  LogCapture::get().clear();
  change("abc", environment, status);
  EXPECT_NE(LogCapture::get().text().find("bom: false"), std::string::npos);
}

TEST(IdChange, AnEmptyServerListStoresTheIdAtOnce) {
  FakeEnvironment environment({});
  AsyncJobStatus status;
  status.set(" ");
  EXPECT_EQ(change("abcdef", environment, status), "");
  EXPECT_EQ(status.get(), "");
  EXPECT_EQ(environment.stored, std::vector<std::string>{"abcdef"});
}

// What the test's main channel saw, and the server list it gives.
struct MainChannel {
  std::mutex mutex;
  std::vector<ipc::Data> seen;
  std::string list;
};

asio::awaitable<void> serve_main_channel(ipc::IpcConnection connection, MainChannel& channel) {
  for (;;) {
    auto next = co_await ipc::ipc_next(connection);
    if (!next || !*next) co_return;
    std::string list;
    {
      std::lock_guard lock(channel.mutex);
      channel.seen.push_back(**next);
      list = channel.list;
    }
    const auto* config = (*next)->get<ipc::data::Config>();
    if (config && config->value.first == "rendezvous_servers" && !config->value.second) {
      // Named: g++ 12 frees a braced temporary of a co_await expression twice.
      const ipc::Data answer{ipc::data::Config{ipc::ConfigItem{"rendezvous_servers", list}}};
      (void)co_await ipc::ipc_send(connection, answer);
    }
  }
}

// The server process's side of the change: its list of servers, and the new ID sent to it.
TEST(IdChange, TheServerProcessNamesTheServersAndGetsTheNewId) {
  ipc::testing::IpcConfigFixture fixture;
  auto rendezvous = start_server("ok");
  MainChannel channel;
  ipc::testing::InProcessEndpoint server(
      "", [&channel](ipc::IpcConnection c) { return serve_main_channel(std::move(c), channel); });
  ASSERT_TRUE(server.ready()) << server.failure();
  IpcIdChangeEnvironment environment;
  AsyncJobStatus status;
  auto change_with = [&](const std::string& id, const std::string& servers) {
    {
      std::lock_guard lock(channel.mutex);
      channel.list = servers;
      channel.seen.clear();
    }
    return change_id_blocking(id, "old-id-1", environment, vqz_common::transport::test_connector(),
                              status);
  };
  const std::string address = rendezvous.address("rendezvous");
  EXPECT_EQ(change_with("abcdef", address), "");
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(channel.mutex);
        if (channel.seen.size() >= 2) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }());
  {
    std::lock_guard lock(channel.mutex);
    EXPECT_EQ(channel.seen.back(), (ipc::Data{ipc::data::Config{ipc::ConfigItem{"id", "abcdef"}}}));
  }
  // Two commas in a row: a server without address, which cannot be reached.
  EXPECT_EQ(change_with("abcdefg", address + ",," + address),
            "Failed to connect to rendezvous server");
  EXPECT_EQ(rendezvous.count_events("register-pk abcdefg result=OK", 300ms), 2u);
  // A bad ID asks the server process nothing.
  EXPECT_EQ(change_with("x", address), "Invalid format");
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(channel.mutex);
  EXPECT_TRUE(channel.seen.empty());
}

}  // namespace
}  // namespace libquorvane::ui_interface
