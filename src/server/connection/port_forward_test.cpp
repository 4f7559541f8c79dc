#include "src/server/connection/port_forward.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/vqz_common/log/log_test_support.h"
#include "libs/vqz_common/transport/any_stream_test_support.h"
#include "src/server/connection/fake_time_source.h"
#include "src/vqzs_http/heartbeat.h"

namespace libquorvane::server::connection {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using vqz_common::log::LogCapture;
using vqz_common::runtime::make_unbounded_channel;
using vqz_common::transport::AnyStream;
using vqz_common::transport::FramedStream;
using vqz_common::transport::testing::tcp_pair;
using vqz_common::transport::testing::tcp_session_stream;

// A relay in the middle of the peer's stream: copies bytes both ways and keeps what it saw.
class Relay {
 public:
  Relay(asio::io_context& io, tcp::socket a, tcp::socket b) : a_(std::move(a)), b_(std::move(b)) {
    asio::co_spawn(io, copy(a_, b_), asio::detached);
    asio::co_spawn(io, copy(b_, a_), asio::detached);
  }
  std::string seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Flips the bits of the byte at this offset of what the peer sends (from b to a).
  void tamper_at(std::size_t offset) {
    std::lock_guard lock(mutex_);
    tamper_at_ = offset;
  }

 private:
  asio::awaitable<void> copy(tcp::socket& from, tcp::socket& to) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      boost::system::error_code ec;
      auto n = co_await from.async_read_some(asio::buffer(buffer),
                                             asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      {
        std::lock_guard lock(mutex_);
        seen_.append(buffer.data(), n);
        if (&from == &b_) {
          if (tamper_at_ >= from_b_ && tamper_at_ < from_b_ + n) {
            buffer[tamper_at_ - from_b_] = static_cast<char>(~buffer[tamper_at_ - from_b_]);
          }
          from_b_ += n;
        }
      }
      co_await asio::async_write(to, asio::buffer(buffer.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  tcp::socket a_, b_;
  std::mutex mutex_;
  std::string seen_;
  std::size_t tamper_at_ = static_cast<std::size_t>(-1);
  std::size_t from_b_ = 0;
};

enum class Target { kEcho, kClosing, kNotReading };

// A port-forward loop between a keyed peer stream (through a relay) and a real TCP target, on
// virtual time, with the io_context on a thread of its own.
struct ForwardFixture {
  explicit ForwardFixture(Target kind) {
    auto [controlled_end, relay_a] = tcp_pair(io);
    auto [relay_b, peer_end] = tcp_pair(io);
    relay = std::make_unique<Relay>(io, std::move(relay_a), std::move(relay_b));
    controlled = tcp_session_stream(std::move(controlled_end), true);
    peer = tcp_session_stream(std::move(peer_end), true);

    auto [loop_end, target_end] = tcp_pair(io, kind == Target::kNotReading ? 4096 : 0);
    target_side = std::move(target_end);
    auto local = loop_end.local_endpoint();
    target = vqz_common::transport::make_tcp_framed_stream(AnyStream(std::move(loop_end)), local);
    use_raw_chunks(target);
    if (kind == Target::kEcho) asio::co_spawn(io, echo(), asio::detached);
    if (kind == Target::kClosing) target_side.close();

    thread = std::thread([this] { io.run(); });
  }
  ~ForwardFixture() {
    // A loop a failed test left running ends now.
    commands_tx.send(ipc::Data{ipc::data::Close{}});
    if (ending.valid()) ending.wait_for(20s);
    asio::post(io, [this] {
      boost::system::error_code ignored;
      target_side.close(ignored);
      peer.close();
      controlled.close();
    });
    guard.reset();
    thread.join();
  }

  void start() {
    PortForwardArgs args{controlled, std::move(target), commands_rx, idle_tick,
                         kId,        web_console,       time};
    ending = asio::co_spawn(io, run_port_forward(std::move(args)), asio::use_future);
  }
  // The ending, or "" when the loop still runs after `wait` of real time.
  std::string ended_within(std::chrono::milliseconds wait) {
    if (ending.wait_for(wait) != std::future_status::ready) return "";
    return ending.get();
  }
  bool running() { return ending.wait_for(0s) != std::future_status::ready; }

  template <class T>
  T on_io(asio::awaitable<T> work) {
    return asio::co_spawn(io, std::move(work), asio::use_future).get();
  }
  base::Result<void> peer_send(std::string bytes) {
    auto send = [this](std::string b) -> asio::awaitable<base::Result<void>> {
      co_return co_await peer.send_bytes(
          std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
    };
    return on_io(send(std::move(bytes)));
  }
  // Reads from the peer's stream until `size` bytes have come (or the stream ends).
  std::string peer_receive(std::size_t size) {
    auto receive = [this](std::size_t want) -> asio::awaitable<std::string> {
      std::string got;
      while (got.size() < want) {
        auto frame = co_await peer.next();
        if (!frame || !*frame) break;
        got.append(reinterpret_cast<const char*>((*frame)->data()), (*frame)->size());
      }
      co_return got;
    };
    return on_io(receive(size));
  }
  // Moves virtual time in steps of the idle tick, waiting each time until the loop is parked
  // on its next tick again.
  void idle_for(std::chrono::seconds total) {
    for (auto passed = 0s; passed < total && running(); passed += 30s) {
      time.advance(30s);
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      while (running() && (time.sleepers() == 0 || time.next_deadline() <= time.now()) &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(100us);
      }
    }
  }

  asio::awaitable<void> echo() {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      boost::system::error_code ec;
      auto n = co_await target_side.async_read_some(asio::buffer(buffer),
                                                    asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      co_await asio::async_write(target_side, asio::buffer(buffer.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  static constexpr std::int32_t kId = 42;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread;
  FakeTimeSource time;
  std::unique_ptr<Relay> relay;
  FramedStream controlled, peer, target;
  tcp::socket target_side{io};
  vqz_common::runtime::Channel<ipc::Data> commands =
      make_unbounded_channel<ipc::Data>(io.get_executor());
  vqz_common::runtime::ChannelSender<ipc::Data>& commands_tx = commands.sender;
  vqz_common::runtime::ChannelReceiver<ipc::Data>& commands_rx = commands.receiver;
  ThrottledInterval idle_tick{time, 30s};
  vqzs_http::ApiEvents events;
  CloseListSubscription web_console = events.subscribe(io.get_executor());
  std::future<std::string> ending;
};

// Bytes that are no UTF-8 and a pattern a relay would notice in the clear.
std::string payload(std::size_t size) {
  static const std::string marker = "FORWARDED-PLAIN-BYTES\xff\xfe\x80";
  std::string out;
  while (out.size() < size) out += marker;
  out.resize(size);
  return out;
}

TEST(PortForwardTest, EchoesBothWaysSealedThroughARelayAndEndsWhenThePeerCloses) {
  ForwardFixture f(Target::kEcho);
  f.start();
  const std::string small = payload(100);
  ASSERT_TRUE(f.peer_send(small));
  EXPECT_EQ(f.peer_receive(small.size()), small);
  // A chunk as large as a logged-in peer may well send, in one frame.
  const std::string large = payload(4 << 20);
  ASSERT_TRUE(f.peer_send(large));
  EXPECT_EQ(f.peer_receive(large.size()), large);

  // The relay saw nothing of what was forwarded, in either direction.
  const std::string seen = f.relay->seen();
  EXPECT_GT(seen.size(), large.size() + small.size());
  EXPECT_EQ(seen.find("FORWARDED-PLAIN"), std::string::npos);
  EXPECT_TRUE(f.running());

  asio::post(f.io, [&] { f.peer.close(); });
  EXPECT_EQ(f.ended_within(10s), kPortForwardPeerReset);
  // The stream kept its keys; its sends wait 120 s while the forward runs.
  EXPECT_NE(f.controlled.encryption(), nullptr);
  EXPECT_EQ(f.controlled.get_if<vqz_common::transport::TcpFramedStream>()->send_timeout(),
            kPortForwardPeerSendTimeoutMs);
}

// A relay that alters a sealed chunk: the chunk does not open, the session ends, and not a byte
// of it reaches the target.
TEST(PortForwardTest, TamperedChunkEndsTheSessionAndNothingReachesTheTarget) {
  ForwardFixture f(Target::kNotReading);
  f.relay->tamper_at(500);
  f.start();
  ASSERT_TRUE(f.peer_send(payload(1000)));
  EXPECT_EQ(f.ended_within(10s), kPortForwardPeerReset);
  EXPECT_EQ(
      f.on_io([&]() -> asio::awaitable<std::size_t> { co_return f.target_side.available(); }()),
      0u);
}

TEST(PortForwardTest, TargetThatClosesEndsWithForwardReset) {
  ForwardFixture f(Target::kClosing);
  f.start();
  EXPECT_EQ(f.ended_within(10s), kPortForwardTargetReset);
}

TEST(PortForwardTest, CommandEndings) {
  struct Case {
    std::vector<ipc::Data> commands;
    std::string ending;
  };
  const std::vector<Case> cases = {
      {{ipc::Data{ipc::data::Close{}}}, std::string(kPortForwardCloseRequested)},
      // The main loop ignores this text; here it ends the session with it.
      {{ipc::Data{ipc::data::CmErr{"expected"}}}, "expected"},
      {{ipc::Data{ipc::data::CmErr{"broken pipe"}}}, "broken pipe"},
      {{ipc::Data{ipc::data::CmWindowClosed{}}}, std::string(kPortForwardCmWindowClosed)},
      // Other commands are dropped.
      {{ipc::Data{ipc::data::Test{}}, ipc::Data{ipc::data::Authorize{}},
        ipc::Data{ipc::data::CmWindowClosed{}}},
       std::string(kPortForwardCmWindowClosed)},
  };
  for (const auto& c : cases) {
    LogCapture::get().clear();
    ForwardFixture f(Target::kEcho);
    f.start();
    for (const auto& command : c.commands) f.commands_tx.send(command);
    EXPECT_EQ(f.ended_within(10s), c.ending);
    if (c.commands.front().get<ipc::data::CmErr>()) {
      EXPECT_EQ(
          LogCapture::count(LogCapture::get().text(), "Connection manager error: " + c.ending), 1u);
    }
  }
}

TEST(PortForwardTest, CommandChannelClosedKeepsForwarding) {
  ForwardFixture f(Target::kEcho);
  f.start();
  f.commands_tx.reset();
  ASSERT_TRUE(f.peer_send("after"));
  EXPECT_EQ(f.peer_receive(5), "after");
  EXPECT_TRUE(f.running());
  asio::post(f.io, [&] { f.peer.close(); });
  EXPECT_EQ(f.ended_within(10s), kPortForwardPeerReset);
}

TEST(PortForwardTest, WebConsoleListNamingThisConnectionEndsIt) {
  ForwardFixture f(Target::kEcho);
  f.start();
  f.events.publish({1, 2, 3});
  EXPECT_EQ(f.ended_within(200ms), "");
  f.events.publish({7, ForwardFixture::kId});
  EXPECT_EQ(f.ended_within(10s), kPortForwardWebConsole);
}

TEST(PortForwardTest, SilentPeerEndsAtTheFirstTickAfterAnHour) {
  ForwardFixture f(Target::kEcho);
  f.start();
  ASSERT_TRUE(f.time.wait_for_sleepers(1));
  f.idle_for(59min);
  EXPECT_TRUE(f.running());
  // Traffic at 59 min restarts the hour.
  ASSERT_TRUE(f.peer_send("ping"));
  EXPECT_EQ(f.peer_receive(4), "ping");
  f.idle_for(59min);
  EXPECT_TRUE(f.running());
  f.idle_for(90s);
  EXPECT_EQ(f.ended_within(10s), kPortForwardIdleTimeout);
}

TEST(PortForwardTest, TargetThatDoesNotReadEndsAfterTheWriteTimeOut) {
  ForwardFixture f(Target::kNotReading);
  f.start();
  ASSERT_TRUE(f.time.wait_for_sleepers(1));
  // The peer sends until its own stream is held back; meanwhile the loop gets stuck writing to
  // the target (the idle tick and the write's time-out wait, for good).
  auto flood = [&]() -> asio::awaitable<void> {
    const std::string chunk = payload(64 * 1024);
    for (int i = 0; i < 4096; ++i) {
      auto sent = co_await f.peer.send_bytes(
          std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
      if (!sent) co_return;
    }
  };
  asio::co_spawn(f.io, flood(), asio::detached);
  auto steady_since = std::chrono::steady_clock::now();
  const auto give_up = steady_since + 30s;
  while (std::chrono::steady_clock::now() < give_up) {
    if (f.time.sleepers() != 2) steady_since = std::chrono::steady_clock::now();
    if (std::chrono::steady_clock::now() - steady_since > 500ms) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(f.time.sleepers(), 2u);
  f.time.advance(119s);
  EXPECT_EQ(f.ended_within(200ms), "");
  f.time.advance(1s);
  EXPECT_EQ(f.ended_within(10s), vqz_common::runtime::kDeadlineElapsed);
}

}  // namespace
}  // namespace libquorvane::server::connection
