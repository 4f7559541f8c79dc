// The UDP NAT test on a virtual clock against a scripted ID server on 127.0.0.1: the retry
// schedule, the answers that end it (only from the server's address), the stop signal, failing
// sends and rate-limited receive errors.

#include "src/client/nat_test.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>
#include <vector>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "proto/rendezvous.pb.h"
#include "src/client/health_check_clock_test_support.h"

namespace libquorvane::client {
namespace {

using udp = asio::ip::udp;
using std::chrono::milliseconds;
using vqz_common::log::LogCapture;

std::vector<std::uint8_t> encode(const vqz::RendezvousMessage& message) {
  return *base::proto::rendezvous_message_write_to_bytes(message);
}

std::vector<std::uint8_t> nat_answer(std::int32_t port) {
  vqz::RendezvousMessage message;
  message.mut_test_nat_response().port = port;
  return encode(message);
}

class UdpNatTest : public ::testing::Test {
 protected:
  UdpNatTest()
      : server_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        socket_(std::make_shared<udp::socket>(
            io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
    server_.non_blocking(true);
    LogCapture::get().take();
  }

  void start(std::optional<udp::endpoint> server = std::nullopt) {
    auto channel = vqz_common::runtime::make_unbounded_channel<std::monostate>(io_.get_executor());
    stop_ = std::move(channel.sender);
    result_ = asio::co_spawn(io_,
                             client_udp_nat_test(server.value_or(server_.local_endpoint()), socket_,
                                                 port_, std::move(channel.receiver), clock_),
                             asio::use_future);
  }

  // Requests that reached the server since the last look, stamped with the virtual time.
  void collect() {
    std::array<std::uint8_t, 1500> buffer;
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      const std::size_t n = server_.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec) return;
      auto message =
          base::proto::rendezvous_message_parse(std::span<const std::uint8_t>(buffer.data(), n));
      ASSERT_TRUE(message && message->has_test_nat_request());
      arrivals_.push_back(clock_.elapsed().count());
      client_ = from;
    }
  }

