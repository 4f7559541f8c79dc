// The per-user server ("--server") as a real process of a user who is not root, against doubles
// of the root service's channels served by this test (as root): it takes the root's records
// through "_service" at start and pushes its own changes back; on Wayland it announces its
// screen area on "_uinput_control" and holds the uinput keyboard and mouse, on X11 it leaves
// those channels alone. The test runs in namespaces of its own (see server_e2e_fixture.h).
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config2.h"
#include "src/ipc/ipc_auth.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_connection.h"
#include "src/ipc/ipc_server.h"
#include "src/ipc/ipc_server_fixture.h"
#include "tests/e2e/server_e2e_fixture.h"

namespace {

using namespace server_e2e;
namespace cfg = vqz_common::config;
namespace ipc = libquorvane::ipc;
using Records = std::pair<cfg::Config, cfg::Config2>;

// The user the server runs as.
constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;
const fs::path kSetpriv = "/usr/bin/setpriv";

// Doubles of root's channels, served by this process, each on a thread of its own. "_service"
// answers the configuration sync as the root service does: a request without records gets the
// root's, records sent replace them and get an empty answer. The other channels only take what
// comes.
class RootChannels {
 public:
  struct Channel {
    std::vector<uid_t> peers;  // the uid of each accepted connection
    std::vector<ipc::Data> values;
  };

  RootChannels(const std::vector<std::string>& postfixes, Records records)
      : records_(std::move(records)) {
    for (const auto& postfix : postfixes) {
      endpoints_.push_back(std::make_unique<ipc::testing::InProcessEndpoint>(
          postfix, [this, postfix](ipc::IpcConnection connection) {
            return serve(postfix, std::move(connection));
          }));
      if (!endpoints_.back()->ready())
        failed_.push_back(postfix + ": " + endpoints_.back()->failure());
    }
    ready_ = failed_.empty();
  }

  bool ready() const { return ready_; }
  std::string failures() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& f : failed_) text += f + "\n";
    return text;
  }

  Channel channel(const std::string& postfix) const {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(postfix);
    return it != channels_.end() ? it->second : Channel{};
  }
  Records records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // Forgets what the channels took (the records stay).
  void clear() {
    std::lock_guard lock(mutex_);
    channels_.clear();
  }

  // Waits until `done` holds for the channels (checked on every change).
  bool wait(const std::function<bool(const std::map<std::string, Channel>&)>& done,
            std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(channels_); });
  }
  // Waits until `done` holds for the root's records.
  bool wait_records(const std::function<bool(const Records&)>& done,
                    std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(records_); });
  }

 private:
  asio::awaitable<void> serve(std::string postfix, ipc::IpcConnection connection) {
    const auto peer = ipc::read_peer_credentials(connection.native_handle());
    {
      std::lock_guard lock(mutex_);
      channels_[postfix].peers.push_back(peer ? peer->uid : static_cast<uid_t>(-1));
    }
    changed_.notify_all();
    co_await answer(std::move(postfix), std::move(connection));
  }

  asio::awaitable<void> answer(std::string postfix, ipc::IpcConnection connection) {
    for (;;) {
      auto frame = co_await connection.next_frame();
      if (!frame || !*frame) co_return;
      auto value = ipc::decode_frame(**frame);
      if (!value) continue;
      std::optional<ipc::Data> reply;
      {
        std::lock_guard lock(mutex_);
        channels_[postfix].values.push_back(*value);
        if (const auto* sync = value->get<ipc::data::SyncConfig>(); sync && postfix == "_service") {
          if (sync->value) {
            records_ = *sync->value;
            reply = ipc::Data{ipc::data::SyncConfig{}};
          } else {
            reply = ipc::Data{ipc::data::SyncConfig{records_}};
          }
        }
      }
      changed_.notify_all();
      if (reply && !co_await ipc::ipc_send(connection, *reply)) co_return;
    }
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Records records_;
  std::map<std::string, Channel> channels_;
  std::vector<std::string> failed_;
  bool ready_ = false;
  // Last, so that they stop before what they write goes.
  std::vector<std::unique_ptr<ipc::testing::InProcessEndpoint>> endpoints_;
};

