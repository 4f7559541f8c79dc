// The sync against a root side served on a real "_service" endpoint (private application name,
// so its socket lies in a directory of its own), with the pauses on a fake clock.
#include "src/server/start/config_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_sync.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "libs/vqz_common/transport/tls_settings.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_server.h"
#include "src/ipc/ipc_server_fixture.h"
#include "src/server/start/fake_pauses.h"
#include "tests/support/wait_until.h"

namespace libquorvane::server {
namespace {

using namespace std::chrono_literals;
namespace cfg = vqz_common::config;
using ipc::Data;
using test_support::wait_until;
using vqz_common::log::LogCapture;

cfg::Config filled_config(std::string id) {
  cfg::Config config;
  config.id = std::move(id);
  config.key_pair.secret_key = cfg::ByteVector(64, 7);
  config.key_pair.public_key = cfg::ByteVector(32, 7);
  return config;
}

cfg::Config2 config2_with(std::string key, std::string value) {
  cfg::Config2 config2 = cfg::config2_get();
  config2.options[std::move(key)] = std::move(value);
  return config2;
}

// The root side: answers every request on its connections as told, keeps what is pushed.
class FakeRoot {
 public:
  enum class Answer { kPair, kWrong, kSilent };

  FakeRoot() = default;
  ~FakeRoot() { stop(); }

  void start(Answer answer, std::pair<cfg::Config, cfg::Config2> pair = {}) {
    {
      std::lock_guard lock(mutex_);
      answer_ = answer;
      pair_ = std::move(pair);
    }
    endpoint_.emplace(
        "_service", ipc::testing::answering([this](const Data& value) { return reply_to(value); }));
    ASSERT_TRUE(endpoint_->ready());
  }
  // Once the next request is answered, the later ones are answered as told.
  void then_answer(Answer answer, std::pair<cfg::Config, cfg::Config2> pair = {}) {
    std::lock_guard lock(mutex_);
    then_ = {answer, std::move(pair)};
  }
  // Closes the listener and every connection.
  void stop() { endpoint_.reset(); }

  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::pair<cfg::Config, cfg::Config2>> pushes() {
    std::lock_guard lock(mutex_);
    return pushes_;
  }

 private:
  std::optional<Data> reply_to(const Data& value) {
    const auto* sync = value.get<ipc::data::SyncConfig>();
    if (sync == nullptr) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (sync->value) {
      pushes_.push_back(*sync->value);
      return Data{ipc::data::SyncConfig{}};
    }
    ++requests_;
    std::optional<Data> reply;
    if (answer_ == Answer::kPair) reply = Data{ipc::data::SyncConfig{pair_}};
    if (answer_ == Answer::kWrong) reply = Data{ipc::data::Close{}};
    if (then_) {
      std::tie(answer_, pair_) = std::move(*then_);
      then_.reset();
    }
    return reply;
  }

  std::mutex mutex_;
  Answer answer_ = Answer::kPair;
  std::pair<cfg::Config, cfg::Config2> pair_;
  std::optional<std::pair<Answer, std::pair<cfg::Config, cfg::Config2>>> then_;
  int requests_ = 0;
  std::vector<std::pair<cfg::Config, cfg::Config2>> pushes_;
  // Last, so that it stops before what it answers from goes.
  std::optional<ipc::testing::InProcessEndpoint> endpoint_;
};

struct CountingRestarts : vqz_common::transport::RestartTargets {
  std::atomic<int> mediator{0};
  void restart_mediator() override { ++mediator; }
};

class ConfigSyncTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::get().clear(); }

  // Runs the sync on a thread of its own until `until` holds (or 20 s pass), then stops it.
  struct Running {
    asio::io_context io;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> signalled{false};
    std::atomic<bool> ended{false};
    ~Running() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  };
  std::unique_ptr<Running> run_sync(bool server_role) {
    auto running = std::make_unique<Running>();
    auto* r = running.get();
    ConfigSyncSettings settings{.server_role = server_role,
                                .pauses = &pauses,
                                .restart = &restarts,
                                .tls_memory = &tls_memory,
                                .stop = &r->stop};
    auto signal = make_initial_sync_signal(r->io.get_executor());
    asio::co_spawn(
        r->io,
        [](std::shared_ptr<SyncSignalChannel> receiver,
           std::atomic<bool>& signalled) -> asio::awaitable<void> {
          if (co_await wait_initial_sync(receiver, 3600s)) signalled = true;
        }(signal.receiver, r->signalled),
        asio::detached);
    asio::co_spawn(r->io,
                   config_sync_with_root(
                       settings, std::make_unique<InitialSyncSender>(std::move(signal.sender))),
                   [r](std::exception_ptr) { r->ended = true; });
    r->thread = std::thread([r] { r->io.run(); });
    return running;
  }

  ipc::testing::IpcConfigFixture fixture;
  base::FakeClock clock;
  FakePauses pauses{clock};
  CountingRestarts restarts;
  vqz_common::transport::TlsMemory tls_memory;
};

