// ctest-label: integration
#include "src/ipc/ipc_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "libs/base/platform/process_role.h"
#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/proxy_settings.h"
#include "libs/vqz_common/config/rendezvous_servers.h"
#include "src/ipc/fake_ipc_handler_services.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_server_fixture.h"

namespace libquorvane::ipc {
namespace {

namespace cfg = vqz_common::config;
using namespace testing;

// Every action the server child calls leaves one line in a file the test reads back.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.sessions.terminal_sessions = 3;
    fakes_.sessions.sessions = 2;
    fakes_.sessions.remote_modify = true;
    fakes_.host.status_json = "{\"ok\":true}";
    fakes_.host.connection_error =
        "Der Kennungsserver id.example:21116 ist nicht verbunden. Ursache: timeout";
    fakes_.platform.rdp_session = true;
  }

  std::vector<std::string> events() const { return fakes_.events.lines(); }
  IpcHandlerServices services() { return fakes_.services(); }

  // Sends the frames on one connection and collects up to `n` replies (`wait_ms` each).
  static std::vector<std::optional<Data>> exchange(std::vector<ByteVector> frames, int n,
                                                   std::string postfix = "", int wait_ms = 500) {
    return run([](std::vector<ByteVector> frames, int n, std::string postfix,
                  int wait_ms) -> asio::awaitable<std::vector<std::optional<Data>>> {
      std::vector<std::optional<Data>> out;
      auto connection = co_await connect_ipc_path(vqz_common::config::ipc_path(postfix), 1000);
      if (!connection) co_return out;
      for (const auto& f : frames) {
        if (!co_await connection->send_frame(f)) co_return out;
      }
      for (int i = 0; i < n; ++i) {
        auto reply = co_await next_timeout(*connection, wait_ms);
        if (!reply) break;
        out.push_back(std::move(*reply));
      }
      co_return out;
    }(std::move(frames), n, std::move(postfix), wait_ms));
  }
  static std::optional<Data> ask(const Data& request, int wait_ms = 500) {
    auto replies = exchange({frame_of(request)}, 1, "", wait_ms);
    if (replies.empty()) return std::nullopt;
    return replies.front();
  }

  IpcConfigFixture fixture_;
  FakeIpcServices fakes_{fixture_.home.root() / "events"};
};

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

Data config_item(std::string name, std::optional<std::string> value) {
  return Data{data::Config{ConfigItem{std::move(name), std::move(value)}}};
}

TEST_F(HandlerTest, AnswersAndSilences) {
  ServerProcess server("", services());
  ASSERT_TRUE(server.ready());
  struct Case {
    std::string what;
    Data request;
    std::optional<Data> reply;  // nullopt: no answer within the wait
  };
  const std::vector<Case> cases = {
      {"nat type with a value", Data{data::NatType{7}}, Data{data::NatType{0}}},
      {"confirmed key with payload",
       Data{data::ConfirmedKey{std::pair{ByteVector{1}, ByteVector{2}}}},
       {}},
      {"confirmed key unconfirmed", Data{data::ConfirmedKey{}}, Data{data::ConfirmedKey{}}},
      {"terminal sessions", Data{data::TerminalSessionCount{0}},
       Data{data::TerminalSessionCount{3}}},
      {"click time", Data{data::ClickTime{5}}, Data{data::ClickTime{0}}},
      {"remote modify", Data{data::ControlPermissionsRemoteModify{}},
       Data{data::ControlPermissionsRemoteModify{true}}},
      {"socks-ws with payload", Data{data::SocksWs{std::pair{std::nullopt, std::string("Y")}}}, {}},
      {"socks-ws request", Data{data::SocksWs{}},
       Data{data::SocksWs{std::pair{std::optional<cfg::Socks5Server>(), std::string()}}}},
      {"install option", Data{data::InstallOption{}}, {}},
      {"unhandled variant", Data{data::Test{}}, {}},
      {"unknown item", config_item("no-such-item", std::nullopt), config_item("no-such-item", {})},
      {"rendezvous servers", config_item("rendezvous_servers", std::nullopt),
       config_item("rendezvous_servers", joined(cfg::get_rendezvous_servers()))},
      {"fingerprint unconfirmed", config_item("fingerprint", std::nullopt),
       config_item("fingerprint", {})},
      {"hide_cm of a renamed build", config_item("hide_cm", std::nullopt),
       config_item("hide_cm", "false")},
      {"token get", Data{data::WaylandScreencastRestoreToken{StringPair{"k", "get"}}},
       Data{data::WaylandScreencastRestoreToken{StringPair{"k", "fake token"}}}},
      {"token GET", Data{data::WaylandScreencastRestoreToken{StringPair{"k", "GET"}}}, {}},
      {"permanent password write", config_item("permanent-password", "Secret-1234"),
       config_item("permanent-password", "Y")},
      {"permanent password set", config_item("permanent-password-set", std::nullopt),
       config_item("permanent-password-set", "Y")},
  };
  for (const auto& c : cases) {
    // An answer may take long on a loaded machine (the password is hashed); a silence is a
    // silence after half a second.
    const auto reply = ask(c.request, c.reply ? 20000 : 500);
    EXPECT_EQ(reply, c.reply) << c.what << ": " << (reply ? data_text_form(*reply) : "none");
  }
}