// Whether the server asked a channel for the root's records (a SyncConfig without records).
bool asked_for_records(const RootChannels::Channel& channel) {
  for (const auto& value : channel.values) {
    if (const auto* sync = value.get<ipc::data::SyncConfig>(); sync && !sync->value) return true;
  }
  return false;
}

// Records of the root service with an identity of their own and options the server does not
// have.
Records root_records() {
  Records records;
  records.first.id = "135792468";
  records.first.key_pair.public_key.resize(crypto_sign_PUBLICKEYBYTES);
  records.first.key_pair.secret_key.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(records.first.key_pair.public_key.data(),
                      records.first.key_pair.secret_key.data());
  records.second.options = {{"stop-service", "Y"}, {"root-only-option", "from-root"}};
  return records;
}

// One exchange with the user's server on its main channel: `request` out, the first answer in.
base::Result<ipc::Data> ask_server(const ipc::Data& request) {
  return run([](ipc::Data request) -> asio::awaitable<base::Result<ipc::Data>> {
    const std::string path = (cfg::ipc_dir(kUser, "") / "ipc").string();
    auto connection = co_await ipc::connect_ipc_path_of(path, 1000, kUser);
    if (!connection) co_return std::unexpected(connection.error());
    if (auto sent = co_await ipc::ipc_send(*connection, request); !sent) {
      co_return std::unexpected(sent.error());
    }
    auto reply = co_await ipc::next_timeout(*connection, 2000);
    if (!reply) co_return std::unexpected(reply.error());
    if (!*reply) co_return base::make_error("no value in the answer");
    co_return std::move(**reply);
  }(request));
}

class RootServiceTest : public ServerProcessTest {
 protected:
  void SetUp() override {
    ServerProcessTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!fs::exists(kSetpriv)) GTEST_SKIP() << "no " << kSetpriv;
    const auto probe =
        base::run_process({kSetpriv.string(), "--reuid=" + std::to_string(kUser),
                           "--regid=" + std::to_string(kGroup), "--clear-groups", "true"});
    if (!probe || !probe->success()) GTEST_SKIP() << "setpriv cannot switch to uid " << kUser;
    ASSERT_GE(sodium_init(), 0);
  }

  // Starts the server as the user, in a HOME that user owns, with `env` added.
  Program& start_user_server(std::map<std::string, std::string> env = {}) {
    for (const auto& entry : fs::recursive_directory_iterator(home_->root())) {
      EXPECT_EQ(::lchown(entry.path().c_str(), kUser, kGroup), 0) << entry.path();
    }
    EXPECT_EQ(::chown(home_->root().c_str(), kUser, kGroup), 0);
    auto all = server_env();
    all.merge(env);
    return start_program(kSetpriv,
                         {"--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kGroup),
                          "--clear-groups", kShippedProgram.string(), "--server"},
                         all);
  }

  bool wait_user_endpoint(Program& server) {
    return wait_ipc_endpoint(server, cfg::ipc_dir(kUser, "") / "ipc");
  }
};

