// Both ends of a multiplexed forward in one process: the opener's channels behind a tunnel sink,
// the acceptor's behind a connection sink, each side's frames applied to the other's table as
// the two frame handlers do. Programs write on the opener's side; an echo on the acceptor's side
// sends every byte back.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "src/port_forward_mux/channel_session.h"
#include "src/port_forward_mux/channel_sink.h"
#include "src/port_forward_mux/channel_table_test_support.h"
#include "src/port_forward_mux/flow_control.h"
#include "src/port_forward_mux/frames.h"
#include "src/port_forward_mux/sync.h"

namespace libquorvane::port_forward_mux {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// One side's channel table and the frame rules applied to what the other side sends.
using Side = testing::ChannelTable;

// The offset / 251 term breaks the 256-byte period of the rest: on channel 0, offset 0 gives 0 and
// offset 256 gives 1, so a block shifted by 256 bytes does not pass as the right one.
std::uint8_t pattern(std::size_t channel, std::size_t offset) {
  return static_cast<std::uint8_t>((offset * 131 + channel * 7 + offset / 251) & 0xFF);
}

// Owns its socket, so the connection stays open until the coroutine ends. It holds at most one
// buffer: nothing more is read until the last block is written back, so a stalled reader on the
// far end also stops the reading here.
asio::awaitable<void> echo(tcp::socket socket) {
  std::vector<char> buffer(65'536);
  for (;;) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n),
                                               asio::as_tuple(asio::use_awaitable));
    (void)w;
    if (wec) break;
  }
  boost::system::error_code ignored;
  // Passes the end of the stream back after everything echoed. The error is ignored since the peer
  // may already have gone.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Joins two channel tables without a real tunnel. The opener's frames go through the tunnel paths
// and are applied to acceptor_ by two pump coroutines; the acceptor's frames are applied to
// opener_ inside the connection sink's callback, on whichever thread calls it. open() adds a
// channel to both tables, and finish() takes everything down in a fixed order.
class LoopbackChannels {
 public:
  explicit LoopbackChannels(int threads) : pool_(threads) {
    auto [sink, paths] = make_tunnel_sink(pool_.get_executor());
    opener_sink_ = std::move(sink);
    // Has to be filled before the pumps are spawned, as both read paths_ as soon as they run on
    // the pool.
    paths_.emplace(std::move(paths));
    acceptor_sink_ = make_connection_sink([this](QueuedMessage item) {
      opener_.deliver(item.message->port_forward_channel());
      return true;
    });
    data_pump_ = asio::co_spawn(pool_, pump_data(), asio::use_future);
    control_pump_ = asio::co_spawn(pool_, pump_control(), asio::use_future);
  }

  // Covers a test that an ASSERT left early; after an explicit finish() this does nothing.
  ~LoopbackChannels() { finish(); }

