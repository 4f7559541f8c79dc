// The health-check connection on a virtual clock against a scripted ID server over TCP on
// 127.0.0.1: the announced token, the keep-alive period and its 1.5-period limit, empty frames
// echoed, the exit channel, and a server link that skips its key exchange.

#include "src/client/health_check.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>
#include <vector>

#include "libs/base/proto/message_codec.h"
#include "libs/base/proto/wire_test_support.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "libs/vqz_common/transport/any_stream_test_support.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "proto/rendezvous.pb.h"
#include "src/client/health_check_clock_test_support.h"
#include "src/common/rendezvous_link.h"

namespace libquorvane::client {
namespace {

namespace se = vqz_common::transport;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::vector<std::uint8_t> keep_alive_message(std::int32_t secs) {
  vqz::RendezvousMessage message;
  message.mut_register_pk_response().keep_alive = secs;
  return *base::proto::rendezvous_message_write_to_bytes(message);
}

class HcConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    connect(se::testing::tcp_pair(io_));
    asio::co_spawn(io_, read_server(), asio::detached);
    vqz_common::log::LogCapture::get().clear();
  }

  // The health check's end and the scripted server's, over the pair.
  void connect(se::testing::TcpPair pair) {
    client_end_ = se::testing::tcp_session_stream(std::move(pair.client));
    server_ =
        std::make_shared<FramedStream>(se::testing::tcp_session_stream(std::move(pair.server)));
  }

  asio::awaitable<void> read_server() {
    auto server = server_;
    for (;;) {
      auto frame = co_await server->next();
      if (!frame || !*frame) {
        server_ended_ = true;
        co_return;
      }
      received_.push_back(std::vector<std::uint8_t>((*frame)->begin(), (*frame)->end()));
    }
  }

  void start() {
    auto channel = vqz_common::runtime::make_unbounded_channel<std::monostate>(io_.get_executor());
    exit_ = std::move(channel.sender);
    HcOptions options;
    options.clock = &clock_;
    options.on_tick = [this] { ticks_.push_back(clock_.elapsed().count()); };
    options.connect = [this](const std::string&) -> asio::awaitable<base::Result<FramedStream>> {
      co_return std::move(client_end_);
    };
    result_ = asio::co_spawn(
        io_, client_hc_connection("127.0.0.1", "the-token", std::move(channel.receiver), options),
        asio::use_future);
    testing::settle(io_);
  }

  void server_send(std::vector<std::uint8_t> bytes) {
    asio::co_spawn(
        io_,
        [](std::shared_ptr<FramedStream> s, std::vector<std::uint8_t> b) -> asio::awaitable<void> {
          (void)co_await s->send_bytes(b);
        }(server_, std::move(bytes)),
        asio::detached);
    testing::settle(io_);
  }

  bool finished() { return result_.wait_for(seconds(0)) == std::future_status::ready; }

  // Moves the virtual clock on to `until`, sleeper by sleeper; stops early when the task ends.
  void run_until(milliseconds until) {
    while (!finished() && clock_.elapsed() < until) {
      testing::settle(io_);
      if (finished()) break;
      if (!clock_.advance_to_next(TaskClock::time_point(until))) {
        testing::settle(io_, milliseconds(20));
      }
    }
    testing::settle(io_);
  }

  std::size_t empty_frames_received() const {
    std::size_t n = 0;
    for (const auto& f : received_) n += f.empty();
    return n;
  }

  asio::io_context io_;
  testing::VirtualTaskClock clock_;
  FramedStream client_end_;
  std::shared_ptr<FramedStream> server_;
  std::vector<std::vector<std::uint8_t>> received_;
  bool server_ended_ = false;
  std::vector<std::int64_t> ticks_;  // virtual instants of the ticks taken
  vqz_common::runtime::ChannelSender<std::monostate> exit_;
  std::future<base::Result<void>> result_;
};

TEST(HcKeepAlive, SecondsBecomeMillisecondsAndNonPositiveValuesKeepThePeriod) {
  EXPECT_EQ(hc_keep_alive_ms(0), std::nullopt);
  EXPECT_EQ(hc_keep_alive_ms(-1), std::nullopt);
  EXPECT_EQ(hc_keep_alive_ms(std::numeric_limits<std::int32_t>::min()), std::nullopt);
  EXPECT_EQ(hc_keep_alive_ms(30), 30000u);
  // 32 bits would wrap here.
  EXPECT_EQ(hc_keep_alive_ms(std::numeric_limits<std::int32_t>::max()), 2147483647000ull);
}