// At start the server takes the root's records whole (its identity and options, which it then
// stores and answers with on its own channel); an option changed over its channel afterwards
// reaches the root as a push of its records.
TEST_F(RootServiceTest, UserServerTakesTheRootsRecordsAndPushesItsChangesBack) {
  RootChannels root({"_service"}, root_records());
  ASSERT_TRUE(root.ready()) << root.failures();
  write_options({{"stop-service", "Y"}});
  Program& server = start_user_server();
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(wait_log("sync config from root")) << diagnostics();
  ASSERT_TRUE(wait_log("sync config2 from root")) << diagnostics();
  ASSERT_TRUE(wait_user_endpoint(server)) << diagnostics();
  const auto service = root.channel("_service");
  ASSERT_FALSE(service.peers.empty());
  EXPECT_EQ(service.peers.front(), kUser);

  const auto id = ask_server(ipc::Data{ipc::data::Config{ipc::ConfigItem{"id", std::nullopt}}});
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_NE(id->get<ipc::data::Config>(), nullptr);
  EXPECT_EQ(id->get<ipc::data::Config>()->value.second, "135792468");
  const auto options = ask_server(ipc::Data{ipc::data::Options{}});
  ASSERT_TRUE(options) << options.error().message();
  const auto* taken = options->get<ipc::data::Options>();
  ASSERT_TRUE(taken != nullptr && taken->value.has_value());
  EXPECT_EQ(taken->value->at("root-only-option"), "from-root");
  const std::string stored =
      read_text(home_->config_dir() / "quorvaneinternal" / "QuorvaneInternal2.toml");
  EXPECT_NE(stored.find("root-only-option = 'from-root'"), std::string::npos) << stored;

  auto changed = *taken->value;
  changed["server-side-option"] = "set-by-user";
  const auto set = ask_server(ipc::Data{ipc::data::Options{changed}});
  ASSERT_TRUE(set) << set.error().message();
  const bool pushed = root.wait_records(
      [](const Records& records) { return records.second.options.contains("server-side-option"); },
      5s);
  ASSERT_TRUE(pushed) << diagnostics();
  const auto options_at_root = root.records().second.options;
  EXPECT_EQ(options_at_root.at("server-side-option"), "set-by-user");
  EXPECT_EQ(options_at_root.at("root-only-option"), "from-root");
  EXPECT_EQ(root.records().first.id, "135792468");
  EXPECT_TRUE(wait_log("config updated, sync to root")) << diagnostics();
  EXPECT_TRUE(server.running());
}

// On Wayland the server announces the screen area on the control channel and holds a client of
// the keyboard and of the mouse channel before it asks for the root's records; on X11 it asks
// for the records without touching any uinput channel.
TEST_F(RootServiceTest, WaylandServerUsesTheUinputChannelsAndX11ServerDoesNot) {
  const std::vector<std::string> uinput = {"_uinput_control", "_uinput_keyboard", "_uinput_mouse"};
  std::vector<std::string> postfixes = uinput;
  postfixes.push_back("_service");
  RootChannels root(postfixes, root_records());
  ASSERT_TRUE(root.ready()) << root.failures();
  write_options({{"stop-service", "Y"}});
  const auto service_asked = [](const auto& channels) {
    auto it = channels.find("_service");
    return it != channels.end() && asked_for_records(it->second);
  };

  for (const bool wayland : {true, false}) {
    SCOPED_TRACE(wayland ? "wayland" : "x11");
    root.clear();
    std::map<std::string, std::string> env{{"XDG_SESSION_TYPE", wayland ? "wayland" : "x11"}};
    if (wayland) env["WAYLAND_DISPLAY"] = "wayland-0";
    Program& server = start_user_server(env);
    ASSERT_TRUE(server.started());
    // The uinput set-up comes before the configuration sync.
    ASSERT_TRUE(root.wait(service_asked, 15s)) << diagnostics();
    if (wayland) {
      const auto control = root.channel("_uinput_control");
      ASSERT_EQ(control.values.size(), 1u) << diagnostics();
      const ipc::Data area{
          ipc::data::Control{ipc::DataControl{ipc::control::Resolution{0, 1920, 0, 1080}}}};
      EXPECT_TRUE(control.values.front() == area) << ipc::data_text_form(control.values.front());
      for (const auto& postfix : uinput) {
        EXPECT_EQ(root.channel(postfix).peers, std::vector<uid_t>{kUser}) << postfix;
      }
      EXPECT_TRUE(wait_log("UInput keyboard created")) << diagnostics();
      EXPECT_TRUE(wait_log("UInput mouse created")) << diagnostics();
    } else {
      for (const auto& postfix : uinput) {
        EXPECT_TRUE(root.channel(postfix).peers.empty()) << postfix;
      }
      EXPECT_EQ(logs().find("UInput"), std::string::npos) << diagnostics();
    }
    ASSERT_TRUE(wait_user_endpoint(server)) << diagnostics();
    server.signal(SIGINT);
    EXPECT_EQ(server.wait_exit(10s), 0) << diagnostics();
    end_leftover_children();
    // The next run starts with fresh logs.
    std::vector<fs::path> old_logs;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(home_->home(), ec)) {
      if (e.is_regular_file() && e.path().extension() == ".log") old_logs.push_back(e.path());
    }
    for (const auto& path : old_logs) fs::remove(path, ec);
  }
}

}  // namespace
