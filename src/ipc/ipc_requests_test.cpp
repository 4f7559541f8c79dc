// ctest-label: integration
#include "src/ipc/ipc_requests.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_permanent_password.h"
#include "libs/vqz_common/config/proxy_settings.h"
#include "src/ipc/fake_desktop_session_source.h"
#include "src/ipc/fake_ipc_handler_services.h"
#include "src/ipc/ipc_auth.h"
#include "src/ipc/ipc_handler.h"
#include "src/ipc/ipc_server_fixture.h"

namespace libquorvane::ipc {
namespace {

namespace cfg = vqz_common::config;
namespace fs = std::filesystem;
using namespace testing;

constexpr uid_t kNobody = 65534;

class RequestsTest : public ::testing::Test {
 protected:
  void SetUp() override { fakes_.sessions.terminal_sessions = 4; }
  std::vector<std::string> events() const { return fakes_.events.lines(); }

  IpcConfigFixture fixture_;
  FakeIpcServices fakes_{fixture_.home.root() / "events"};
};

Data config_item(std::string name, std::optional<std::string> value) {
  return Data{data::Config{ConfigItem{std::move(name), std::move(value)}}};
}

TEST_F(RequestsTest, WithoutAServerEveryRequestFallsBackOrFails) {
  cfg::set_option("custom", "local");
  EXPECT_EQ(get_options_blocking().at("custom"), "local");
  EXPECT_EQ(run(get_nat_type_async(100)), cfg::get_nat_type());

  // The push still lands locally; the switch to WebSocket restarts the NAT test once.
  OptionMap options{{"allow-websocket", "Y"}, {"custom", "pushed"}};
  EXPECT_TRUE(set_options_blocking(options, fakes_.rendezvous));
  EXPECT_TRUE(set_options_blocking(options, fakes_.rendezvous));
  EXPECT_EQ(cfg::get_option("custom"), "pushed");
  EXPECT_EQ(events(), std::vector<std::string>{"nat-test"});

  const std::string missing = std::error_code(ENOENT, std::generic_category()).message();
  auto item = get_config_blocking("id");
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().message(), missing);
  EXPECT_EQ(set_config_blocking("id", "123").error().message(), missing);
  EXPECT_EQ(notify_deployed_blocking().error().message(), missing);
  EXPECT_EQ(set_permanent_password_cli("Secret-1234").error().message(), missing);

  // The proxy is stored before the server is asked, and kept.
  auto socks = set_socks_blocking("socks5://127.0.0.1:1080", "u", "p", fakes_.rendezvous);
  ASSERT_FALSE(socks);
  EXPECT_EQ(get_socks_blocking(), (cfg::Socks5Server{"socks5://127.0.0.1:1080", "u", "p"}));

  EXPECT_EQ(block_on(request_rendezvous_test()).error().message(), missing);
  EXPECT_EQ(events(), std::vector<std::string>{"nat-test"});
}

TEST_F(RequestsTest, OnlyTheExpectedVariantWithItsPayloadIsAnAnswer) {
  cfg::set_option("custom", "local");
  cfg::set_nat_type(3);
  struct Case {
    std::string what;
    std::vector<ByteVector> replies;
  };
  const std::vector<Case> cases = {
      {"undecodable", {frame_of("{\"t\":\"NoSuchVariant\"}")}},
      {"other variant", {frame_of(Data{data::ClickTime{1}})}},
      {"absent payloads", {frame_of(Data{data::Options{}})}},
  };
  for (const auto& c : cases) {
    ScriptedServer server(Script{.replies = c.replies});
    ASSERT_TRUE(server.ready());
    EXPECT_EQ(get_options_blocking().at("custom"), "local") << c.what;
    EXPECT_EQ(run(get_nat_type_async(200)), 3) << c.what;
    auto item = get_config_blocking("fingerprint");
    ASSERT_TRUE(item) << c.what;
    EXPECT_EQ(*item, std::nullopt) << c.what;
  }
  ScriptedServer other_name(Script{.replies = {frame_of(config_item("id", "123"))}});
  ASSERT_TRUE(other_name.ready());
  EXPECT_EQ(*get_config_blocking("fingerprint"), std::nullopt);
  EXPECT_EQ(fingerprint_from_server(), "");
}

// The one-shot commands' setter: the change is the server's alone, and without a server (or
// with one that does not send its options) it fails and nothing is stored anywhere.
TEST_F(RequestsTest, TheServerOptionSetterChangesOnlyTheServer) {
  cfg::set_option("custom", "local");
  const std::string missing = std::error_code(ENOENT, std::generic_category()).message();
  auto none = set_server_option_blocking("custom", "pushed");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), missing);
  EXPECT_EQ(cfg::get_option("custom"), "local");
  {
    ScriptedServer no_options(Script{.replies = {frame_of(Data{data::Options{}})}, .hold = true});
    ASSERT_TRUE(no_options.ready());
    auto refused = set_server_option_blocking("custom", "pushed");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "The server did not send its options");
    EXPECT_EQ(cfg::get_option("custom"), "local");
  }
  // The server's own map, changed in place: a key is added, an empty value removes one, and the
  // options of this process are neither read nor written.
  IpcHandlerServices services = fakes_.services();
  ServerProcess server("", services);
  ASSERT_TRUE(server.ready());
  ASSERT_TRUE(set_server_option_blocking("added", "1"));
  ASSERT_TRUE(set_server_option_blocking("custom", ""));
  EXPECT_EQ(cfg::get_option("custom"), "local");
  EXPECT_EQ(cfg::get_option("added"), "");
  const OptionMap served = get_options_blocking();
  EXPECT_EQ(served.count("custom"), 0u);
  EXPECT_EQ(served.at("added"), "1");
}