TEST_F(ConfigSyncTest, WithoutARootServiceItGivesUpAfterItsTriesAndStillSignals) {
  struct Case {
    bool server_role;
    int tries;
    std::chrono::milliseconds slept;
  };
  for (const Case& c : {Case{false, 3, 1800ms}, Case{true, 30, 139500ms}}) {
    SCOPED_TRACE(c.tries);
    pauses.clear();
    LogCapture::get().clear();
    auto running = run_sync(c.server_role);
    ASSERT_TRUE(wait_until([&] { return running->ended.load(); }, 10s, 5ms));
    // The waiter resumes on its own turn of the loop, possibly after the sync ended.
    EXPECT_TRUE(wait_until([&] { return running->signalled.load(); }, 10s, 5ms));
    EXPECT_EQ(pauses.total(), c.slept);
    EXPECT_EQ(pauses.count(), static_cast<std::size_t>(c.tries));
    const auto lines = LogCapture::get().take();
    EXPECT_EQ(LogCapture::count(lines, "try: failed to connect to ipc_service"),
              static_cast<std::size_t>(c.tries));
    EXPECT_EQ(LogCapture::count(lines, "skipped config sync"), 1u);
  }
}

TEST_F(ConfigSyncTest, TakesTheRootsRecordsThenRestartsWhatChanged) {
  cfg::set_config(filled_config("local-id"));
  auto root_config2 = config2_with("stop-service", "Y");
  FakeRoot root;
  root.start(FakeRoot::Answer::kPair, {filled_config("root-id"), root_config2});
  auto running = run_sync(true);
  ASSERT_TRUE(wait_until([&] { return running->signalled.load(); }, 10s, 5ms));
  ASSERT_TRUE(wait_until([&] { return restarts.mediator.load() == 1; }, 10s, 5ms));
  EXPECT_EQ(cfg::get_config().id, "root-id");
  EXPECT_EQ(cfg::get_option("stop-service"), "Y");
  running.reset();
  const auto text = LogCapture::get().text();
  EXPECT_EQ(LogCapture::count(text, "sync config from root"), 1u);
  EXPECT_EQ(LogCapture::count(text, "sync config2 from root"), 1u);
  // What was taken from the root is not sent back to it.
  EXPECT_TRUE(root.pushes().empty());
}

// The TLS fallback policy taken from the root voids what the process learned of its TLS peers.
TEST_F(ConfigSyncTest, ARootsTlsFallbackChangeForgetsTheLearnedTlsPeers) {
  const std::string url = "wss://srv.example/ws/id";
  tls_memory.record(url, vqz_common::transport::TlsType::kNativeTls, false);
  cfg::set_config(filled_config("local-id"));
  FakeRoot root;
  root.start(FakeRoot::Answer::kPair,
             {filled_config("root-id"), config2_with("allow-insecure-tls-fallback", "Y")});
  auto running = run_sync(false);
  ASSERT_TRUE(wait_until([&] { return restarts.mediator.load() == 1; }, 10s, 5ms));
  running.reset();
  EXPECT_EQ(tls_memory.tls_type(url), std::nullopt);
}

TEST_F(ConfigSyncTest, EqualRecordsStoreNothingAndSendNothing) {
  cfg::set_config(filled_config("same-id"));
  FakeRoot root;
  root.start(FakeRoot::Answer::kPair, {cfg::get_config(), cfg::config2_get()});
  auto running = run_sync(false);
  ASSERT_TRUE(wait_until([&] { return running->signalled.load(); }, 10s, 5ms));
  ASSERT_TRUE(wait_until([&] { return pauses.count() > 20; }, 10s, 5ms));
  running.reset();
  const auto text = LogCapture::get().text();
  EXPECT_EQ(LogCapture::count(text, "from root"), 0u);
  EXPECT_EQ(restarts.mediator, 0);
  EXPECT_TRUE(root.pushes().empty());
}

TEST_F(ConfigSyncTest, AnEmptyRootConfigIsNotAppliedAndGetsOurRecordsAtOnce) {
  cfg::set_config(filled_config("ours"));
  FakeRoot root;
  root.start(FakeRoot::Answer::kPair, {cfg::Config{}, config2_with("stop-service", "Y")});
  auto running = run_sync(false);
  ASSERT_TRUE(wait_until([&] { return running->signalled.load(); }, 10s, 5ms));
  ASSERT_TRUE(wait_until([&] { return root.pushes().size() == 1; }, 10s, 5ms));
  // Later passes send nothing more while nothing changes.
  const auto passes = pauses.count();
  ASSERT_TRUE(wait_until([&] { return pauses.count() > passes + 10; }, 10s, 5ms));
  EXPECT_EQ(root.pushes().size(), 1u);
  EXPECT_EQ(root.pushes()[0].first.id, "ours");
  EXPECT_EQ(cfg::get_option("stop-service"), "");
  EXPECT_EQ(
      LogCapture::count(LogCapture::get().text(), "root config is empty, sync our config to root"),
      1u);
  running.reset();
}

