#include "src/rendezvous_mediator/direct_access.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_test_fixture.h"

namespace libquorvane::rendezvous_mediator {
namespace {

namespace config = vqz_common::config;
using namespace std::chrono_literals;

TEST(DirectAccessPort, FollowsTheOptions) {
  struct Row {
    const char* direct_server;
    bool tcp_listen_disabled;
    const char* port;
    std::optional<std::uint16_t> expected;
  };
  const Row rows[] = {
      {"Y", false, "", kDirectAccessPort},
      {"Y", false, "30000", 30000},
      {"Y", false, "65535", 65535},
      {"Y", false, "0", kDirectAccessPort},
      {"Y", false, "65536", kDirectAccessPort},
      {"Y", false, "-5", kDirectAccessPort},
      {"Y", false, "21118x", kDirectAccessPort},
      {"Y", false, " 21120", kDirectAccessPort},
      {"Y", true, "30000", std::nullopt},
      {"N", false, "30000", std::nullopt},
      {"", false, "", std::nullopt},
      {"y", false, "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.direct_server) + " / " + row.port);
    EXPECT_EQ(direct_access_port_from(row.direct_server, row.tcp_listen_disabled, row.port),
              row.expected);
  }
}

class DirectAccessOptions : public config::testing::ConfigFixture {};

TEST_F(DirectAccessOptions, ReadsTheStoredOptions) {
  EXPECT_EQ(direct_access_port(), std::nullopt);
  config::set_option("direct-server", "Y");
  EXPECT_EQ(direct_access_port(), kDirectAccessPort);
  config::set_option("direct-access-port", "30001");
  EXPECT_EQ(direct_access_port(), 30001);
}

// The listener on loopback, its port switched by the test.
class DirectAccessListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.bind_address = asio::ip::address_v4::loopback();
    settings_.poll_ms = 50;
    settings_.wanted_port = [this]() -> std::optional<std::uint16_t> {
      std::lock_guard lock(mutex_);
      return wanted_;
    };
    settings_.listening = [this](const tcp::endpoint& local) {
      std::lock_guard lock(mutex_);
      listening_.push_back(local.port());
      cv_.notify_all();
    };
    settings_.hand_over = [this](vqz_common::transport::FramedStream stream,
                                 tcp::endpoint peer) -> asio::awaitable<base::Result<void>> {
      // The stream is live: read what the peer sent.
      auto frame = co_await stream.next();
      std::lock_guard lock(mutex_);
      peers_.push_back(peer);
      if (frame && *frame) frames_.emplace_back((*frame)->begin(), (*frame)->end());
      cv_.notify_all();
      co_return base::Result<void>{};
    };
    settings_.stop = stop_;
  }
  void TearDown() override {
    stop_->store(true);
    if (done_.valid()) {
      EXPECT_EQ(done_.wait_for(5s), std::future_status::ready);
    }
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void start() {
    done_ = asio::co_spawn(io_, direct_access_listener(settings_), asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The port of the n-th opening (1-based).
  std::optional<std::uint16_t> opened(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, 5s, [&] { return listening_.size() >= n; })) return std::nullopt;
    return listening_[n - 1];
  }
  static bool connects(std::uint16_t port, std::string_view payload = {}) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) return false;
    if (!payload.empty()) {
      // One frame in the codec's one-byte header form: length << 2.
      std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(payload.size() << 2)};
      frame.insert(frame.end(), payload.begin(), payload.end());
      asio::write(socket, asio::buffer(frame), ec);
    }
    return !ec;
  }

  DirectAccessSettings settings_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::uint16_t> wanted_;
  std::vector<std::uint16_t> listening_;
  std::vector<tcp::endpoint> peers_;
  std::vector<std::vector<std::uint8_t>> frames_;
  asio::io_context io_;
  std::thread thread_;
  std::future<void> done_;
};

TEST_F(DirectAccessListenerTest, OpensMovesAndClosesWithTheOptions) {
  // Find a free port for the first opening.
  std::uint16_t first;
  {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    first = probe.local_endpoint().port();
  }
  start();
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(connects(first));  // off: nothing listens

  {
    std::lock_guard lock(mutex_);
    wanted_ = first;
  }
  ASSERT_EQ(opened(1), first);
  ASSERT_TRUE(connects(first, "hello"));
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, 5s, [&] { return frames_.size() == 1; }));
    EXPECT_EQ(std::string(frames_[0].begin(), frames_[0].end()), "hello");
    EXPECT_EQ(peers_[0].address().to_string(), "127.0.0.1");
  }

  {
    std::lock_guard lock(mutex_);
    wanted_ = 0;  // another port: the kernel picks a free one
  }
  const auto moved = opened(2);
  ASSERT_TRUE(moved);
  EXPECT_NE(*moved, first);
  EXPECT_FALSE(connects(first));
  EXPECT_TRUE(connects(*moved));

  {
    std::lock_guard lock(mutex_);
    wanted_.reset();
  }
  // The listener sees the option at its next look, however late that comes on a busy machine.
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    closed = !connects(*moved);
    if (!closed) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(closed);

  stop_->store(true);
  EXPECT_EQ(done_.wait_for(5s), std::future_status::ready);
}

// Connections arriving as the listener's poll comes round, on a runtime of several threads: every
// one is handed over.
TEST_F(DirectAccessListenerTest, EveryConnectionIsHandedOverWhileThePollComesRound) {
  settings_.poll_ms = 1;
  {
    std::lock_guard lock(mutex_);
    wanted_ = 0;
  }
  start();
  struct Pool {
    asio::io_context& io;
    std::vector<std::thread> threads;
    ~Pool() {
      io.stop();
      for (auto& t : threads) t.join();
    }
  } pool{io_, {}};
  for (int i = 0; i < 3; ++i) pool.threads.emplace_back([this] { io_.run(); });
  const auto port = opened(1);
  ASSERT_TRUE(port);
  for (std::size_t i = 0; i < 5000; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(connects(*port, "x"));
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, 5s, [&] { return peers_.size() == i + 1; }))
        << "the connection was dropped";
  }
  stop_->store(true);
  EXPECT_EQ(done_.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace libquorvane::rendezvous_mediator
