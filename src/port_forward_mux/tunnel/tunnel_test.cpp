#include "src/port_forward_mux/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/transport/any_stream_test_support.h"
#include "src/port_forward_mux/frames.h"
#include "src/server/port_forward_mux/multiplexer.h"
#include "tests/support/echo_target.h"
#include "tests/support/post_and_wait.h"

namespace libquorvane::port_forward_mux::tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using vqz_common::transport::TcpFramedStream;
using vqz_common::transport::testing::tcp_pair;
using vqz_common::transport::testing::tcp_session_stream;

// The far end of a tunnel's session stream: records what arrives and sends what a test asks;
// with `serve_channels` the controlled side's real multiplexer answers every channel frame.
class Peer {
 public:
  Peer(asio::thread_pool& pool, FramedStream stream) : strand_(asio::make_strand(pool)) {
    stream_ = std::move(stream);
  }

  void serve_channels(const std::string& authorized) {
    on_strand([&] {
      auto [sender, receiver] = mux::make_queue<mux::QueuedMessage>(strand_);
      outgoing_.emplace(std::move(receiver));
      mux_.emplace(
          strand_, authorized, std::move(sender), [] { return true; },
          [](const std::string& host, std::int32_t port) {
            return server::port_forward_mux::ForwardTarget{host + ":" + std::to_string(port),
                                                           false};
          });
      asio::co_spawn(strand_, drain(), asio::detached);
    });
  }

  void start() { asio::co_spawn(strand_, read_loop(), asio::detached); }

  void send(vqz::Message message) {
    asio::co_spawn(
        strand_,
        [this, message = std::move(message)]() -> asio::awaitable<void> {
          (void)co_await stream_.send(base::proto::message_write_to_bytes(message));
        },
        asio::use_future)
        .wait();
  }
  void send_raw_frame(std::vector<std::uint8_t> bytes) {
    asio::co_spawn(
        strand_,
        [this, bytes = std::move(bytes)]() -> asio::awaitable<void> {
          (void)co_await stream_.send(std::span<const std::uint8_t>(bytes));
        },
        asio::use_future)
        .wait();
  }

  // The next message the tunnel sent, within `within`.
  std::optional<vqz::Message> next(std::chrono::milliseconds within = 10s) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, within, [&] { return !received_.empty() || ended_; })) return {};
    if (received_.empty()) return {};
    auto m = std::move(received_.front());
    received_.pop_front();
    return m;
  }
  bool wait_ended(std::chrono::milliseconds within = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, within, [&] { return ended_; });
  }
  void close() {
    on_strand([&] {
      mux_.reset();
      stream_.close();
    });
  }
  void shutdown() {
    close();
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 10s, [&] { return reader_done_; });
  }
  FramedStream& stream() { return stream_; }

 private:
  template <class F>
  void on_strand(F f) {
    test_support::post_and_wait(strand_, f);
  }

  asio::awaitable<void> read_loop() {
    for (;;) {
      auto frame = co_await stream_.next();
      if (!frame || !*frame) break;
      auto message = base::proto::parse_message_from_bytes(**frame);
      if (!message) continue;
      if (mux_ && message->has_port_forward_channel()) {
        mux_->handle(message->port_forward_channel());
        continue;
      }
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(*message));
      cv_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    reader_done_ = true;
    cv_.notify_all();
  }

  asio::awaitable<void> drain() {
    while (outgoing_) {
      auto item = co_await outgoing_->next();
      if (!item) break;
      auto sent = co_await stream_.send(base::proto::message_write_to_bytes(*item->message));
      if (!sent) break;
    }
  }

  asio::strand<asio::thread_pool::executor_type> strand_;
  FramedStream stream_;
  std::optional<mux::QueueReceiver<mux::QueuedMessage>> outgoing_;
  std::optional<server::port_forward_mux::PortForwardMux> mux_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<vqz::Message> received_;
  bool ended_ = false;
  bool reader_done_ = false;
};

