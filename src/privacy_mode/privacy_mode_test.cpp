#include "src/privacy_mode/privacy_mode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "libs/vqz_common/log/log_test_support.h"

namespace libquorvane::privacy_mode {
namespace {

namespace asio = boost::asio;
using PeerState = vqz::BackNotification_PrivacyModeState;
using vqz_common::log::LogCapture;
using namespace std::chrono_literals;

// What the test implementation did, shared by every implementation a creator made.
struct Record {
  std::atomic<int> turn_ons{0};
  std::atomic<int> turn_offs{0};
  std::atomic<int> clears{0};
  std::atomic<int> created{0};
  // Calls running at once: the current-implementation lock keeps it at most 1.
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  // Set: turn_on waits until it is opened.
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool gated = false;
  bool turn_on_waiting = false;
  std::atomic<bool> turn_on_done{false};
  bool throw_on_turn_on = false;
  bool async = false;

  void open_gate() {
    std::lock_guard lock(gate_mutex);
    gated = false;
    gate_cv.notify_all();
  }
};

class TestImpl final : public PrivacyModeImpl {
 public:
  TestImpl(std::string key, Record& record) : key_(std::move(key)), record_(record) {
    ++record_.created;
  }
  bool is_async() const override { return record_.async; }
  void clear() override { ++record_.clears; }
  base::Result<bool> turn_on(std::int32_t conn_id) override {
    Inside in(record_);
    {
      std::unique_lock lock(record_.gate_mutex);
      record_.turn_on_waiting = true;
      record_.gate_cv.notify_all();
      record_.gate_cv.wait(lock, [&] { return !record_.gated; });
    }
    if (record_.throw_on_turn_on) throw std::runtime_error("the screen went away");
    ++record_.turn_ons;
    if (holder_ != 0 && holder_ != conn_id) return base::make_error("held by another");
    holder_ = conn_id;
    record_.turn_on_done = true;
    return true;
  }
  base::Result<void> turn_off(std::int32_t conn_id, std::optional<PrivacyModeState>) override {
    Inside in(record_);
    ++record_.turn_offs;
    if (holder_ == conn_id || conn_id == 0) holder_ = 0;
    return {};
  }
  std::int32_t conn_id() const override { return holder_; }
  std::string impl_key() const override { return key_; }
  base::Result<bool> check_on_conn_id(std::int32_t conn_id) override {
    Inside in(record_);
    if (holder_ == 0) return false;
    if (holder_ != conn_id) return base::make_error("The privacy mode is held by another");
    return true;
  }