  bool finished() {
    return result_.valid() &&
           result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  // Settles the runtime, lets `step` look, then moves the clock to the next sleeper; until
  // `done` holds, the task ends or `limit` of virtual time has passed.
  template <class Done, class Step>
  void drive(Done done, Step step, milliseconds limit = milliseconds(5000),
             milliseconds quiet = milliseconds(3)) {
    for (;;) {
      testing::settle(io_, quiet);
      collect();
      step();
      if (done() || finished() || clock_.elapsed() > limit) return;
      if (!clock_.advance_to_next()) {
        testing::settle(io_, milliseconds(20));
        if (!clock_.advance_to_next()) return;
      }
    }
  }
  void drive_until_requests(std::size_t n) {
    drive([&] { return arrivals_.size() >= n; }, [] {});
  }

  NatTestOutcome finish() {
    for (int i = 0; i < 2000 && !finished(); ++i) testing::settle(io_, milliseconds(2));
    EXPECT_TRUE(finished());
    auto result = result_.get();
    EXPECT_TRUE(result);
    return result ? *result : NatTestOutcome{};
  }

  void answer(const std::vector<std::uint8_t>& bytes, udp::socket* from = nullptr) {
    (from ? *from : server_).send_to(asio::buffer(bytes), client_);
  }

  asio::io_context io_;
  testing::VirtualTaskClock clock_;
  udp::socket server_;
  std::shared_ptr<udp::socket> socket_;
  std::shared_ptr<NatTestPort> port_ = std::make_shared<NatTestPort>();
  vqz_common::runtime::ChannelSender<std::monostate> stop_;
  std::future<base::Result<NatTestOutcome>> result_;
  std::vector<std::int64_t> arrivals_;
  udp::endpoint client_;
};

TEST(NatTestRetry, IntervalsGrowByHalfUpTo200Ms) {
  std::vector<std::int64_t> seen;
  for (milliseconds i = kNatTestFirstRetry; seen.size() < 9; i = next_nat_test_retry(i)) {
    seen.push_back(i.count());
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{20, 30, 45, 67, 100, 150, 200, 200, 200}));
}

TEST_F(UdpNatTest, OpeningPairThenRetriesOnTheScheduleUntilStopped) {
  start();
  drive_until_requests(11);
  ASSERT_GE(arrivals_.size(), 11u);
  arrivals_.resize(11);
  EXPECT_EQ(arrivals_,
            (std::vector<std::int64_t>{0, 0, 20, 50, 95, 162, 262, 412, 612, 812, 1012}));
  stop_.send(std::monostate{});
  const auto outcome = finish();
  EXPECT_EQ(port_->get(), 0);
  EXPECT_FALSE(outcome.answered);
  EXPECT_EQ(outcome.packets_sent, 11u);
  const auto log = LogCapture::get().take();
  EXPECT_EQ(LogCapture::count(log, "UDP NAT test received stop signal after 11 packets"), 1u);
  EXPECT_EQ(LogCapture::count(log, "packets_sent=11, success=false"), 1u);
}

TEST_F(UdpNatTest, AnswerFromTheServerStoresTheLow16BitsOfItsPort) {
  struct Case {
    std::int32_t port;
    std::uint16_t stored;
  };
  for (const Case c :
       {Case{21120, 21120}, Case{0, 0}, Case{70000, 70000 - 65536}, Case{-1, 65535}}) {
    SCOPED_TRACE(c.port);
    port_ = std::make_shared<NatTestPort>();
    arrivals_.clear();
    start();
    drive_until_requests(3);
    answer(nat_answer(c.port));
    const auto outcome = finish();
    EXPECT_TRUE(outcome.answered);
    EXPECT_EQ(port_->get(), c.stored);
    EXPECT_EQ(outcome.port, c.stored);
    EXPECT_EQ(LogCapture::count(LogCapture::get().take(),
                                c.stored != 0 ? "success=true" : "success=false"),
              1u);
  }
}

TEST_F(UdpNatTest, ForeignSendersGarbageAndOtherKindsNeitherEndTheTestNorResetTheSchedule) {
  udp::socket stranger(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  vqz::RendezvousMessage other;
  other.mut_register_pk_response().keep_alive = 5;
  start();
  drive_until_requests(4);              // 0, 0, 20, 50
  answer(nat_answer(4444), &stranger);  // the right kind, from the wrong address
  answer({0xff, 0x01, 0x02});
  answer(encode(other));
  answer({});
  drive_until_requests(7);
  ASSERT_FALSE(finished());
  EXPECT_EQ(port_->get(), 0);
  // The gaps keep growing after the noise: no return to 20 ms.
  ASSERT_GE(arrivals_.size(), 7u);
  EXPECT_GE(arrivals_[5] - arrivals_[4], 67);
  EXPECT_GE(arrivals_[6] - arrivals_[5], 100);
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "Failed to parse UDP NAT test response"),
            1u);
  answer(nat_answer(5555));
  const auto outcome = finish();
  EXPECT_EQ(outcome.port, 5555);
}

TEST_F(UdpNatTest, DroppingTheStopSenderStopsLikeASignal) {
  start();
  drive_until_requests(3);
  stop_.reset();
  const auto outcome = finish();
  EXPECT_FALSE(outcome.answered);
  EXPECT_EQ(port_->get(), 0);
  EXPECT_EQ(outcome.packets_sent, 3u);
}

TEST_F(UdpNatTest, FailingSendsAreCountedOutAndTheScheduleGoesOn) {
  // An IPv6 target from an IPv4 socket: every send fails at once.
  start(udp::endpoint(asio::ip::make_address("::1"), 9));
  std::vector<std::int64_t> retries;
  drive([&] { return retries.size() >= 5; },
        [&] {
          for (const auto& line : LogCapture::get().take()) {
            if (line.find("Failed to send UDP NAT test retry packet") != std::string::npos) {
              retries.push_back(clock_.elapsed().count());
            }
          }
        });
  EXPECT_EQ(retries, (std::vector<std::int64_t>{20, 50, 95, 162, 262}));
  stop_.send(std::monostate{});
  const auto outcome = finish();
  EXPECT_EQ(outcome.packets_sent, 0u);
}