TEST_F(HandlerTest, UndecodableFrameIsSkippedOnTheMainChannel) {
  ServerProcess server("", services());
  ASSERT_TRUE(server.ready());
  auto replies = exchange({frame_of("{not json"), frame_of(Data{data::NatType{}})}, 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], Data{data::NatType{0}});
}

TEST_F(HandlerTest, OptionPushIsAcknowledgedAndRestartsTheNatTestOnlyOnAChange) {
  ServerProcess server("", services());
  ASSERT_TRUE(server.ready());
  const StringMap options{{"allow-websocket", "Y"}, {"custom", "1"}};
  EXPECT_EQ(ask(Data{data::Options{options}}), Data{data::Options{}});
  EXPECT_EQ(ask(Data{data::Options{options}}), Data{data::Options{}});
  auto all = ask(Data{data::Options{}});
  ASSERT_TRUE(all && all->get<data::Options>() && all->get<data::Options>()->value);
  EXPECT_EQ(all->get<data::Options>()->value->at("custom"), "1");
  // The direct-mode guard runs first, then the option check ("allow-websocket" changed).
  EXPECT_EQ(events(), (std::vector<std::string>{"nat-test", "mediator-restart"}));
}

TEST_F(HandlerTest, EmptyProxyClearsAndRestartsTheMediator) {
  ServerProcess server("", services());
  ASSERT_TRUE(server.ready());
  const cfg::Socks5Server proxy{"socks5://127.0.0.1:1080", "u", "p"};
  EXPECT_EQ(ask(Data{data::Socks{proxy}}), std::nullopt);
  EXPECT_EQ(ask(Data{data::Socks{}}), Data{data::Socks{proxy}});
  EXPECT_EQ(ask(Data{data::Socks{cfg::Socks5Server()}}), std::nullopt);
  EXPECT_EQ(ask(Data{data::Socks{}}), Data{data::Socks{}});
  // The proxy on (direct mode off) and off again: two NAT tests, two mediator restarts.
  EXPECT_EQ(events(), (std::vector<std::string>{"mediator-restart", "nat-test", "mediator-restart",
                                                "nat-test"}));
}

TEST_F(HandlerTest, OnlineStatusSendsFourValuesInOrder) {
  ServerProcess server("", services());
  ASSERT_TRUE(server.ready());
  auto replies = exchange({frame_of(Data{data::OnlineStatus{}})}, 5);
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0], config_item("internal-host-status", "{\"ok\":true}"));
  EXPECT_EQ(
      replies[1],
      config_item("internal-connection-error",
                  "Der Kennungsserver id.example:21116 ist nicht verbunden. Ursache: timeout"));
  EXPECT_EQ(replies[2], config_item("internal-session-count", "2"));
  const OnlineStatusValue status = std::pair{std::int64_t{0}, false};
  EXPECT_EQ(replies[3], Data{data::OnlineStatus{status}});
}