TEST_F(HcConnection, AnnouncesTheTokenFirst) {
  start();
  ASSERT_EQ(received_.size(), 1u);
  auto hello = base::proto::rendezvous_message_parse(std::span<const std::uint8_t>(received_[0]));
  ASSERT_TRUE(hello && hello->has_health_check());
  EXPECT_EQ(hello->health_check().token, "the-token");
  exit_.reset();
  run_until(seconds(1));
  ASSERT_TRUE(finished());
  EXPECT_TRUE(result_.get());
}

TEST_F(HcConnection, SilenceBeyondOneAndAHalfKeepAlivePeriodsEndsIt) {
  struct Case {
    std::optional<std::int32_t> keep_alive;  // announced at 0 s
    std::int64_t survives_ms;
  };
  for (const Case c : {Case{std::nullopt, 90000}, Case{0, 90000}, Case{-1, 90000}, Case{10, 15000},
                       Case{1, 1500}}) {
    SCOPED_TRACE(c.keep_alive.value_or(-99));
    clock_.advance(seconds(1000) - clock_.elapsed() % seconds(1000));  // a fresh start instant
    const auto start_ms = clock_.elapsed().count();
    received_.clear();
    SetUp();
    start();
    if (c.keep_alive) server_send(keep_alive_message(*c.keep_alive));
    run_until(milliseconds(start_ms + c.survives_ms));
    EXPECT_FALSE(finished()) << "ended before " << c.survives_ms << " ms of silence";
    run_until(milliseconds(start_ms + c.survives_ms + 1000));
    ASSERT_TRUE(finished());
    EXPECT_LE(clock_.elapsed().count() - start_ms, c.survives_ms + 1000);
    auto result = result_.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), kHcTimeout);
    testing::settle(io_);
    EXPECT_TRUE(server_ended_);  // the link is closed when the task ends
  }
}

// The keep-alive period arrives just as a tick falls due: at every step of the frame's way in
// (socket, reader, channel) the tick's wake-up is queued once. The frame is never lost: the
// one-second period holds and the silence ends the link.
TEST_F(HcConnection, APeriodArrivingAsATickFallsDueIsNeverLost) {
  for (int step = 0; step < 40; ++step) {
    SCOPED_TRACE(step);
    clock_.advance(seconds(1000) - clock_.elapsed() % seconds(1000));  // a fresh start instant
    const auto start_ms = clock_.elapsed().count();
    received_.clear();
    SetUp();
    start();
    asio::co_spawn(
        io_,
        [](std::shared_ptr<FramedStream> s, std::vector<std::uint8_t> b) -> asio::awaitable<void> {
          (void)co_await s->send_bytes(b);
        }(server_, keep_alive_message(1)),
        asio::detached);
    io_.restart();
    for (int i = 0; i < step && io_.run_one_for(milliseconds(50)) != 0; ++i) {
    }
    clock_.advance(seconds(1));  // the next tick is due now
    run_until(milliseconds(start_ms + 5000));
    ASSERT_TRUE(finished()) << "the announced period was lost";
    auto result = result_.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), kHcTimeout);
  }
}

TEST_F(HcConnection, EmptyFramesKeepItAliveAndAreEchoed) {
  start();
  for (int i = 1; i <= 60; ++i) {
    run_until(seconds(5 * i));
    ASSERT_FALSE(finished());
    server_send({});
  }
  run_until(seconds(301));
  EXPECT_FALSE(finished());
  EXPECT_EQ(empty_frames_received(), 60u);
  exit_.reset();
  run_until(seconds(302));
  ASSERT_TRUE(finished());
  EXPECT_TRUE(result_.get());
}

TEST_F(HcConnection, OverdueTicksAfterASuspensionAreTakenAtMostOncePer900Ms) {
  start();
  server_send(keep_alive_message(3600));
  run_until(seconds(3));
  EXPECT_EQ(ticks_, (std::vector<std::int64_t>{0, 1000, 2000, 3000}));
  // Suspended for 20 s: twenty ticks are due at once; one is taken, then the schedule goes on.
  clock_.advance(seconds(20));
  ticks_.clear();
  testing::settle(io_);
  EXPECT_EQ(ticks_, std::vector<std::int64_t>{23000});
  run_until(seconds(26));
  EXPECT_EQ(ticks_, (std::vector<std::int64_t>{23000, 24000, 25000, 26000}));
  EXPECT_FALSE(finished());
  exit_.reset();
  run_until(seconds(27));
  ASSERT_TRUE(finished());
}