 private:
  struct Inside {
    explicit Inside(Record& r) : r(r) {
      const int now = ++r.inside;
      int most = r.most_inside.load();
      while (now > most && !r.most_inside.compare_exchange_weak(most, now)) {
      }
    }
    ~Inside() { --r.inside; }
    Record& r;
  };
  std::string key_;
  Record& record_;
  std::int32_t holder_ = 0;
};

PrivacyModeCreator creator(Record& record) {
  return [&record](const std::string& key) { return std::make_unique<TestImpl>(key, record); };
}

// The server's list as the tests build it; every close channel's receiver is kept (or dropped,
// to make a send fail).
class TestList final : public AuthorisedConnections {
 public:
  struct Entry {
    std::int32_t id;
    std::uint8_t type;
    vqz_common::runtime::Channel<ipc::Data> channel;
  };
  void add(std::int32_t id, std::uint8_t type, bool receiving = true) {
    entries.push_back(
        {id, type, vqz_common::runtime::make_unbounded_channel<ipc::Data>(io.get_executor())});
    if (!receiving) entries.back().channel.receiver.reset();
  }
  void for_each(const std::function<void(const AuthorisedConnection&)>& visit) override {
    std::lock_guard lock(mutex);
    for (auto& e : entries) visit({e.id, e.type, &e.channel.sender});
  }
  std::vector<std::int32_t> closed() {
    std::vector<std::int32_t> ids;
    for (auto& e : entries) {
      while (auto value = e.channel.receiver.try_receive()) {
        if (value->get<ipc::data::Close>()) ids.push_back(e.id);
      }
    }
    return ids;
  }
  asio::io_context io;
  std::mutex mutex;
  std::vector<Entry> entries;
};

struct Reply {
  PeerState state;
  std::string details;
  std::string key;
  bool operator==(const Reply&) const = default;
};

Reply reply_of(const vqz::Message& m) {
  const auto& n = m.misc().back_notification();
  return {n.privacy_mode_state(), n.details, n.impl_key};
}

Reply handle(PrivacyModeRegistry& registry, PrivacyModeRequester who, std::string key,
             std::shared_ptr<AuthorisedConnections> list = nullptr) {
  asio::io_context io;
  auto reply = asio::co_spawn(io, handle_privacy_mode_on(registry, who, std::move(key), list),
                              asio::use_future);
  io.run();
  return reply_of(reply.get());
}

constexpr std::uint8_t kRemote = kRemoteDesktopType;

TEST(PrivacyModeReplyTest, CarriesStateDetailsAndKey) {
  const vqz::Message notice = privacy_mode_reply(PeerState::PrvOnSucceeded, "", "mag");
  ASSERT_TRUE(notice.has_misc());
  ASSERT_TRUE(notice.misc().has_back_notification());
  const auto& back = notice.misc().back_notification();
  EXPECT_EQ(back.privacy_mode_state(), PeerState::PrvOnSucceeded);
  EXPECT_EQ(back.impl_key, "mag");
  EXPECT_EQ(back.details, "");
  EXPECT_EQ(
      privacy_mode_reply(PeerState::PrvOffFailed, "why", "").misc().back_notification().details,
      "why");
}

TEST(PrivacyModeTest, ThisBuildAnswersNotSupportedOrDeniedAndNothingIsOn) {
  std::atomic<int> option_reads{0};
  PrivacyModeRegistry registry("", [&](const std::string& key) {
    EXPECT_EQ(key, "privacy-mode-impl-key");
    ++option_reads;
    return std::string("privacy_mode_impl_test");
  });
  // A creator under the configured key changes nothing: the key in force is the default.
  Record record;
  registry.register_creator("privacy_mode_impl_test", creator(record));
  EXPECT_FALSE(registry.is_privacy_mode_supported());
  EXPECT_FALSE(registry.privacy_mode_query());
  EXPECT_EQ(registry.privacy_mode_conn_id(), std::nullopt);
  EXPECT_EQ(registry.get_privacy_mode_impl(), std::nullopt);
  EXPECT_FALSE(registry.turn_off_privacy_mode(7, std::nullopt).has_value());
  EXPECT_FALSE(registry.turn_on_privacy_mode(7).has_value());
  EXPECT_GE(option_reads.load(), 1);

  EXPECT_EQ(handle(registry, {7, kRemote, true}, "privacy_mode_impl_virtual_display"),
            (Reply{PeerState::PrvNotSupported, kNotSupportedDetails,
                   "privacy_mode_impl_virtual_display"}));
  // Other kinds of connection, or no permission, are denied before the support test.
  for (std::uint8_t type : {1, 2, 3, 4, 255}) {
    EXPECT_EQ(handle(registry, {7, type, true}, "k"),
              (Reply{PeerState::PrvOnFailedDenied, "", "k"}))
        << int(type);
  }
  EXPECT_EQ(handle(registry, {7, kRemote, false}, "k"),
            (Reply{PeerState::PrvOnFailedDenied, "", "k"}));
  EXPECT_EQ(record.created.load(), 0);

  EXPECT_EQ(privacy_mode_impl_key({{"privacy-mode-impl-key", "x"}, {"a", "b"}}), "x");
  EXPECT_EQ(privacy_mode_impl_key({{"a", "b"}}), std::nullopt);
}

TEST(PrivacyModeTest, TurnOnClosesTheOtherRemoteDesktopsAndAgainIsAlreadyOn) {
  LogCapture::get().take();
  Record record;
  PrivacyModeRegistry registry("privacy_mode_impl_test", {});
  registry.register_creator("privacy_mode_impl_test", creator(record));
  auto list = std::make_shared<TestList>();
  list->add(5, kRemote);
  list->add(7, kRemote);
  list->add(9, kRemote);
  list->add(6, 1);
  list->add(8, 3);
  list->add(11, kRemote, false);

  EXPECT_EQ(handle(registry, {7, kRemote, true}, "key-of-the-peer", list),
            (Reply{PeerState::PrvOnSucceeded, "", "key-of-the-peer"}));
  EXPECT_EQ(list->closed(), (std::vector<std::int32_t>{5, 9}));
  const auto lines = LogCapture::get().take();
  EXPECT_EQ(LogCapture::count(lines, "Failed to close connection 11 for privacy mode: "), 1u);
  EXPECT_TRUE(registry.privacy_mode_query());
  EXPECT_EQ(registry.privacy_mode_conn_id(), 7);
  EXPECT_EQ(registry.get_privacy_mode_impl(), "privacy_mode_impl_test");
  EXPECT_TRUE(registry.is_current_privacy_mode_impl("privacy_mode_impl_test"));
  EXPECT_FALSE(registry.is_current_privacy_mode_impl("privacy_mode_impl_tes"));

  // Already on for 7 with this implementation: no second turn_on.
  EXPECT_EQ(handle(registry, {7, kRemote, true}, "", list),
            (Reply{PeerState::PrvOnSucceeded, "", ""}));
  EXPECT_EQ(record.turn_ons.load(), 1);
  // Held by 7: another connection's request is the implementation's error, and 7 keeps it.
  EXPECT_EQ(handle(registry, {5, kRemote, true}, "k", list),
            (Reply{PeerState::PrvOnFailed, "The privacy mode is held by another", "k"}));
  EXPECT_EQ(registry.privacy_mode_conn_id(), 7);
  EXPECT_EQ(
      LogCapture::count(LogCapture::get().take(),
                        "Failed to turn on privacy mode. The privacy mode is held by another"),
      1u);

  ASSERT_TRUE(registry.turn_off_privacy_mode(7, PrivacyModeState{ipc::privacy::OffByPeer{}}));
  EXPECT_FALSE(registry.privacy_mode_query());
  EXPECT_EQ(record.created.load(), 1);
  EXPECT_EQ(record.clears.load(), 0);
}

TEST(PrivacyModeTest, SwitchingReplacesWithoutClearAndAnUnknownKeyChangesNothing) {
  Record record;
  PrivacyModeRegistry registry("privacy_mode_impl_a", {});
  registry.register_creator("privacy_mode_impl_a", creator(record));
  registry.register_creator("privacy_mode_impl_b", creator(record));
  EXPECT_EQ(registry.get_privacy_mode_impl(), "privacy_mode_impl_a");
  registry.switch_privacy_mode_impl("privacy_mode_impl_b");
  EXPECT_EQ(registry.get_privacy_mode_impl(), "privacy_mode_impl_b");
  registry.switch_privacy_mode_impl("privacy_mode_impl_b");
  registry.switch_privacy_mode_impl("privacy_mode_impl_none");
  EXPECT_EQ(registry.get_privacy_mode_impl(), "privacy_mode_impl_b");
  EXPECT_EQ(record.created.load(), 2);
  EXPECT_EQ(record.clears.load(), 0);
  // Turning on goes back to the key in force, clearing the one it replaces.
  auto on = registry.turn_on_privacy_mode(3);
  ASSERT_TRUE(on && *on && **on);
  EXPECT_EQ(registry.get_privacy_mode_impl(), "privacy_mode_impl_a");
  EXPECT_EQ(record.clears.load(), 1);

  PrivacyModeRegistry unregistered("privacy_mode_impl_gone", {});
  EXPECT_EQ(
      handle(unregistered, {3, kRemote, true}, "k"),
      (Reply{PeerState::PrvOnFailed, "Unsupported privacy mode: privacy_mode_impl_gone", "k"}));
}

// The implementation that turns on on a thread of its own and does not answer in time: the
// connection gives up with "deadline has elapsed", then turns the mode off again once the late
// turn-on has put it on; the late answer goes nowhere.
TEST(PrivacyModeTest, AnAsynchronousTurnOnThatDoesNotAnswerInTimeIsUndone) {
  LogCapture::get().clear();
  Record record;
  record.async = true;
  record.gated = true;
  PrivacyModeRegistry registry("privacy_mode_impl_test", {});
  registry.register_creator("privacy_mode_impl_test", creator(record));
  registry.set_async_wait_ms(20);
  // Opens the gate once the connection has given up (its error line is written).
  std::thread opener([&] {
    for (;;) {
      if (LogCapture::get().text().find("Failed to turn on privacy mode. deadline has elapsed") !=
          std::string::npos)
        break;
      std::this_thread::sleep_for(5ms);
    }
    record.open_gate();
  });
  EXPECT_EQ(handle(registry, {7, kRemote, true}, "k"),
            (Reply{PeerState::PrvOnFailed, "deadline has elapsed", "k"}));
  opener.join();
  EXPECT_TRUE(record.turn_on_done.load());
  EXPECT_EQ(record.turn_offs.load(), 1);
  EXPECT_FALSE(registry.privacy_mode_query());
}

TEST(PrivacyModeTest, AnAsynchronousTurnOnThatAnswersOrFails) {
  Record record;
  record.async = true;
  PrivacyModeRegistry registry("privacy_mode_impl_test", {});
  registry.register_creator("privacy_mode_impl_test", creator(record));
  EXPECT_EQ(handle(registry, {7, kRemote, true}, "k"), (Reply{PeerState::PrvOnSucceeded, "", "k"}));
  ASSERT_TRUE(registry.turn_off_privacy_mode(7, std::nullopt));
  // A thread that ends without answering.
  record.throw_on_turn_on = true;
  EXPECT_EQ(handle(registry, {7, kRemote, true}, "k"),
            (Reply{PeerState::PrvOnFailed, "channel closed", "k"}));
}

// Several threads turning on and off, querying and switching, thousands of times: every call
// runs alone in the implementation and the mode is off at the end. (A switch drops the holder's
// implementation, so who holds the mode between two calls is not checked.)
TEST(PrivacyModeTest, ThousandsOfTurnOnsAndOffsOnSeveralThreads) {
  Record record;
  PrivacyModeRegistry registry("privacy_mode_impl_test", {});
  registry.register_creator("privacy_mode_impl_test", creator(record));
  registry.register_creator("privacy_mode_impl_other", creator(record));
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::atomic<int> succeeded{0};
  std::latch start(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, id = t + 1] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        auto on = registry.turn_on_privacy_mode(id);
        if (on && *on && **on) {
          ++succeeded;
          EXPECT_TRUE(registry.turn_off_privacy_mode(id, std::nullopt));
        }
        (void)registry.privacy_mode_query();
        if (i % 100 == 0) registry.switch_privacy_mode_impl("privacy_mode_impl_other");
      }
    });
  }
  // A connection's handler on a runtime of two threads beside them.
  auto list = std::make_shared<TestList>();
  list->add(99, kRemote);
  std::thread handlers([&] {
    start.arrive_and_wait();
    asio::io_context io;
    for (int i = 0; i < 500; ++i) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            const Reply r =
                reply_of(co_await handle_privacy_mode_on(registry, {42, kRemote, true}, "k", list));
            if (r.state == PeerState::PrvOnSucceeded)
              (void)registry.turn_off_privacy_mode(42, std::nullopt);
            else
              EXPECT_EQ(r.state, PeerState::PrvOnFailed);
          },
          asio::detached);
    }
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
  });
  for (auto& t : threads) t.join();
  handlers.join();
  EXPECT_GT(succeeded.load(), 0);
  EXPECT_EQ(record.most_inside.load(), 1);
  EXPECT_FALSE(registry.privacy_mode_query());
}

}  // namespace
}  // namespace libquorvane::privacy_mode