// A tunnel task over a loopback session stream, with the peer's end and the listener's stop
// signal held by the test.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [ours, theirs] = tcp_pair(pool_);
    our_stream_ = tcp_session_stream(std::move(ours));
    peer_.emplace(pool_, tcp_session_stream(std::move(theirs)));
    peer_->start();
  }

  void start(std::int32_t first_id = 1, std::chrono::milliseconds read_timeout =
                                            std::chrono::milliseconds(TUNNEL_READ_TIMEOUT_MS)) {
    auto strand = asio::make_strand(pool_);
    auto [tunnel, paths] = make_mux_tunnel(strand, first_id);
    tunnel_ = tunnel;
    TunnelHooks hooks;
    hooks.show_error = [this](const std::string& text) {
      std::lock_guard lock(mutex_);
      shown_.push_back(text);
    };
    hooks.test_delay = [this](vqz::TestDelay delay, FramedStream& stream) -> asio::awaitable<void> {
      ++test_delays_;
      vqz::Message answer;
      answer.set_test_delay(std::move(delay));
      (void)co_await stream.send(base::proto::message_write_to_bytes(answer));
    };
    hooks.now = [this] { return std::chrono::steady_clock::time_point(clock_.load()); };
    hooks.read_timeout = read_timeout;
    ended_ =
        asio::co_spawn(strand,
                       port_forward_mux_tunnel(std::move(our_stream_), std::move(hooks), tunnel,
                                               std::move(paths), stop_->subscribe(strand)),
                       asio::use_future);
  }

  void TearDown() override {
    stop_.reset();
    if (ended_.valid()) ended_.wait_for(20s);
    tunnel_.reset();
    if (peer_) peer_->shutdown();
    echo_.stop();
    pool_.join();
  }

  std::string ending(std::chrono::seconds within = 25s) {
    if (ended_.wait_for(within) != std::future_status::ready) return "(still running)";
    return ended_.get();
  }

  // A local client's end and the accepted end handed to the tunnel.
  tcp::socket open_channel(std::vector<std::uint8_t> initial = {},
                           const std::string& host = "127.0.0.1", std::int32_t port = 0) {
    auto [client, accepted] = tcp_pair(pool_);
    auto opened = mux_open_channel(tunnel_, host, port ? port : echo_.port(), std::move(accepted),
                                   std::move(initial));
    EXPECT_TRUE(opened) << opened.error().message();
    return std::move(client);
  }

  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

  asio::thread_pool pool_{4};
  test_support::EchoTarget echo_{pool_.get_executor(), {.half_close = true}};
  FramedStream our_stream_;
  std::optional<Peer> peer_;
  std::optional<WatchSender> stop_{std::in_place};
  std::shared_ptr<MuxTunnel> tunnel_;
  std::future<std::string> ended_;
  std::atomic<std::chrono::steady_clock::duration> clock_{std::chrono::hours(1)};
  std::atomic<int> test_delays_{0};
  std::mutex mutex_;
  std::vector<std::string> shown_;
};

std::string read_exactly(tcp::socket& socket, std::size_t n) {
  std::string out(n, '\0');
  boost::system::error_code ec;
  const auto got = asio::read(socket, asio::buffer(out), ec);
  out.resize(got);
  return out;
}