  // Opens a channel on both sides; the returned socket is the local program's end.
  tcp::socket open(std::int32_t id) {
    // Port 0 lets the system choose a free port. One listener serves both socket pairs: each
    // connect is followed by its own accept, so the two cannot be mixed up.
    tcp::acceptor acceptor(pool_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket app(app_io_);
    app.connect(acceptor.local_endpoint());
    tcp::socket opener_local = acceptor.accept();
    tcp::socket far(pool_);
    far.connect(acceptor.local_endpoint());
    tcp::socket acceptor_local = acceptor.accept();
    asio::co_spawn(pool_, echo(std::move(far)), asio::detached);

    // No open or opened frame passes here, so the windows start as agreed, and what one side may
    // send has to match what the other expects to receive. Both table entries exist before the
    // program gets its socket, so no program byte can reach a side that does not know the id yet.
    start(opener_, id, std::move(opener_local), MAX_WINDOW, MAX_WINDOW, opener_sink_,
          opener_shutdown_);
    start(acceptor_, id, std::move(acceptor_local), acceptor_send_window(MAX_WINDOW),
          INITIAL_WINDOW + (MAX_WINDOW - INITIAL_WINDOW), acceptor_sink_, acceptor_shutdown_);
    return app;
  }

  // Waits for every channel session to end (false after `within`).
  bool sessions_ended(std::chrono::seconds within) {
    // One deadline for all sessions together, not `within` for each.
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::vector<std::future<void>> sessions;
    {
      std::lock_guard lock(mutex_);
      // Taken out under the lock and waited for without it. A later call therefore covers only the
      // sessions started since this one.
      sessions = std::move(sessions_);
      sessions_.clear();
    }
    for (auto& s : sessions)
      if (s.wait_until(deadline) != std::future_status::ready) return false;
    return true;
  }

  int overruns() const { return opener_.overruns() + acceptor_.overruns(); }

  // The order matters: the sessions have to end before the sinks go, and both pumps before paths_
  // does, since pump_control keeps a reference into it. Only then can the pool be joined without
  // waiting for a pump.
  void finish() {
    if (finished_) return;
    finished_ = true;
    opener_shutdown_.reset();
    acceptor_shutdown_.reset();
    opener_.clear();
    acceptor_.clear();
    EXPECT_TRUE(sessions_ended(60s));
    // The control path ends with its last sender, the data path when it is closed.
    opener_sink_.reset();
    acceptor_sink_.reset();
    EXPECT_EQ(control_pump_.wait_for(30s), std::future_status::ready);
    paths_->close();
    EXPECT_EQ(data_pump_.wait_for(30s), std::future_status::ready);
    paths_.reset();
    pool_.join();
  }

 private:
  // `shutdown` must still hold its sender, so no channel may be opened after finish().
  void start(Side& side, std::int32_t id, tcp::socket local, std::uint32_t send,
             std::uint32_t receive, std::shared_ptr<ChannelSink> sink,
             std::optional<WatchSender>& shutdown) {
    auto [sender, receiver] = make_queue<ChannelCommand>(pool_.get_executor());
    auto send_window = std::make_shared<SendWindow>(pool_.get_executor(), send);
    auto receive_window = std::make_shared<ReceiveWindow>(receive);
    // Added before the session is spawned, so the session never runs without its table entry. The
    // entry copies the sender and the local one goes on return, so the queue does not stay open on
    // account of this function.
    side.add(id, Side::Entry{sender, send_window, receive_window});
    auto done = asio::co_spawn(
        pool_,
        mux_session_task({}, {}, std::move(local), send_window, receive_window, std::move(receiver),
                         std::move(sink), shutdown->subscribe(pool_.get_executor()), id),
        asio::use_future);
    std::lock_guard lock(mutex_);
    sessions_.push_back(std::move(done));
  }

  // Ends with the error that closing the data path gives to the waiting receive.
  asio::awaitable<void> pump_data() {
    auto data = paths_->data;
    for (;;) {
      auto [ec, frame] = co_await data->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      acceptor_.deliver(frame.message.port_forward_channel());
    }
  }

  // Ends when next() yields none, which takes every control sender gone and every queued message
  // delivered.
  asio::awaitable<void> pump_control() {
    auto& control = paths_->control;
    while (auto message = co_await control.next())
      acceptor_.deliver(message->port_forward_channel());
  }

  // Never run: the programs' sockets use blocking calls only. Sockets returned by open() belong to
  // it and must be destroyed before this object.
  asio::io_context app_io_;
  asio::thread_pool pool_;
  Side opener_;
  Side acceptor_;
  std::shared_ptr<ChannelSink> opener_sink_;
  std::shared_ptr<ChannelSink> acceptor_sink_;
  std::optional<TunnelPaths> paths_;
  // Optional so that finish() can drop the sender while the object lives on.
  std::optional<WatchSender> opener_shutdown_{std::in_place};
  std::optional<WatchSender> acceptor_shutdown_{std::in_place};
  std::mutex mutex_;
  std::vector<std::future<void>> sessions_;
  std::future<void> data_pump_;
  std::future<void> control_pump_;
  bool finished_ = false;
};

// Writes `size` bytes of the channel's pattern and reads them back; the first difference or
// shortfall, none when every byte came back once and in order.
std::optional<std::string> round_trip(tcp::socket& app, std::size_t channel, std::size_t size,
                                      std::function<void()> before_reading = {}) {
  // Writing needs its own thread: the echo comes back while later blocks are still going out, and
  // with nobody reading, a large transfer would fill the windows and socket buffers and block. A
  // size of 100,000 goes out as 65,536 and then 34,464 bytes.
  std::thread writer([&] {
    std::vector<std::uint8_t> block(65'536);
    for (std::size_t off = 0; off < size;) {
      const std::size_t n = std::min(block.size(), size - off);
      for (std::size_t k = 0; k < n; ++k) block[k] = pattern(channel, off + k);
      boost::system::error_code ec;
      asio::write(app, asio::buffer(block.data(), n), ec);
      // A failed write is not reported here; the reader sees it as a shortfall.
      if (ec) return;
      off += n;
    }
  });
  // Runs with the writer already started, so a wait in here lets the channel fill up unread.
  if (before_reading) before_reading();
  std::optional<std::string> fault;
  std::vector<std::uint8_t> got(65'536);
  for (std::size_t off = 0; off < size && !fault;) {
    boost::system::error_code ec;
    const std::size_t n =
        app.read_some(asio::buffer(got.data(), std::min(got.size(), size - off)), ec);
    if (ec) {
      fault = "channel " + std::to_string(channel) + " ended at " + std::to_string(off) + " of " +
              std::to_string(size) + ": " + ec.message();
      break;
    }
    for (std::size_t k = 0; k < n; ++k)
      if (got[k] != pattern(channel, off + k)) {
        fault = "channel " + std::to_string(channel) + " differs at " + std::to_string(off + k);
        break;
      }
    off += n;
  }
  // The writer uses `app` too, so it has to end before the socket is closed.
  writer.join();
  boost::system::error_code ignored;
  app.shutdown(tcp::socket::shutdown_both, ignored);
  app.close(ignored);
  return fault;
}

// Channel 21, for example, gets 2^(23 * 21 / 63), rounded to 203 bytes; channels 0 and 1 both get
// a single byte.
std::size_t channel_size(int i) {
  // 1 byte to 8 MiB, evenly on a log scale.
  return static_cast<std::size_t>(std::llround(std::pow(2.0, 23.0 * i / 63.0)));
}

TEST(LoopbackChannels, SixtyFourChannelsCarryEveryByteOnceInOrderAndASlowReaderSlowsNone) {
  LoopbackChannels mux(4);
  constexpr int kChannels = 64;
  constexpr int kSlow = kChannels - 1;  // the 8 MiB one
  std::vector<tcp::socket> apps;
  for (int i = 0; i < kChannels; ++i) apps.push_back(mux.open(i + 1));
  ASSERT_EQ(channel_size(0), 1u);
  ASSERT_EQ(channel_size(kSlow), 8u << 20);

  std::promise<void> fast_done;
  auto fast_done_future = fast_done.get_future().share();
  std::atomic<bool> slow_started_reading{false};
  std::vector<std::future<std::optional<std::string>>> results;
  for (int i = 0; i < kChannels; ++i) {
    std::function<void()> before;
    if (i == kSlow)
      before = [&] {
        // Reads nothing until every other channel is through.
        fast_done_future.wait();
        slow_started_reading = true;
      };
    // `before` and `i` are copied because they end with this loop pass, while the thread runs on.
    results.push_back(std::async(std::launch::async, [&, i, before] {
      return round_trip(apps[i], static_cast<std::size_t>(i), channel_size(i), before);
    }));
  }
  for (int i = 0; i < kChannels; ++i) {
    if (i == kSlow) continue;
    ASSERT_EQ(results[i].wait_for(180s), std::future_status::ready) << "channel " << i;
    EXPECT_EQ(results[i].get(), std::nullopt);
  }
  EXPECT_FALSE(slow_started_reading);
  // Set only after the 63 other results are in, so the slow channel stayed unread for the whole of
  // their transfers.
  fast_done.set_value();
  ASSERT_EQ(results[kSlow].wait_for(180s), std::future_status::ready);
  EXPECT_EQ(results[kSlow].get(), std::nullopt);
  // Checked before finish() runs, so the sessions have to end because their sockets closed, not
  // because of the shutdown signal.
  EXPECT_TRUE(mux.sessions_ended(60s));
  EXPECT_EQ(mux.overruns(), 0);
}

TEST(LoopbackChannels, ThousandsOfShortChannelsOnSeveralThreadsAllEnd) {
  // Short channels opened and ended in bursts on four threads: a lost wake-up anywhere in the
  // windows, queues or stop signals leaves a session waiting for ever.
  LoopbackChannels mux(4);
  // A fixed seed keeps the sizes the same from run to run.
  std::mt19937 random(20270101);
  // Ids are not reused: 250 bursts of 8 channels take 1 to 2,000.
  std::int32_t next_id = 1;
  for (int burst = 0; burst < 250; ++burst) {
    std::vector<std::future<std::optional<std::string>>> results;
    std::vector<tcp::socket> apps;
    std::vector<std::size_t> sizes;
    for (int c = 0; c < 8; ++c) {
      apps.push_back(mux.open(next_id++));
      sizes.push_back(std::uniform_int_distribution<std::size_t>(1, 300'000)(random));
    }
    for (int c = 0; c < 8; ++c)
      results.push_back(std::async(std::launch::async, [&, c] {
        return round_trip(apps[c], static_cast<std::size_t>(c), sizes[c]);
      }));
    for (auto& r : results) {
      ASSERT_EQ(r.wait_for(60s), std::future_status::ready) << "burst " << burst;
      EXPECT_EQ(r.get(), std::nullopt) << "burst " << burst;
    }
    // Waiting after each burst names the one that got stuck and keeps sessions from piling up
    // across bursts.
    ASSERT_TRUE(mux.sessions_ended(60s)) << "burst " << burst;
  }
  EXPECT_EQ(mux.overruns(), 0);
}

}  // namespace
}  // namespace libquorvane::port_forward_mux