TEST_F(RequestsTest, AnswersAreAdoptedLocally) {
  cfg::set_socks(cfg::Socks5Server{"socks5://127.0.0.1:1080", "", ""});
  cfg::set_nat_type(3);
  {
    ScriptedServer nat(Script{.replies = {frame_of(Data{data::NatType{0}})}});
    ASSERT_TRUE(nat.ready());
    EXPECT_EQ(run(get_nat_type_async(1000)), 0);
    EXPECT_EQ(cfg::get_nat_type(), 0);
  }
  const SocksWsValue no_proxy = std::pair{std::optional<cfg::Socks5Server>(), std::string("Y")};
  ScriptedServer socks(Script{.replies = {frame_of(Data{data::SocksWs{no_proxy}})}});
  ASSERT_TRUE(socks.ready());
  auto socks_ws = run(get_socks_ws_async());
  EXPECT_EQ(socks_ws.first, std::nullopt);
  EXPECT_EQ(cfg::get_socks(), std::nullopt);
  EXPECT_EQ(cfg::get_option("allow-websocket"), "Y");
}

TEST_F(RequestsTest, HideCmOnlyForExactlyTrue) {
  for (const auto& [text, hidden] : std::vector<std::pair<std::string, bool>>{
           {"true", true}, {" true", false}, {"True", false}, {"Y", false}}) {
    ScriptedServer server(Script{.replies = {frame_of(config_item("hide_cm", text))}});
    ASSERT_TRUE(server.ready());
    EXPECT_EQ(hide_cm_from_server(), hidden) << text;
  }
}

TEST_F(RequestsTest, SilentServerCostsOneLimitThenGivesTheLocalValue) {
  cfg::set_option("custom", "local");
  ScriptedServer silent(Script{.replies = {}, .hold = false, .reply = false});
  ASSERT_TRUE(silent.ready());
  EXPECT_EQ(get_options_blocking().at("custom"), "local");
  auto item = get_config_blocking("id");
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().message(), kDeadlineElapsed);
}

TEST_F(RequestsTest, PermanentPasswordAcceptanceNeedsExactlyY) {
  struct Case {
    Data reply;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {config_item("permanent-password", "Y\n"), true},
      {config_item("permanent-password", " Y "), true},
      {config_item("permanent-password", "y"), false},
      {config_item("permanent-password", "yes"), false},
      {config_item("permanent-password", "N"), false},
      {config_item("permanent-password", std::nullopt), false},
      {config_item("permanent-password-set", "Y"), false},
  };
  for (const auto& c : cases) {
    ScriptedServer server(Script{.replies = {frame_of(c.reply)}});
    ASSERT_TRUE(server.ready());
    auto result = set_permanent_password_blocking("Secret-1234");
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.accepted) << data_text_form(c.reply);
  }
  ScriptedServer refused(Script{.replies = {frame_of(config_item("permanent-password", "N"))}});
  ASSERT_TRUE(refused.ready());
  EXPECT_EQ(set_permanent_password_cli("Secret-1234").error().message(),
            "Changing permanent password was rejected by daemon");
}