// The host status runs "systemctl", which may hang: the other windows' requests are answered
// meanwhile.
TEST_F(HandlerTest, AStalledHostStatusHoldsUpNoOtherConnection) {
  const auto fifo = fixture_.home.root() / "stall";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fakes_.host.stall_fifo = fifo;
  ServerProcess server("", services());
  ASSERT_TRUE(server.ready());
  auto answered = run([]() -> asio::awaitable<std::optional<Data>> {
    auto stalled = co_await connect_ipc_path(vqz_common::config::ipc_path(""), 1000);
    if (!stalled || !co_await stalled->send_frame(frame_of(Data{data::OnlineStatus{}})))
      co_return std::nullopt;
    auto other = co_await connect_ipc_path(vqz_common::config::ipc_path(""), 5000);
    if (!other || !co_await other->send_frame(frame_of(Data{data::ClickTime{}})))
      co_return std::nullopt;
    auto reply = co_await next_timeout(*other, 5000);
    if (!reply) co_return std::nullopt;
    co_return std::move(*reply);
  }());
  // Lets the stalled status go, so that the server ends as usual.
  if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
  ASSERT_TRUE(answered.has_value());
  EXPECT_TRUE(std::holds_alternative<data::ClickTime>(answered->value));
}

TEST_F(HandlerTest, ItemWritesAndCommandItems) {
  ServerProcess server("", services());
  ASSERT_TRUE(server.ready());
  const auto before = ask(config_item("id", std::nullopt));
  ASSERT_TRUE(before && before->get<data::Config>()->value.second);
  // Writes are not answered; the empty id is ignored.
  auto none = exchange(
      {frame_of(config_item("id", "")), frame_of(config_item("internal-highlight-cursor", "Y")),
       frame_of(config_item("internal-highlight-cursor", "y")),
       frame_of(config_item("internal-end-sessions", "")),
       frame_of(config_item("no-such-item", "v"))},
      1);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(ask(config_item("id", std::nullopt)), before);
  EXPECT_EQ(events(), (std::vector<std::string>{"highlight-on", "highlight-off", "end-sessions"}));
  const auto temporary = ask(config_item("temporary-password", std::nullopt));
  exchange({frame_of(config_item("temporary-password", "ignored"))}, 0);
  const auto renewed = ask(config_item("temporary-password", std::nullopt));
  EXPECT_NE(temporary, renewed);
  EXPECT_NE(renewed, config_item("temporary-password", "ignored"));
}

TEST_F(HandlerTest, ServiceChannelServesOnlySyncConfig) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service directory needs root";
  ServerProcess server("_service", services());
  ASSERT_TRUE(server.ready());
  auto sync = exchange({frame_of(Data{data::SyncConfig{}})}, 1, "_service");
  ASSERT_EQ(sync.size(), 1u);
  ASSERT_TRUE(sync[0] && sync[0]->get<data::SyncConfig>());
  EXPECT_TRUE(sync[0]->get<data::SyncConfig>()->value.has_value());
  // Anything else, or an undecodable frame, ends the connection unanswered.
  EXPECT_TRUE(
      exchange({frame_of(Data{data::Options{}}), frame_of(Data{data::SyncConfig{}})}, 1, "_service")
          .empty());
  EXPECT_TRUE(
      exchange({frame_of("garbage"), frame_of(Data{data::SyncConfig{}})}, 1, "_service").empty());
  EXPECT_TRUE(run(ipc_endpoint_alive("_service")));
}

TEST_F(HandlerTest, UnusableSyncedFieldsKeepTheOwnValues) {
  ServerProcess server("", services());
  ASSERT_TRUE(server.ready());
  auto before = ask(Data{data::SyncConfig{}});
  ASSERT_TRUE(before && before->get<data::SyncConfig>()->value);
  ConfigPair own = *before->get<data::SyncConfig>()->value;
  own.first.key_pair = {ByteVector(64, 7), ByteVector(32, 8)};
  cfg::Config2 with_option;
  with_option.options = {{"kept-option", "Y"}};
  ASSERT_TRUE(ask(Data{data::SyncConfig{std::pair{own.first, with_option}}}));
  // The content before its tag is held whole: its unusable key pair and options fall back.
  const std::string frame = R"({"c":[{"id":")" + own.first.id + R"(","enc_id":")" +
                            own.first.enc_id +
                            R"(","key_pair":[[1],[2],[3]]},{"serial":9,"options":{"a":1}}],)"
                            R"("t":"SyncConfig"})";
  auto applied = exchange({frame_of(frame)}, 1);
  ASSERT_EQ(applied.size(), 1u);
  auto after = ask(Data{data::SyncConfig{}});
  ASSERT_TRUE(after && after->get<data::SyncConfig>()->value);
  const ConfigPair& now = *after->get<data::SyncConfig>()->value;
  EXPECT_EQ(now.first.key_pair, own.first.key_pair);
  EXPECT_EQ(now.second.options, with_option.options);
  EXPECT_EQ(now.second.serial, 9);
}