TEST_F(TunnelTest, ChannelsThroughTheControlledSideReachTheTargetInOrder) {
  peer_->serve_channels("127.0.0.1:" + std::to_string(echo_.port()));
  start();
  // The first channel carries what was read during the login as its first bytes.
  std::string early(300'000, 'e');
  for (std::size_t i = 0; i < early.size(); ++i) early[i] = static_cast<char>('a' + i % 26);
  auto first = open_channel(std::vector<std::uint8_t>(early.begin(), early.end()));
  std::vector<tcp::socket> others;
  for (int i = 0; i < 7; ++i) others.push_back(open_channel());
  std::vector<std::thread> clients;
  std::vector<std::string> got(others.size());
  std::vector<std::string> sent(others.size());
  for (std::size_t i = 0; i < others.size(); ++i) {
    sent[i] = std::string(1'000'000 + i * 4096, static_cast<char>('A' + i));
    clients.emplace_back([&, i] {
      std::thread writer([&] { asio::write(others[i], asio::buffer(sent[i])); });
      got[i] = read_exactly(others[i], sent[i].size());
      writer.join();
    });
  }
  EXPECT_EQ(read_exactly(first, early.size()), early);
  for (auto& c : clients) c.join();
  for (std::size_t i = 0; i < others.size(); ++i) EXPECT_TRUE(got[i] == sent[i]) << i;
  // A local client that closes its end takes its channel out of both tables.
  first.close();
  for (auto& s : others) s.close();
  for (int i = 0; i < 500 && tunnel_->channel_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(tunnel_->channel_count(), 0u);
  stop_.reset();
  EXPECT_EQ(ending(), "window closed");
}

TEST_F(TunnelTest, RefusalsAreShownOncePerTextInTenSeconds) {
  // A closed port as the only authorised target: every channel is refused by the peer.
  const vqz_common::transport::testing::ClosedPort bound;
  const auto closed = bound.port();
  peer_->serve_channels("127.0.0.1:" + std::to_string(closed));
  start();
  const std::string text = "Failed to access remote 127.0.0.1:" + std::to_string(closed) +
                           ". Please make sure it is reachable/open.";
  auto refused_and_closed = [&] {
    auto client = open_channel({}, "127.0.0.1", closed);
    char byte;
    boost::system::error_code ec;
    client.read_some(asio::buffer(&byte, 1), ec);  // the refused channel's connection closes
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  };
  EXPECT_TRUE(refused_and_closed());
  for (int i = 0; i < 500 && shown().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(refused_and_closed());
  clock_ = clock_.load() + 9s;
  EXPECT_TRUE(refused_and_closed());
  EXPECT_EQ(shown(), std::vector<std::string>{text});
  clock_ = clock_.load() + 1s;  // ten seconds after the first notice
  EXPECT_TRUE(refused_and_closed());
  for (int i = 0; i < 500 && shown().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(shown(), (std::vector<std::string>{text, text}));
}

TEST_F(TunnelTest, TheChannelTableIsBoundedAndAnEndedTunnelTakesNoChannel) {
  start();
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 256; ++i) clients.push_back(open_channel());
  // Ids count from 1 (each channel's task queues its own `open`, so they may arrive in any
  // order).
  std::vector<std::int32_t> ids;
  for (int i = 1; i <= 256; ++i) {
    auto m = peer_->next();
    ASSERT_TRUE(m && m->has_port_forward_channel() && m->port_forward_channel().has_open());
    ids.push_back(m->port_forward_channel().open().channel_id);
    EXPECT_EQ(m->port_forward_channel().open().window, 262'144u);
  }
  std::sort(ids.begin(), ids.end());
  for (int i = 0; i < 256; ++i) EXPECT_EQ(ids[i], i + 1);
  auto [client, accepted] = tcp_pair(pool_);
  auto refused = mux_open_channel(tunnel_, "127.0.0.1", 1, std::move(accepted), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "too many port forward channels");
  EXPECT_FALSE(peer_->next(200ms)) << "a refused open sends nothing";

  vqz::Message bye;
  bye.mut_misc().set_close_reason("bye");
  peer_->send(bye);
  EXPECT_EQ(ending(), "closed by peer: bye");
  // Every local connection of the tunnel is closed, and no `close` goes to the peer.
  for (auto& c : clients) {
    char byte;
    boost::system::error_code ec;
    c.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec) << "a channel's local connection stayed open";
  }
  EXPECT_FALSE(peer_->next(200ms));
  auto [client2, accepted2] = tcp_pair(pool_);
  auto gone = mux_open_channel(tunnel_, "127.0.0.1", 1, std::move(accepted2), {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "port forward tunnel is gone");
}

// A channel the peer closed while its data still waits for a local client that does not read
// goes on until that data is written, holding its connection and its bytes: it counts towards the
// limit until it ends, or such channels would pile up beyond it.
TEST_F(TunnelTest, ClosedChannelsStillWritingCountTowardsTheLimit) {
  start();
  std::vector<tcp::socket> clients;
  for (std::size_t i = 0; i < MAX_CHANNELS; ++i) {
    auto [client, accepted] = tcp_pair(pool_);
    // Small buffers on both ends, so that the writer keeps most of the data it was given.
    client.set_option(asio::socket_base::receive_buffer_size(4'096));
    accepted.set_option(asio::socket_base::send_buffer_size(4'096));
    ASSERT_TRUE(mux_open_channel(tunnel_, "127.0.0.1", 1, std::move(accepted), {}));
    clients.push_back(std::move(client));
  }
  const std::vector<std::uint8_t> block(65'536, 'x');
  for (std::size_t i = 0; i < MAX_CHANNELS; ++i) {
    auto m = peer_->next();
    ASSERT_TRUE(m && m->has_port_forward_channel() && m->port_forward_channel().has_open());
    const auto id = m->port_forward_channel().open().channel_id;
    peer_->send(build_channel_data(id, block));
    peer_->send(build_channel_close(id));
  }
  for (int i = 0; i < 1000 && tunnel_->channel_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(tunnel_->channel_count(), 0u) << "every close takes its channel out of the table";

  auto [client, accepted] = tcp_pair(pool_);
  auto refused = mux_open_channel(tunnel_, "127.0.0.1", 1, std::move(accepted), {});
  ASSERT_FALSE(refused) << "a 257th live channel was opened";
  EXPECT_EQ(refused.error().message(), "too many port forward channels");

  // Once the local clients go, their channels end and make room again.
  for (auto& c : clients) c.close();
  bool opened = false;
  for (int i = 0; i < 1000 && !opened; ++i) {
    auto [again, again_accepted] = tcp_pair(pool_);
    opened = mux_open_channel(tunnel_, "127.0.0.1", 1, std::move(again_accepted), {}).has_value();
    if (!opened) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(opened);
}

TEST_F(TunnelTest, EndingsNameTheirCause) {
  {
    // The peer goes away.
    start();
    peer_->close();
    EXPECT_EQ(ending(), "timeout or reset by the peer");
  }
}

TEST_F(TunnelTest, AFrameAboveTheMultiplexedLimitEndsTheTunnel) {
  our_stream_.get_if<TcpFramedStream>()->connection().codec().set_max_payload_length(
      MUX_MAX_FRAME_LENGTH);
  start();
  peer_->send_raw_frame(std::vector<std::uint8_t>(MUX_MAX_FRAME_LENGTH + 1, 0));
  EXPECT_EQ(ending(), "read failed: Too big packet");
}

TEST_F(TunnelTest, TestDelayProbesAreAnsweredAndUnparsableFramesIgnored) {
  start();
  peer_->send_raw_frame({0xff, 0xff, 0xff});
  vqz::Message probe;
  probe.mut_test_delay().time = 42;
  peer_->send(probe);
  auto answer = peer_->next();
  ASSERT_TRUE(answer && answer->has_test_delay());
  EXPECT_EQ(answer->test_delay().time, 42);
  EXPECT_EQ(test_delays_.load(), 1);
  stop_.reset();
  EXPECT_EQ(ending(), "window closed");
}

TEST_F(TunnelTest, SilenceEndsTheTunnelAfterEighteenSeconds) {
  start();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(ending(40s), "timeout or reset by the peer");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 17s);
}

vqz::Message probe(std::int64_t time) {
  vqz::Message m;
  m.mut_test_delay().time = time;
  return m;
}

TEST_F(TunnelTest, MessagesWithinTheReadTimeOutKeepTheTunnelAndSilenceEndsIt) {
  // Many times the probes' gap, so that a test thread held back on a loaded machine does not
  // leave one gap silent for the whole time-out; the probes go on for twice as long as it.
  constexpr auto kTimeout = 1s;
  constexpr int kProbes = 40;
  start(1, kTimeout);
  // The read after the last probe begins once that probe is sent.
  auto silent_from = std::chrono::steady_clock::now();
  for (int i = 0; i < kProbes; ++i) {
    std::this_thread::sleep_for(50ms);
    peer_->send(probe(i));
    silent_from = std::chrono::steady_clock::now();
    auto answer = peer_->next();
    ASSERT_TRUE(answer && answer->has_test_delay()) << "probe " << i;
    EXPECT_EQ(answer->test_delay().time, i);
  }
  ASSERT_NE(ended_.wait_for(0s), std::future_status::ready) << "ended while the peer spoke";
  EXPECT_EQ(ending(), "timeout or reset by the peer");
  EXPECT_GE(std::chrono::steady_clock::now() - silent_from, kTimeout);
}

// Messages that arrive around the moment the read's time-out passes: each is answered, or the
// tunnel has ended by then with the time-out; none is lost while the tunnel goes on.
TEST_F(TunnelTest, AMessageArrivingAsTheReadTimeOutPassesIsNeverLost) {
  constexpr auto kLimit = 20ms;
  start(1, kLimit);
  std::uint32_t seed = 12345;
  int sent = 0;
  for (; sent < 200 && ended_.wait_for(0s) != std::future_status::ready; ++sent) {
    peer_->send(probe(sent));
    seed = seed * 1664525u + 1013904223u;
    std::this_thread::sleep_for(kLimit - 3ms + std::chrono::microseconds(seed % 6000));
  }
  EXPECT_EQ(ending(), "timeout or reset by the peer");
  // The answers are the probes in the order sent, without a gap: a probe lost to the cut while
  // the tunnel went on would leave one.
  std::int64_t expected = 0;
  while (auto answer = peer_->next(300ms)) {
    ASSERT_TRUE(answer->has_test_delay());
    EXPECT_EQ(answer->test_delay().time, expected);
    ++expected;
  }
  EXPECT_LE(expected, sent);
  EXPECT_EQ(test_delays_.load(), expected);
}

// A silent peer's transport. Its reads either stay pending through a cut, until the stream is
// closed (as a transport that keeps a read under way for the next receive does), or end on the
// cut by throwing, as a read that waits on a doorbell does.
class SilentTransport final : public vqz_common::transport::Transport {
 public:
  SilentTransport(const asio::any_io_executor& ex, bool throws_on_cut)
      : closed_(ex), throws_on_cut_(throws_on_cut) {
    closed_.expires_at(asio::steady_timer::time_point::max());
  }
  vqz_common::transport::TransportKind kind() const override {
    return vqz_common::transport::TransportKind::kWebSocket;
  }
  asio::awaitable<base::Result<void>> send_raw(std::span<const std::uint8_t>) override {
    co_return base::Result<void>{};
  }
  asio::awaitable<base::Result<void>> send_bytes(std::span<const std::uint8_t>) override {
    co_return base::Result<void>{};
  }
  asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> next() override {
    if (throws_on_cut_) {
      // The caller's cut reaches this wait, which throws operation_aborted.
      co_await closed_.async_wait(asio::use_awaitable);
    } else {
      // An empty slot: the caller's cut does not reach this wait.
      (void)co_await closed_.async_wait(asio::bind_cancellation_slot(
          asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
    }
    co_return std::optional<base::proto::Bytes>{};
  }
  void close() override { closed_.cancel(); }

 private:
  asio::steady_timer closed_;
  bool throws_on_cut_;
};

class TunnelSilence : public ::testing::TestWithParam<bool> {};

TEST_P(TunnelSilence, ASilentTransportEndsAtTheTimeOutWhateverItsReadDoesOnTheCut) {
  asio::thread_pool pool(2);
  auto strand = asio::make_strand(pool);
  auto [tunnel, paths] = make_mux_tunnel(strand);
  TunnelHooks hooks;
  hooks.read_timeout = 200ms;
  WatchSender stop;
  const auto began = std::chrono::steady_clock::now();
  auto ended = asio::co_spawn(
      strand,
      port_forward_mux_tunnel(FramedStream(std::make_unique<SilentTransport>(strand, GetParam())),
                              std::move(hooks), tunnel, std::move(paths), stop.subscribe(strand)),
      asio::use_future);
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(ended.get(), "timeout or reset by the peer");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
  pool.join();
}

INSTANTIATE_TEST_SUITE_P(ReadOnTheCut, TunnelSilence, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Throws" : "StaysPending"; });

// The frame rules of this side, applied to a table without a running task.
class FrameRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [tunnel, paths] = make_mux_tunnel(pool_.get_executor());
    tunnel_ = tunnel;
    paths_.emplace(std::move(paths));
  }
  void TearDown() override {
    paths_.reset();
    if (tunnel_) tunnel_->end();
    tunnel_.reset();
    pool_.join();
  }
  void apply(const vqz::Message& m) {
    tunnel_->handle_frame(
        m.port_forward_channel(), [this](const std::string& t) { shown_.push_back(t); }, now_);
  }
  asio::thread_pool pool_{2};
  std::shared_ptr<MuxTunnel> tunnel_;
  std::optional<TunnelPaths> paths_;
  std::vector<std::string> shown_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(5)};
};

TEST_F(FrameRulesTest, IdsWrapThroughTheNegativeNumbers) {
  // A tunnel whose counter is about to wrap.
  auto [tunnel, paths] = make_mux_tunnel(pool_.get_executor(), std::numeric_limits<int>::max());
  tunnel_ = tunnel;
  paths_.emplace(std::move(paths));
  std::vector<tcp::socket> keep;
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto [client, accepted] = tcp_pair(pool_);
    ASSERT_TRUE(mux_open_channel(tunnel_, "h", 1, std::move(accepted), {}));
    keep.push_back(std::move(client));
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (ids.size() < 3 && std::chrono::steady_clock::now() < until) {
    if (!paths_->data->try_receive([&](boost::system::error_code ec, mux::OutgoingFrame f) {
          if (!ec) ids.push_back(f.message.port_forward_channel().open().channel_id);
        }))
      std::this_thread::sleep_for(5ms);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int32_t>{std::numeric_limits<int>::min(),
                                            std::numeric_limits<int>::min() + 1,
                                            std::numeric_limits<int>::max()}));
}

TEST_F(FrameRulesTest, OpenedCreditOverrunAndUnknownIds) {
  auto [client, accepted] = tcp_pair(pool_);
  ASSERT_TRUE(mux_open_channel(tunnel_, "h", 1, std::move(accepted), {}));
  ASSERT_EQ(tunnel_->channel_count(), 1u);
  // Frames for ids not in the table and frames the wrong way change nothing.
  apply(build_channel_data(99, std::vector<std::uint8_t>(10, 1)));
  apply(build_channel_close(99));
  apply(build_channel_window_update(99, 5));
  apply(build_channel_open(1, "x", 1, 0));
  vqz::Message empty;
  empty.mut_port_forward_channel();
  apply(empty);
  EXPECT_EQ(tunnel_->channel_count(), 1u);
  // This side grants 262,144 bytes: one frame beyond that overruns at once.
  apply(build_channel_data(1, std::vector<std::uint8_t>(MAX_WINDOW + 1, 7)));
  EXPECT_EQ(tunnel_->channel_count(), 0u) << "the overrun takes the channel out";
  EXPECT_TRUE(shown_.empty());
}

TEST_F(FrameRulesTest, RefusalRemovesTheChannelAndItsNoticeIsDeduplicated) {
  std::vector<tcp::socket> keep;
  for (int i = 0; i < 3; ++i) {
    auto [client, accepted] = tcp_pair(pool_);
    ASSERT_TRUE(mux_open_channel(tunnel_, "h", 1, std::move(accepted), {}));
    keep.push_back(std::move(client));
  }
  apply(build_channel_opened(1, false, "nope", 0));
  apply(build_channel_opened(2, false, "nope", 0));
  apply(build_channel_opened(3, false, "", 0));
  EXPECT_EQ(tunnel_->channel_count(), 0u);
  EXPECT_EQ(shown_, std::vector<std::string>{"nope"});
  // A refusal for a channel already gone still tells the user when its text is new.
  apply(build_channel_opened(7, false, "other", 0));
  EXPECT_EQ(shown_, (std::vector<std::string>{"nope", "other"}));
  now_ += 10s;
  apply(build_channel_opened(8, false, "nope", 0));
  EXPECT_EQ(shown_, (std::vector<std::string>{"nope", "other", "nope"}));
}

// Refusals for channels never asked for, each with a text of its own: the user sees a handful of
// them, not one message box per frame, and the texts kept to suppress repeats stay few.
TEST_F(FrameRulesTest, AFloodOfDistinctRefusalsShowsAFewNotices) {
  const std::string padding(1'000, 'p');
  for (int i = 0; i < 5'000; ++i)
    apply(build_channel_opened(1'000 + i, false, std::to_string(i) + padding, 0));
  EXPECT_FALSE(shown_.empty());
  EXPECT_LE(shown_.size(), 16u);
  // Ten seconds on, a refusal is shown again.
  shown_.clear();
  now_ += 10s;
  apply(build_channel_opened(9, false, "later", 0));
  EXPECT_EQ(shown_, std::vector<std::string>{"later"});
}

}  // namespace
}  // namespace libquorvane::port_forward_mux::tunnel