// A record file this process cannot read (here a folder in its place) leaves the record
// unloaded, and its readers see the defaults: those are not this process's configuration, and
// the root would store them over its own ID, key pair and options.
TEST_F(ConfigSyncTest, ARecordThisProcessCannotReadIsNotSentToTheRoot) {
  for (const char* suffix : {"", "2"}) {
    SCOPED_TRACE(suffix);
    // Forgets the records (the private application name stays).
    cfg::reset_store_for_test(cfg::StoreReset::kRestart);
    std::filesystem::remove_all(cfg::config_path(suffix));
    std::filesystem::create_directories(cfg::config_path(suffix));
    FakeRoot root;
    root.start(FakeRoot::Answer::kPair, {filled_config("root-id"), config2_with("kept", "Y")});
    auto running = run_sync(false);
    ASSERT_TRUE(wait_until([&] { return running->signalled.load(); }, 10s, 5ms));
    const auto passes = pauses.count();
    ASSERT_TRUE(wait_until([&] { return pauses.count() > passes + 10; }, 10s, 5ms));
    running.reset();
    EXPECT_EQ(root.pushes().size(), 0u);
    std::filesystem::remove(cfg::config_path(suffix));
  }
}

TEST_F(ConfigSyncTest, AWrongAnswerCostsOneTryAndTheNextOneSyncs) {
  // One wrong answer, then the pair, from the same root: a root started anew after a stop could
  // come up only after the sync's quick tries had all gone by on a loaded machine.
  FakeRoot root;
  root.start(FakeRoot::Answer::kWrong);
  root.then_answer(FakeRoot::Answer::kPair, {filled_config("root-id"), cfg::config2_get()});
  auto running = run_sync(true);
  ASSERT_TRUE(wait_until([&] { return running->signalled.load(); }, 10s, 5ms));
  EXPECT_EQ(root.requests(), 2);
  EXPECT_EQ(cfg::get_config().id, "root-id");
  running.reset();
  EXPECT_GE(LogCapture::count(LogCapture::get().text(),
                              "initial config sync from root failed, reconnecting to ipc_service"),
            1u);
}

TEST_F(ConfigSyncTest, ALocalChangeWhileTheRootIsDownIsSentAgainUntilItArrives) {
  cfg::set_config(filled_config("id-1"));
  auto root = std::make_unique<FakeRoot>();
  root->start(FakeRoot::Answer::kPair, {cfg::get_config(), cfg::config2_get()});
  auto running = run_sync(true);
  ASSERT_TRUE(wait_until([&] { return running->signalled.load(); }, 10s, 5ms));
  root->stop();
  root.reset();

  cfg::set_option("allow-websocket", "Y");
  ASSERT_TRUE(wait_until(
      [&] {
        return LogCapture::count(LogCapture::get().text(), "sync config to root failed") >= 3;
      },
      10s, 5ms))
      << LogCapture::get().text();
  auto back = std::make_unique<FakeRoot>();
  back->start(FakeRoot::Answer::kPair, {cfg::get_config(), cfg::config2_get()});
  ASSERT_TRUE(wait_until([&] { return back->pushes().size() == 1; }, 10s, 5ms));
  EXPECT_EQ(back->pushes()[0].second.options.at("allow-websocket"), "Y");
  const auto passes = pauses.count();
  ASSERT_TRUE(wait_until([&] { return pauses.count() > passes + 10; }, 10s, 5ms));
  EXPECT_EQ(back->pushes().size(), 1u);
  running.reset();
  const auto text = LogCapture::get().text();
  EXPECT_EQ(LogCapture::count(text, "reconnected to ipc_service"), 1u);
  EXPECT_GE(LogCapture::count(text, "config updated, sync to root"), 4u);
}

}  // namespace
}  // namespace libquorvane::server

namespace libquorvane::server {
namespace {

// The start's wait: a sender that is sent, or dropped unsent, releases it; one that is held
// only lets the limit end it.
TEST(InitialSyncSignalTest, SentOrDroppedReleasesTheWaitHeldDoesNot) {
  enum class Fate { kSent, kDropped, kHeld };
  for (Fate fate : {Fate::kSent, Fate::kDropped, Fate::kHeld}) {
    SCOPED_TRACE(static_cast<int>(fate));
    asio::io_context io;
    auto signal = make_initial_sync_signal(io.get_executor());
    std::optional<InitialSyncSender> sender(std::move(signal.sender));
    if (fate == Fate::kSent) sender->send();
    if (fate == Fate::kDropped) sender.reset();
    auto waited = asio::co_spawn(io, wait_initial_sync(signal.receiver, 200ms), asio::use_future);
    io.run_for(5s);
    ASSERT_EQ(waited.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(waited.get(), fate != Fate::kHeld);
    if (sender) {
      EXPECT_EQ(sender->sent(), fate == Fate::kSent);
      sender.reset();  // while the runtime still exists
    }
  }
}

}  // namespace
}  // namespace libquorvane::server