TEST_F(UdpNatTest, ReceiveErrorsAreLoggedOncePerMinuteWithTheirCount) {
  // Connected to a port nobody listens on: each request comes back as a refused receive.
  udp::socket closed(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto target = closed.local_endpoint();
  closed.close();
  // The port stays taken on another loopback address: no socket of another test that binds
  // the wildcard address (every socket that sends unbound) can get it and answer in its place,
  // while datagrams to 127.0.0.1 still find nobody.
  boost::system::error_code held_error;
  udp::socket holder(io_, udp::v4());
  holder.bind(udp::endpoint(asio::ip::make_address("127.0.0.2"), target.port()), held_error);
  socket_->connect(target);
  start(target);
  std::vector<std::pair<std::int64_t, std::string>> warnings;
  drive([] { return false; },
        [&] {
          for (const auto& line : LogCapture::get().take()) {
            if (line.find("UDP NAT test socket error") != std::string::npos) {
              warnings.emplace_back(clock_.elapsed().count(), line);
            }
          }
        },
        milliseconds(125000), milliseconds(1));
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_LT(warnings[0].first, 100);
  EXPECT_NE(warnings[0].second.find("x1,"), std::string::npos) << warnings[0].second;
  EXPECT_GE(warnings[1].first, 60000);
  EXPECT_LT(warnings[1].first, 60300);
  EXPECT_GE(warnings[2].first, warnings[1].first + 60000);
  // About five retries a second came back refused between two records (the kernel may drop a
  // few of its refusals).
  const auto count = std::stoul(warnings[1].second.substr(warnings[1].second.find(" x") + 2));
  EXPECT_GT(count, 50u);
  EXPECT_LE(count, 320u);
  stop_.send(std::monostate{});
  finish();
}

// The server's answer arrives just as a retry falls due, whichever of the two the runtime takes
// up first and at every step between them: the answer is never lost.
TEST_F(UdpNatTest, AnAnswerArrivingAsARetryFallsDueIsNeverLost) {
  for (int step = 0; step < 40; ++step) {
    SCOPED_TRACE(step);
    const bool retry_first = step % 2 == 0;
    port_ = std::make_shared<NatTestPort>();
    arrivals_.clear();
    start();
    drive_until_requests(3);
    ASSERT_FALSE(finished());
    if (retry_first) {
      clock_.advance_to_next();
    } else {
      answer(nat_answer(4000 + step));
    }
    io_.restart();
    for (int i = 0; i < step / 2 && io_.run_one_for(milliseconds(50)) != 0; ++i) {
    }
    if (retry_first) {
      answer(nat_answer(4000 + step));
    } else {
      clock_.advance_to_next();
    }
    drive([] { return false; }, [] {}, clock_.elapsed() + milliseconds(2000));
    ASSERT_TRUE(finished()) << "the answer was lost";
    const auto outcome = finish();
    EXPECT_TRUE(outcome.answered);
    EXPECT_EQ(outcome.port, 4000 + step);
  }
}

// A stop given just as a retry falls due ends the test, whichever of the two the runtime takes up
// first and at every step between them.
TEST_F(UdpNatTest, AStopGivenAsARetryFallsDueIsNeverLost) {
  for (int step = 0; step < 40; ++step) {
    SCOPED_TRACE(step);
    const bool retry_first = step % 2 == 0;
    arrivals_.clear();
    start();
    drive_until_requests(3);
    ASSERT_FALSE(finished());
    if (retry_first) {
      clock_.advance_to_next();
    } else {
      stop_.send(std::monostate{});
    }
    io_.restart();
    for (int i = 0; i < step / 2 && io_.run_one_for(milliseconds(50)) != 0; ++i) {
    }
    if (retry_first) {
      stop_.send(std::monostate{});
    } else {
      clock_.advance_to_next();
    }
    drive([] { return false; }, [] {}, clock_.elapsed() + milliseconds(2000));
    ASSERT_TRUE(finished()) << "the stop was lost";
    EXPECT_FALSE(finish().answered);
  }
}

}  // namespace
}  // namespace libquorvane::client