TEST_F(HcConnection, AMessageOnTheExitChannelDoesNotEndItClosingDoes) {
  start();
  exit_.send(std::monostate{});
  run_until(seconds(3));
  EXPECT_FALSE(finished());
  exit_.reset();
  run_until(seconds(4));
  ASSERT_TRUE(finished());
  EXPECT_TRUE(result_.get());
  EXPECT_NE(vqz_common::log::LogCapture::get().text().find(
                "HC connection is closed as controlling connection exits"),
            std::string::npos);
}

TEST_F(HcConnection, ServerResetAndGarbageEndIt) {
  start();
  server_->close();
  run_until(seconds(1));
  ASSERT_TRUE(finished());
  auto result = result_.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), kHcReset);

  SetUp();
  start();
  server_send({0xff, 0xff, 0xff});
  run_until(seconds(1));
  ASSERT_TRUE(finished());
  EXPECT_FALSE(result_.get());
}

// A server that floods frames and never reads: the echoes fill the small socket buffers, and
// the server's frames stay with the server instead of piling up on this side.
class HcServerThatNeverReads : public HcConnection {
 protected:
  void SetUp() override {
    vqz_common::log::LogCapture::get().clear();
    auto pair = se::testing::tcp_pair(io_);
    // The echoes' way is narrow; the flood's way holds a few frames at most.
    pair.client.set_option(asio::socket_base::send_buffer_size(4096));
    pair.server.set_option(asio::socket_base::receive_buffer_size(4096));
    pair.client.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    pair.server.set_option(asio::socket_base::send_buffer_size(64 * 1024));
    connect(std::move(pair));
    flooded_bytes_ = 0;
  }

  // Empty frames, then large messages the link takes and ignores; counts what left the server.
  asio::awaitable<void> flood(std::shared_ptr<FramedStream> server) {
    for (int i = 0; i < kEmptyFrames; ++i) {
      if (!co_await server->send_bytes({})) co_return;
      flooded_bytes_ += 1;
    }
    vqz::RendezvousMessage large;
    large.mut_key_exchange().signed_params =
        base::proto::Bytes(std::vector<std::uint8_t>(kLargeFrame, 7));
    const auto bytes = *base::proto::rendezvous_message_write_to_bytes(large);
    for (std::size_t i = 0; i < kLargeFrames; ++i) {
      if (!co_await server->send_bytes(bytes)) co_return;
      flooded_bytes_ += bytes.size();
    }
  }

  static constexpr int kEmptyFrames = 30000;
  static constexpr std::size_t kLargeFrames = 32, kLargeFrame = 1024 * 1024;
  static constexpr std::size_t kOffered = kEmptyFrames + kLargeFrames * kLargeFrame;
  std::size_t flooded_bytes_ = 0;
};

// The echo that waits for the server never holds the link past the session's end or the
// silence limit.
TEST_F(HcServerThatNeverReads, TheLinkEndsWithTheSessionOrItsTimeOutAndQueuesLittle) {
  for (const bool session_ends : {true, false}) {
    SCOPED_TRACE(session_ends);
    if (!session_ends) {
      server_->close();
      testing::settle(io_);
      SetUp();
    }
    const auto start_ms = clock_.elapsed().count();
    start();
    asio::co_spawn(io_, flood(server_), asio::detached);
    // The flood runs in real time until the buffers on its way are full: until what it sent has
    // not grown for half a second (on a loaded machine that can take well over a second).
    const auto flood_end = std::chrono::steady_clock::now() + seconds(20);
    auto grew_at = std::chrono::steady_clock::now();
    for (std::size_t seen = flooded_bytes_; flooded_bytes_ < kOffered / 8;) {
      io_.restart();
      io_.run_for(milliseconds(20));
      const auto now = std::chrono::steady_clock::now();
      if (flooded_bytes_ != seen) {
        seen = flooded_bytes_;
        grew_at = now;
      } else if (now - grew_at >= milliseconds(500) || now >= flood_end) {
        break;
      }
    }
    EXPECT_FALSE(finished());
    // The reader stops while a few frames wait, so nearly all of the flood stays put.
    EXPECT_LT(flooded_bytes_, kOffered / 8);
    if (session_ends) {
      exit_.reset();
      testing::settle(io_);
      ASSERT_TRUE(finished());
      EXPECT_TRUE(result_.get());
    } else {
      run_until(milliseconds(start_ms + 91000));
      ASSERT_TRUE(finished());
      EXPECT_LE(clock_.elapsed().count() - start_ms, 91000);
      auto result = result_.get();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), kHcTimeout);
    }
  }
  server_->close();
  testing::settle(io_);
}

