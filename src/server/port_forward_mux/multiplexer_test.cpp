#include "src/server/port_forward_mux/multiplexer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "src/port_forward_mux/frames.h"
#include "tests/support/echo_target.h"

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

class MultiplexerTest : public ::testing::Test {
 protected:
  void make(const std::string& authorized) {
    auto [sender, receiver] = mux::make_queue<mux::QueuedMessage>(pool_.get_executor());
    outgoing_.emplace(std::move(receiver));
    // The connection's task: one strand, as the table has no lock.
    mux_.emplace(
        strand_, authorized, std::move(sender), [this] { return allowed_.load(); }, normalize);
  }
  void TearDown() override {
    if (mux_) on_strand([this] { mux_.reset(); });
    echo_.stop();
    pool_.join();
  }
  template <class F>
  void on_strand(F f) {
    std::promise<void> done;
    asio::post(strand_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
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

}  // namespace
}  // namespace libquorvane::server::port_forward_mux