// A server whose record file cannot be read holds only the defaults for it; answering them
// would have the asking process store them over its own ID, key pair and options. It answers
// with an empty Config instead, and the asking side takes nothing from such a pair.
TEST_F(HandlerTest, ASyncAnswerNeverCarriesARecordTheServerCouldNotRead) {
  for (const char* suffix : {"", "2"}) {
    SCOPED_TRACE(suffix);
    std::filesystem::remove_all(cfg::config_path(suffix));
    cfg::Config full;
    full.id = "123456789";
    full.key_pair = {ByteVector(64, 7), ByteVector(32, 7)};
    cfg::set_config(full);
    cfg::set_option("kept", "Y");
    std::filesystem::remove(cfg::config_path(suffix));
    std::filesystem::create_directories(cfg::config_path(suffix));
    // The server reads the files afresh.
    cfg::reset_store_for_test(cfg::StoreReset::kRestart);
    ServerProcess server("", services());
    ASSERT_TRUE(server.ready());
    auto answer = ask(Data{data::SyncConfig{}});
    ASSERT_TRUE(answer && answer->get<data::SyncConfig>() &&
                answer->get<data::SyncConfig>()->value);
    const ConfigPair& pair = *answer->get<data::SyncConfig>()->value;
    EXPECT_TRUE(pair.first.is_empty());
    std::filesystem::remove(cfg::config_path(suffix));
  }
}

TEST_F(HandlerTest, SilentServiceEndpointCountsAsDeadAndIsReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service directory needs root";
  ScriptedServer silent(Script{.replies = {}, .hold = false, .reply = false}, "_service");
  ASSERT_TRUE(silent.ready());
  EXPECT_FALSE(run(ipc_endpoint_alive("_service")));
  // The new server waits out one probe of the silent one, then takes the socket's name over.
  ServerProcess next("_service", services());
  ASSERT_TRUE(next.ready());
  bool replaced = false;
  for (int i = 0; i < 30 && !replaced; ++i) replaced = run(ipc_endpoint_alive("_service"));
  EXPECT_TRUE(replaced);
  EXPECT_EQ(read_pid_file(ipc_pid_path(vqz_common::config::ipc_path("_service"))),
            next.process().pid());
}

TEST_F(HandlerTest, CloseReleasesKeysRestartsTheWindowAndExits) {
  ServerProcess server("", services());
  ASSERT_TRUE(server.ready());
  exchange({frame_of(Data{data::Close{}})}, 0);
  EXPECT_EQ(server.process().wait_exit(), 255);
  // The test program counts as a main window only when it runs without arguments.
  if (base::platform::is_main_window_role()) {
    EXPECT_FALSE(std::filesystem::exists(vqz_common::config::ipc_path("")));
    EXPECT_EQ(events(),
              (std::vector<std::string>{"release-keys", "spawn-no-server", "quit-main-loop"}));
  } else {
    EXPECT_TRUE(std::filesystem::exists(vqz_common::config::ipc_path("")));
    EXPECT_EQ(events(), (std::vector<std::string>{"release-keys"}));
  }
}

TEST_F(HandlerTest, CloseIsOnlyLoggedWhileExitOnCloseIsOff) {
  fakes_.activity.exit_on_close = false;
  ServerProcess server("", services());
  ASSERT_TRUE(server.ready());
  exchange({frame_of(Data{data::Close{}})}, 0);
  EXPECT_EQ(ask(Data{data::NatType{}}), Data{data::NatType{0}});
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace libquorvane::ipc