// The real link: a server that answers without starting the key exchange never sees the token.
TEST(HcConnectionLink, NoTokenCrossesALinkWithoutKeyExchange) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<std::vector<std::uint8_t>> received;
  auto serve = [&]() -> asio::awaitable<void> {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    const auto local = socket.local_endpoint();
    auto stream = se::make_tcp_framed_stream(se::AnyStream(std::move(socket)), local);
    (void)co_await stream.send_bytes(keep_alive_message(5));
    for (;;) {
      auto frame = co_await stream.next();
      if (!frame || !*frame) co_return;
      received.emplace_back((*frame)->begin(), (*frame)->end());
    }
  };
  asio::co_spawn(io, serve(), asio::detached);
  auto channel = vqz_common::runtime::make_unbounded_channel<std::monostate>(io.get_executor());
  const std::string server = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  const se::Connector connector;
  HcOptions options;
  options.connector = &connector;
  options.stream_threads = &se::test_stream_threads();
  auto result = se::testing::run(
      io, client_hc_connection(server, "secret-token", std::move(channel.receiver), options));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), common::kNoKeyExchangeError);
  testing::settle(io);
  EXPECT_TRUE(received.empty());
}

// The real link holds the server's frames to an ID server's size: an offer padded past 64 KiB is
// refused at its header, although it is properly signed, so nothing is sealed and sent after it.
TEST(HcConnectionLink, AKeyExchangeOfferLargerThanAnIdServerFrameIsRefused) {
  std::uint8_t sign_pk[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t sign_sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(sign_pk, sign_sk);
  std::uint8_t box_pk[crypto_box_PUBLICKEYBYTES];
  std::uint8_t box_sk[crypto_box_SECRETKEYBYTES];
  crypto_box_keypair(box_pk, box_sk);
  box_pk[31] &= 0x7f;  // no signed parameters: a version 0 offer
  std::vector<std::uint8_t> signed_pk(crypto_sign_BYTES + sizeof box_pk);
  unsigned long long signed_length = 0;
  crypto_sign(signed_pk.data(), &signed_length, box_pk, sizeof box_pk, sign_sk);
  vqz::RendezvousMessage offer;
  offer.mut_key_exchange().keys.push_back(base::proto::Bytes::from_vector(std::move(signed_pk)));
  std::vector<std::uint8_t> frame = *base::proto::rendezvous_message_write_to_bytes(offer);
  // An unknown field of 100 KiB, which a parser keeps aside.
  base::proto::testing::append_unknown_field(frame, 1000, 100 * 1024);
  ASSERT_TRUE(base::proto::rendezvous_message_parse(frame).has_value());

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<std::vector<std::uint8_t>> received;
  auto serve = [&]() -> asio::awaitable<void> {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    const auto local = socket.local_endpoint();
    auto stream = se::make_tcp_framed_stream(se::AnyStream(std::move(socket)), local);
    (void)co_await stream.send_bytes(frame);
    // The first frame back ends the link: a client that took the offer has answered it.
    auto answer = co_await stream.next();
    if (answer && *answer) received.emplace_back((*answer)->begin(), (*answer)->end());
    stream.close();
  };
  asio::co_spawn(io, serve(), asio::detached);
  auto channel = vqz_common::runtime::make_unbounded_channel<std::monostate>(io.get_executor());
  const std::string server = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  const se::Connector connector;
  HcOptions options;
  options.connector = &connector;
  options.key = vqz_common::config::base64_encode(sign_pk, sizeof sign_pk);
  options.stream_threads = &se::test_stream_threads();
  auto result = se::testing::run(
      io, client_hc_connection(server, "secret-token", std::move(channel.receiver), options));
  sodium_memzero(sign_sk, sizeof sign_sk);
  sodium_memzero(box_sk, sizeof box_sk);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), common::kNoKeyExchangeError);
  testing::settle(io);
  EXPECT_TRUE(received.empty());
}

}  // namespace
}  // namespace libquorvane::client
