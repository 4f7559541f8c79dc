#include "src/server/port_forward_mux/multiplexer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "src/port_forward_mux/frames.h"
#include "tests/support/echo_target.h"
#include "tests/support/post_and_wait.h"
#include "tests/support/process_counts.h"
#include "tests/support/wait_until.h"

namespace libquorvane::server::port_forward_mux {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

ForwardTarget normalize(const std::string& host, std::int32_t port) {
  if (host == "RDP" && port == 0) return {"localhost:3389", true};
  return {(host.empty() ? std::string("localhost") : host) + ":" + std::to_string(port), false};
}

vqz::PortForwardChannel channel_of(const vqz::Message& message) {
  return message.port_forward_channel();
}

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// A target whose accept queue holds `backlog` + 1 connections and whose connections take few
// bytes before they are read: once the queue is full, further connects stay pending (their
// handshake is dropped) until `accept` takes one.
class StalledTarget {
 public:
  explicit StalledTarget(asio::any_io_executor executor, int backlog = 0) : acceptor_(executor) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(asio::socket_base::receive_buffer_size(4'096));
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen(backlog);
  }
  ~StalledTarget() {
    if (filler_ >= 0) ::close(filler_);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string text() const { return "127.0.0.1:" + std::to_string(port()); }
  // Fills the queue with a connection of the test's own.
  void fill() {
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port());
    ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    pollfd connected{filler_, POLLOUT, 0};
    ASSERT_EQ(::poll(&connected, 1, 5'000), 1);
  }
  tcp::socket accept() { return acceptor_.accept(); }

 private:
  tcp::acceptor acceptor_;
  int filler_ = -1;
};

class MultiplexerTest : public ::testing::Test {
 protected:
  // `channels_on_strand`: the channels' readers and writers run on strands of the connection's
  // strand, as the connection sets them up.
  void make(const std::string& authorized, bool channels_on_strand = false) {
    auto [sender, receiver] = mux::make_queue<mux::QueuedMessage>(pool_.get_executor());
    outgoing_.emplace(std::move(receiver));
    std::optional<asio::any_io_executor> strand_of;
    asio::any_io_executor executor = strand_;
    if (channels_on_strand) {
      strand_of = asio::any_io_executor(strand_);
      executor = pool_.get_executor();
    }
    // The connection's task: one strand, as the table has no lock.
    mux_.emplace(
        executor, authorized, std::move(sender), [this] { return allowed_.load(); }, normalize,
        strand_of);
  }
  void TearDown() override {
    if (mux_) on_strand([this] { mux_.reset(); });
    echo_.stop();
    pool_.join();
  }
  template <class F>
  void on_strand(F f) {
    test_support::post_and_wait(strand_, f);
  }
  void handle(vqz::Message message) {
    on_strand([&] { mux_->handle(message.port_forward_channel()); });
  }
  std::optional<vqz::PortForwardChannel> next(std::chrono::milliseconds within = 5s) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      std::optional<mux::QueuedMessage> item;
      if (outgoing_->try_pop(item) == mux::QueueReceiver<mux::QueuedMessage>::Poll::kItem)
        return channel_of(*item->message);
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(2ms);
    }
  }
  std::string echo_target() { return "127.0.0.1:" + std::to_string(echo_.port()); }

  asio::thread_pool pool_{4};
  asio::strand<asio::thread_pool::executor_type> strand_{asio::make_strand(pool_)};
  test_support::EchoTarget echo_{pool_.get_executor(), {.half_close = true}};
  std::atomic<bool> allowed_{true};
  std::optional<mux::QueueReceiver<mux::QueuedMessage>> outgoing_;
  std::optional<PortForwardMux> mux_;
};

TEST_F(MultiplexerTest, AnOpenChannelEchoesEveryByteInOrderAndCreditReturns) {
  make(echo_target());
  handle(mux::build_channel_open(5, "127.0.0.1", echo_.port(), 0));
  auto opened = next();
  ASSERT_TRUE(opened && opened->has_opened());
  EXPECT_TRUE(opened->opened().success);
  EXPECT_EQ(opened->opened().window, 262'144u);
  std::string sent, got;
  std::uint32_t credit_back = 0;
  for (int i = 0; i < 8; ++i) {
    std::string chunk(40'000, static_cast<char>('A' + i));
    sent += chunk;
    handle(mux::build_channel_data(
        5, {reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()}));
    // Keep our side's receive credit flowing as the echo comes back.
    while (got.size() < sent.size()) {
      auto frame = next();
      ASSERT_TRUE(frame);
      if (frame->has_data()) {
        got += std::string(frame->data().data.view());
        handle(mux::build_channel_window_update(
            5, static_cast<std::uint32_t>(mux::charge(frame->data().data.size()))));
      } else if (frame->has_window_update()) {
        credit_back += frame->window_update().add;
      }
    }
  }
  EXPECT_EQ(got, sent);
  EXPECT_GE(credit_back, 131'072u);
  handle(mux::build_channel_close(5));
}

// Channels on the connection's strand: thousands of chunks of changing bytes on four channels
// at once come back whole and in order on each, while credit flows both ways.
TEST_F(MultiplexerTest, ChannelsOnTheConnectionStrandEchoThousandsOfChunksEach) {
  make(echo_target(), true);
  constexpr int kChannels = 4;
  constexpr int kRounds = 500;
  constexpr int kPerRound = 4;
  for (int c = 1; c <= kChannels; ++c) {
    handle(mux::build_channel_open(c, "127.0.0.1", echo_.port(), 0));
    auto opened = next();
    ASSERT_TRUE(opened && opened->has_opened() && opened->opened().success);
  }
  std::vector<std::string> sent(kChannels + 1), got(kChannels + 1);
  std::uint32_t seed = 12345;
  for (int round = 0; round < kRounds; ++round) {
    for (int c = 1; c <= kChannels; ++c) {
      for (int k = 0; k < kPerRound; ++k) {
        std::string chunk(1'000 + (seed % 3'000), '\0');
        for (auto& byte : chunk) {
          seed = seed * 1'103'515'245u + 12'345u;
          byte = static_cast<char>(seed >> 24);
        }
        sent[c] += chunk;
        handle(mux::build_channel_data(
            c, {reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()}));
      }
    }
    for (int c = 1; c <= kChannels; ++c) {
      while (got[c].size() < sent[c].size()) {
        auto frame = next();
        ASSERT_TRUE(frame) << "round " << round;
        if (!frame->has_data()) continue;
        const std::int32_t id = frame->data().channel_id;
        ASSERT_GE(id, 1);
        ASSERT_LE(id, kChannels);
        got[id] += std::string(frame->data().data.view());
        handle(mux::build_channel_window_update(
            id, static_cast<std::uint32_t>(mux::charge(frame->data().data.size()))));
      }
    }
  }
  for (int c = 1; c <= kChannels; ++c) {
    EXPECT_EQ(got[c].size(), sent[c].size()) << "channel " << c;
    EXPECT_TRUE(got[c] == sent[c]) << "channel " << c;
    handle(mux::build_channel_close(c));
  }
}

TEST_F(MultiplexerTest, RefusalsCarryTheirTexts) {
  make("localhost:3389");
  struct Case {
    const char* host;
    std::int32_t port;
    const char* text;
  };
  const Case cases[] = {
      {"127.0.0.1", 3389, "Port forward target not authorized"},
      {"localhost", 3390, "Port forward target not authorized"},
  };
  std::int32_t id = 1;
  for (const auto& c : cases) {
    handle(mux::build_channel_open(id, c.host, c.port, 0));
    auto frame = next();
    ASSERT_TRUE(frame && frame->has_opened()) << c.host;
    EXPECT_EQ(frame->opened().channel_id, id);
    EXPECT_FALSE(frame->opened().success);
    EXPECT_EQ(frame->opened().message, c.text);
    EXPECT_EQ(frame->opened().window, 0u);
    ++id;
  }
  allowed_ = false;
  handle(mux::build_channel_open(id, "localhost", 3389, 0));
  auto frame = next();
  ASSERT_TRUE(frame && frame->has_opened());
  EXPECT_EQ(frame->opened().message, "No permission of IP tunneling");
}

TEST_F(MultiplexerTest, AClosedPortIsAnsweredWithTheUnreachableText) {
  tcp::acceptor probe(pool_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = probe.local_endpoint().port();
  probe.close();
  make("127.0.0.1:" + std::to_string(port));
  handle(mux::build_channel_open(9, "127.0.0.1", port, 0));
  auto frame = next(4s);
  ASSERT_TRUE(frame && frame->has_opened());
  EXPECT_FALSE(frame->opened().success);
  EXPECT_EQ(frame->opened().message, "Failed to access remote 127.0.0.1:" + std::to_string(port) +
                                         ". Please make sure it is reachable/open.");
}

TEST_F(MultiplexerTest, DataBeforeOpenedIsBoundByTheInitialWindow) {
  make(echo_target());
  // All in one turn of the connection's task: the target cannot have been connected meanwhile.
  on_strand([&] {
    mux_->handle(mux::build_channel_open(3, "127.0.0.1", echo_.port(), 0).port_forward_channel());
    std::string kilo(1'024, 'k');
    for (int i = 0; i < 65; ++i)
      mux_->handle(mux::build_channel_data(
                       3, {reinterpret_cast<const std::uint8_t*>(kilo.data()), kilo.size()})
                       .port_forward_channel());
  });
  // The 65th frame overran the 65,536 bytes: the channel is gone from the table.
  bool closed = false;
  for (;;) {
    auto frame = next(1s);
    if (!frame) break;
    if (frame->has_close()) closed = true;
  }
  EXPECT_TRUE(closed);
  on_strand([&] { EXPECT_EQ(mux_->table_size(), 0u); });
}

TEST_F(MultiplexerTest, AnOpenForALiveIdGetsNoAnswerAndEmptyFramesChangeNothing) {
  make(echo_target());
  handle(mux::build_channel_open(4, "127.0.0.1", echo_.port(), 0));
  auto opened = next();
  ASSERT_TRUE(opened && opened->has_opened() && opened->opened().success);
  handle(mux::build_channel_open(4, "127.0.0.1", echo_.port(), 0));
  vqz::Message empty;
  empty.set_port_forward_channel(vqz::PortForwardChannel{});
  handle(empty);
  EXPECT_FALSE(next(200ms));
  on_strand([&] { EXPECT_EQ(mux_->table_size(), 1u); });
}

TEST_F(MultiplexerTest, EmptyDataFramesPileUpNowhereAndTheChannelsGoOn) {
  StalledTarget target(pool_.get_executor());
  make(target.text());
  // Channel 1 is open, its connection waits unread in the target's queue; channel 2 then keeps
  // connecting, as the queue is full.
  handle(mux::build_channel_open(1, "127.0.0.1", target.port(), 0));
  auto opened = next();
  ASSERT_TRUE(opened && opened->has_opened() && opened->opened().success);
  handle(mux::build_channel_open(2, "127.0.0.1", target.port(), 0));
  // More than the target takes unread: channel 1's writer waits on its socket.
  std::string sent;
  for (int i = 0; i < 3; ++i) {
    std::string block(65'536, static_cast<char>('a' + i));
    handle(mux::build_channel_data(
        1, {reinterpret_cast<const std::uint8_t*>(block.data()), block.size()}));
    sent += block;
  }
  const vqz::Message empty_open = mux::build_channel_data(1, {});
  const vqz::Message empty_connecting = mux::build_channel_data(2, {});
  const long before = resident_bytes();
  on_strand([&] {
    for (int i = 0; i < 1'000'000; ++i) {
      mux_->handle(empty_open.port_forward_channel());
      mux_->handle(empty_connecting.port_forward_channel());
    }
  });
  // Two million queued entries would take far more than this.
  EXPECT_LT(resident_bytes() - before, 16l << 20);

  const std::string after = "after";
  handle(mux::build_channel_data(
      1, {reinterpret_cast<const std::uint8_t*>(after.data()), after.size()}));
  sent += after;
  tcp::socket socket = target.accept();
  std::string got(sent.size(), '\0');
  asio::read(socket, asio::buffer(got));
  EXPECT_TRUE(got == sent);
  // Neither channel was ended by the empty frames.
  while (auto frame = next(200ms)) EXPECT_FALSE(frame->has_close());
  on_strand([&] { EXPECT_EQ(mux_->table_size(), 2u); });
}

// A channel the peer closed while its data still waits for the target goes on until that data is
// written (and then drains the target for a while), holding its socket and its bytes: it counts
// towards the limit, or closing and opening channels in turn would pile them up without bound.
TEST_F(MultiplexerTest, ClosedChannelsStillWritingCountTowardsTheLimit) {
  StalledTarget target(pool_.get_executor(), 512);
  make(target.text());
  auto next_opened = [this] {
    for (;;) {
      auto frame = next();
      if (!frame || frame->has_opened()) return frame;
    }
  };
  for (std::int32_t id = 1; id <= 256; ++id) {
    handle(mux::build_channel_open(id, "127.0.0.1", target.port(), 0));
    auto opened = next_opened();
    ASSERT_TRUE(opened && opened->opened().success) << id;
  }
  // Every channel gets its data and its close, and the next open comes, in one step: however
  // long the opens took, no closed channel's task has ended by the time the open is judged.
  const std::string block(65'536, 'x');
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(block.data()), block.size());
  on_strand([&] {
    for (std::int32_t id = 1; id <= 256; ++id) {
      for (int i = 0; i < 3; ++i)
        mux_->handle(mux::build_channel_data(id, bytes).port_forward_channel());
      mux_->handle(mux::build_channel_close(id).port_forward_channel());
    }
    mux_->handle(
        mux::build_channel_open(1'000, "127.0.0.1", target.port(), 0).port_forward_channel());
  });
  auto refused = next_opened();
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->opened().success);
  EXPECT_EQ(refused->opened().message, "Too many port forward channels");
}

TEST_F(MultiplexerTest, ChannelsClosedWhileConnectingReleaseTheirSockets) {
  StalledTarget target(pool_.get_executor());
  target.fill();
  make(target.text());
  const std::size_t baseline = test_support::open_descriptors();
  for (int round = 0; round < 10; ++round) {
    on_strand([&] {
      for (int i = 0; i < 100; ++i) {
        const std::int32_t id = round * 100 + i + 1;
        mux_->handle(
            mux::build_channel_open(id, "127.0.0.1", target.port(), 0).port_forward_channel());
        mux_->handle(mux::build_channel_close(id).port_forward_channel());
      }
    });
  }
  // Well within the connect time-out, which is what used to release them.
  test_support::wait_until([&] { return test_support::open_descriptors() <= baseline + 8; }, 2s);
  EXPECT_LE(test_support::open_descriptors(), baseline + 8);
  // A channel closed while connecting ends without an answer.
  EXPECT_FALSE(next(100ms));

  // With the queue free again, a new channel reaches the target and carries data both ways.
  target.accept();
  handle(mux::build_channel_open(5'000, "127.0.0.1", target.port(), 0));
  auto opened = next();
  ASSERT_TRUE(opened && opened->has_opened());
  ASSERT_TRUE(opened->opened().success) << opened->opened().message;
  tcp::socket socket = target.accept();
  const std::string ping = "ping";
  handle(mux::build_channel_data(
      5'000, {reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()}));
  std::string got(4, '\0');
  asio::read(socket, asio::buffer(got));
  EXPECT_EQ(got, ping);
  asio::write(socket, asio::buffer(std::string("pong")));
  auto data = next();
  ASSERT_TRUE(data && data->has_data());
  EXPECT_EQ(data->data().data.view(), "pong");
}

}  // namespace
}  // namespace libquorvane::server::port_forward_mux