TEST_F(RequestsTest, StoredFormOfTheServersPasswordIsCopiedHere) {
  ServerProcess server;
  ASSERT_TRUE(server.ready());
  EXPECT_FALSE(cfg::has_permanent_password());
  ASSERT_TRUE(set_permanent_password_cli("Secret-1234"));
  auto stored = get_config_blocking("permanent-password-storage-and-salt");
  ASSERT_TRUE(stored && *stored);
  auto parts = split_storage_and_salt(**stored);
  ASSERT_TRUE(parts);
  EXPECT_NE(parts->first, "Secret-1234");
  EXPECT_EQ(cfg::get_permanent_password_storage_and_salt(), *parts);
  EXPECT_TRUE(cfg::has_permanent_password());
  EXPECT_TRUE(sync_permanent_password_storage());
  EXPECT_EQ(*get_config_blocking("permanent-password-set"), "Y");
}

TEST_F(RequestsTest, StorageAndSaltSplitAtTheFirstLineFeed) {
  const std::vector<std::pair<std::string, std::optional<std::pair<std::string, std::string>>>>
      cases = {{"A\nB\nC", std::pair{std::string("A"), std::string("B\nC")}},
               {"\n", std::pair{std::string(), std::string()}},
               {"A\n", std::pair{std::string("A"), std::string()}},
               {"no line feed", std::nullopt}};
  for (const auto& [payload, expected] : cases) {
    auto got = split_storage_and_salt(payload);
    if (expected) {
      ASSERT_TRUE(got) << payload;
      EXPECT_EQ(*got, *expected);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "Invalid permanent-password-storage-and-salt payload");
    }
  }
}

TEST_F(RequestsTest, TerminalCountCandidates) {
  using V = std::vector<std::uint32_t>;
  EXPECT_EQ(terminal_count_candidates(1000, 1001), V{1000});
  EXPECT_EQ(terminal_count_candidates(0, 1000), (V{1000, 0}));
  EXPECT_EQ(terminal_count_candidates(0, 0), V{0});
  EXPECT_EQ(terminal_count_candidates(0, std::nullopt), V{0});
}

TEST_F(RequestsTest, TerminalCountAsksTheActiveUserFirstThenRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another uid";
  FakeDesktopSessionSource source;
  source.cached_uid = [] { return std::optional<std::string>("65534"); };
  const std::string user_path = (fixture_.app.user_dir(kNobody) / "ipc").string();
  const std::string root_path = (fixture_.app.user_dir(0) / "ipc").string();

  auto none = run(get_terminal_session_count_async(source));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            fmt::format("Failed to connect to terminal ipc at {}: {}", root_path,
                        std::error_code(ENOENT, std::generic_category()).message()));

  ServerProcess root_server("", fakes_.services());
  ASSERT_TRUE(root_server.ready());
  EXPECT_EQ(run(get_terminal_session_count_async(source)).value_or(99), 4u);
  {
    ForkedProcess user_server([](const std::function<void()>&) {
      if (!become_user(kNobody, kNobody)) return 4;
      FakeIpcServices user_fakes;
      user_fakes.sessions.terminal_sessions = 2;
      vqz_common::runtime::BlockingPool pool(2);
      IpcHandler handler(user_fakes.services(), pool.lane(1));
      SystemDesktopSessionSource desktop;
      start_ipc_server_blocking("", handler, pool.lane(1), desktop);
      return 5;
    });
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
      up = fs::exists(user_path);
      if (!up) ::usleep(10000);
    }
    ASSERT_TRUE(up);
    ::usleep(50000);
    EXPECT_EQ(run(get_terminal_session_count_async(source)).value_or(99), 2u);
  }
  root_server.process().kill();
  ScriptedServer wrong(Script{.replies = {frame_of(config_item("x", std::nullopt))}});
  ASSERT_TRUE(wrong.ready());
  auto unexpected = run(get_terminal_session_count_async(source));
  ASSERT_FALSE(unexpected);
  EXPECT_EQ(unexpected.error().message(),
            fmt::format("Unexpected response when requesting terminal session count via ipc at "
                        "{}: Some(Discriminant(10))",
                        root_path));
}

}  // namespace
}  // namespace libquorvane::ipc
