#include "src/port_forward_mux/channel_session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/transport/any_stream_test_support.h"
#include "src/port_forward_mux/frames.h"
#include "tests/support/wait_until.h"

namespace libquorvane::port_forward_mux {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

TEST(CloseDue, OnlyALocalEndOrAViolationThePeerDoesNotKnowOfSendsClose) {
  using E = ChannelEnd;
  const E all[] = {E::LocalEof, E::PeerClosed, E::Violation, E::Cancelled, E::TunnelGone};
  // Rows: the task that ended first; columns: the other, in the order of `all`.
  const bool expected[5][5] = {
      /* LocalEof   */ {true, false, true, true, false},
      /* PeerClosed */ {false, false, false, false, false},
      /* Violation  */ {true, false, true, true, false},
      /* Cancelled  */ {true, false, true, false, false},
      /* TunnelGone */ {false, false, false, false, false},
  };
  for (int f = 0; f < 5; ++f)
    for (int s = 0; s < 5; ++s)
      EXPECT_EQ(close_due(all[f], all[s]), expected[f][s])
          << channel_end_name(all[f]) << " / " << channel_end_name(all[s]);
}

// The frame handler of either side: an empty data frame neither costs window nor takes a place in
// the writer's queue, however many arrive, and the channel goes on taking data after them.
TEST(AcceptChannelData, EmptyFramesQueueNothingAndTheChannelGoesOn) {
  asio::thread_pool pool(1);
  auto [commands, receiver] = make_queue<ChannelCommand>(pool.get_executor());
  ReceiveWindow window(INITIAL_WINDOW);
  const vqz::PortForwardData empty = build_channel_data(3, {}).port_forward_channel().data();
  for (int i = 0; i < 1'000'000; ++i) {
    ASSERT_TRUE(accept_channel_data(empty, window, commands, "test")) << i;
  }
  std::optional<ChannelCommand> command;
  EXPECT_EQ(receiver.try_pop(command), CommandReceiver::Poll::kEmpty);
  EXPECT_EQ(window.window(), INITIAL_WINDOW);

  const std::uint8_t byte = 'b';
  const vqz::PortForwardData one = build_channel_data(3, {&byte, 1}).port_forward_channel().data();
  ASSERT_TRUE(accept_channel_data(one, window, commands, "test"));
  ASSERT_EQ(receiver.try_pop(command), CommandReceiver::Poll::kItem);
  ASSERT_TRUE(std::holds_alternative<ChannelData>(*command));
  EXPECT_EQ(std::get<ChannelData>(*command).bytes.view(), "b");
  EXPECT_EQ(window.window(), INITIAL_WINDOW - MIN_FRAME_CHARGE);
  pool.join();
}

// One channel session over a loopback connection: `app` is the local program's end, the session
// owns the other; frames the session sends are read from the tunnel's paths.
class ChannelSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = vqz_common::transport::testing::tcp_pair(pool_);
    app_ = std::move(pair.client);
    session_side_ = std::move(pair.server);
    auto [sender, receiver] = make_queue<ChannelCommand>(pool_.get_executor());
    commands_.emplace(std::move(sender));
    command_receiver_.emplace(std::move(receiver));
    auto [sink, paths] = make_tunnel_sink(pool_.get_executor());
    sink_ = std::move(sink);
    paths_.emplace(std::move(paths));
    send_window_ = std::make_shared<SendWindow>(pool_.get_executor(), INITIAL_WINDOW);
    receive_window_ = std::make_shared<ReceiveWindow>(MAX_WINDOW);
  }

  void TearDown() override {
    shutdown_.reset();
    commands_.reset();
    paths_.reset();
    if (done_.valid()) done_.wait_for(10s);
    pool_.join();
  }

  void start(std::vector<std::uint8_t> initial = {}, std::vector<base::proto::Bytes> pending = {}) {
    done_ = asio::co_spawn(
        pool_,
        mux_session_task(std::move(initial), std::move(pending), std::move(session_side_),
                         send_window_, receive_window_, std::move(*command_receiver_), sink_,
                         shutdown_->subscribe(pool_.get_executor()), 7),
        asio::use_future);
  }

  bool ended(std::chrono::milliseconds within = 10s) {
    return done_.wait_for(within) == std::future_status::ready;
  }

  // The next frame on the data path, none within the time.
  std::optional<vqz::PortForwardChannel> next_frame(std::chrono::milliseconds within = 5s) {
    auto received = asio::co_spawn(
        pool_,
        [this]() -> asio::awaitable<std::optional<vqz::Message>> {
          auto [ec, frame] =
              co_await paths_->data->async_receive(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return std::nullopt;
          // A frame read straight into its encoding is byte for byte the message's encoding.
          if (!frame.encoded.empty()) {
            auto encoded = base::proto::message_write_to_bytes(frame.message);
            EXPECT_TRUE(encoded && std::ranges::equal(encoded->span(), frame.encoded.span()));
          }
          co_return frame.message;
        },
        asio::use_future);
    if (received.wait_for(within) != std::future_status::ready) {
      paths_->data->cancel();
      received.wait();
      return std::nullopt;
    }
    auto message = received.get();
    if (!message) return std::nullopt;
    return message->port_forward_channel();
  }

  std::vector<vqz::PortForwardChannel> control_frames() {
    std::vector<vqz::PortForwardChannel> frames;
    std::optional<vqz::Message> message;
    while (paths_->control.try_pop(message) == QueueReceiver<vqz::Message>::Poll::kItem)
      frames.push_back(message->port_forward_channel());
    return frames;
  }

  std::string read_app_to_end() {
    std::string got;
    boost::system::error_code ec;
    asio::read(app_, asio::dynamic_buffer(got), ec);
    return got;
  }

  asio::thread_pool pool_{4};
  tcp::socket app_{pool_};
  tcp::socket session_side_{pool_};
  std::optional<CommandSender> commands_;
  std::optional<CommandReceiver> command_receiver_;
  std::shared_ptr<ChannelSink> sink_;
  std::optional<TunnelPaths> paths_;
  std::shared_ptr<SendWindow> send_window_;
  std::shared_ptr<ReceiveWindow> receive_window_;
  std::optional<WatchSender> shutdown_{std::in_place};
  std::future<void> done_;
};

TEST_F(ChannelSessionTest, ALocalConnectionClosedAtOnceSendsOnlyOneClose) {
  start();
  app_.close();
  auto frame = next_frame();
  ASSERT_TRUE(frame);
  ASSERT_TRUE(frame->has_close());
  EXPECT_EQ(frame->close().channel_id, 7);
  ASSERT_TRUE(ended());
  EXPECT_FALSE(next_frame(100ms));
  EXPECT_EQ(send_window_->window(), INITIAL_WINDOW);  // unspent credit went back
}

TEST_F(ChannelSessionTest, TenBytesThenEndGiveOneDataCostingSixtyFourAndOneClose) {
  start();
  asio::write(app_, asio::buffer(std::string("0123456789")));
  app_.shutdown(tcp::socket::shutdown_send);
  auto data = next_frame();
  ASSERT_TRUE(data && data->has_data());
  EXPECT_EQ(data->data().data.view(), std::string_view("0123456789"));
  auto close = next_frame();
  ASSERT_TRUE(close && close->has_close());
  ASSERT_TRUE(ended());
  EXPECT_EQ(send_window_->window(), INITIAL_WINDOW - 64);
}

TEST_F(ChannelSessionTest, InitialBytesGoOutFirstAndPendingChunksAreWrittenFirst) {
  start({'h', 'i'}, {base::proto::Bytes(std::string_view("early "))});
  commands_->send(ChannelData{base::proto::Bytes(std::string_view("late"))});
  commands_->send(ChannelClose{});
  auto data = next_frame();
  ASSERT_TRUE(data && data->has_data());
  EXPECT_EQ(data->data().data.view(), std::string_view("hi"));
  EXPECT_EQ(read_app_to_end(), "early late");
  ASSERT_TRUE(ended());
  EXPECT_FALSE(next_frame(100ms));  // the peer closed: no close back
}

TEST_F(ChannelSessionTest, PeerCloseDeliversQueuedDataThenClosesWithoutACloseBack) {
  start();
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    std::string chunk(10'000, static_cast<char>('a' + i));
    expected += chunk;
    commands_->send(ChannelData{base::proto::Bytes(std::string_view(chunk))});
  }
  commands_->send(ChannelClose{});
  // The local side keeps sending while the peer closes.
  std::thread talker([this] {
    boost::system::error_code ec;
    std::string noise(1'000, 'x');
    for (int i = 0; i < 50 && !ec; ++i) asio::write(app_, asio::buffer(noise), ec);
  });
  EXPECT_EQ(read_app_to_end(), expected);
  talker.join();
  ASSERT_TRUE(ended());
  for (;;) {
    auto frame = next_frame(200ms);
    if (!frame) break;
    EXPECT_FALSE(frame->has_close());
  }
  // 200,000 bytes written: one batch of credit returned, as soon as 131,072 were reached.
  auto updates = control_frames();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].window_update().add, 140'000u);
  EXPECT_EQ(updates[0].window_update().channel_id, 7);
}

TEST_F(ChannelSessionTest, AnOverrunEndsTheChannelWithAClose) {
  start();
  commands_->send(ChannelOverrun{});
  auto frame = next_frame();
  ASSERT_TRUE(frame && frame->has_close());
  ASSERT_TRUE(ended());
  EXPECT_EQ(read_app_to_end(), "");
}

// Chunks for a writer that waits on an empty queue are written by the sender itself while the
// socket takes them, and what it does not take goes back to the writer: with a program that reads
// slowly (a full socket) and chunks that come one by one or in bursts, every byte arrives once and
// in order, and the credit returned is exactly what was charged.
TEST_F(ChannelSessionTest, ChunksArriveWholeAndInOrderAndTheirCreditIsExactWhateverWritesThem) {
  start();
  std::string expected;
  std::uint64_t charged = 0;
  std::thread peer([&] {
    std::mt19937 random(41);
    for (int i = 0; i < 400; ++i) {
      const std::size_t sizes[] = {1, 63, 100, 4'096, 65'536};
      const std::size_t n = sizes[random() % 5];
      std::string chunk(n, '\0');
      for (auto& c : chunk) c = static_cast<char>('a' + random() % 26);
      expected += chunk;
      charged += charge(n);
      commands_->send(ChannelData{base::proto::Bytes(std::string_view(chunk))});
      if (random() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
    }
    commands_->send(ChannelClose{});
  });
  std::string got;
  std::vector<char> buffer(9'000);
  boost::system::error_code ec;
  std::mt19937 pace(7);
  while (!ec) {
    const std::size_t n = app_.read_some(asio::buffer(buffer), ec);
    got.append(buffer.data(), n);
    if (pace() % 8 == 0) std::this_thread::sleep_for(1ms);
  }
  peer.join();
  ASSERT_TRUE(ended());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  std::uint64_t returned = 0;
  for (const auto& frame : control_frames()) {
    ASSERT_TRUE(frame.has_window_update());
    EXPECT_GE(frame.window_update().add, WINDOW_CREDIT_BATCH);
    returned += frame.window_update().add;
  }
  EXPECT_EQ(returned + receive_window_->unreturned(), charged);
}

TEST_F(ChannelSessionTest, ALocalWriteFailureSendsClose) {
  start();
  // The local program goes away abruptly: writes to it fail.
  app_.set_option(asio::socket_base::linger(true, 0));
  app_.close();
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 4; ++i)
    commands_->send(ChannelData{base::proto::Bytes(std::string_view(std::string(65'536, 'z')))});
  std::optional<vqz::PortForwardChannel> frame;
  do frame = next_frame();
  while (frame && !frame->has_close());
  ASSERT_TRUE(frame);
  ASSERT_TRUE(ended());
  EXPECT_FALSE(next_frame(100ms));
}

TEST_F(ChannelSessionTest, ATunnelShutdownSendsNoClose) {
  start();
  asio::write(app_, asio::buffer(std::string("x")));
  auto data = next_frame();
  ASSERT_TRUE(data && data->has_data());
  shutdown_->change();
  ASSERT_TRUE(ended());
  EXPECT_FALSE(next_frame(100ms));
  EXPECT_EQ(read_app_to_end(), "");  // the local connection is closed
}

TEST_F(ChannelSessionTest, LosingTheShutdownSenderCountsAsAShutdown) {
  start();
  shutdown_.reset();
  ASSERT_TRUE(ended());
  EXPECT_FALSE(next_frame(100ms));
}

TEST_F(ChannelSessionTest, AClosedCommandQueueEndsWithoutClose) {
  start();
  commands_.reset();  // the table entry went away
  ASSERT_TRUE(ended());
  EXPECT_FALSE(next_frame(100ms));
}

TEST_F(ChannelSessionTest, AGoneTunnelEndsTheReader) {
  start();
  paths_->close();
  asio::write(app_, asio::buffer(std::string("lost")));
  ASSERT_TRUE(ended());
}

TEST_F(ChannelSessionTest, WithTheDataPathFullCreditStillReturns) {
  // Fill the data path so the reader waits in its send.
  for (std::size_t i = 0; i < TUNNEL_DATA_QUEUE_CAPACITY; ++i)
    ASSERT_TRUE(paths_->data->try_send(boost::system::error_code{}, build_channel_close(99)));
  send_window_->add(MAX_WINDOW);
  start();
  std::thread talker([this] {
    boost::system::error_code ec;
    std::string block(65'536, 'r');
    asio::write(app_, asio::buffer(block), ec);
  });
  for (int i = 0; i < 2; ++i)
    commands_->send(ChannelData{base::proto::Bytes(std::string_view(std::string(65'536, 'w')))});
  std::string got(131'072, '\0');
  asio::read(app_, asio::buffer(got));
  talker.join();
  // The credit goes out once the session's write has ended, which may be after the read here.
  std::vector<vqz::PortForwardChannel> updates;
  test_support::wait_until([&] { return !(updates = control_frames()).empty(); }, 30s);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].window_update().add, 131'072u);
  EXPECT_FALSE(ended(50ms));  // the reader is still waiting for room
  shutdown_->change();
  paths_->close();
  ASSERT_TRUE(ended());
}

// A channel stopped by a tunnel shutdown at an arbitrary moment, through small socket buffers,
// while its writer has 256 KiB to write: its local program either only writes (the channel's
// writer waits part-way through a chunk for room that never comes) or trickles bytes both ways
// (the writer may be between two writes of one chunk, the reader reading, sending or about to
// read). Every session ends, and none sends a `close`.
// The writer idles with its direct taker when its stop changes; a chunk handed over before the
// writer's wake-up runs is dropped, as its queue would be, not written to the program.
TEST(ChannelSessionStop, AChunkHandedOverAfterTheStopIsNotWritten) {
  asio::io_context io;
  auto pair = vqz_common::transport::testing::tcp_pair(io);
  auto local = std::make_shared<tcp::socket>(std::move(pair.server));
  auto [commands, receiver] = make_queue<ChannelCommand>(io.get_executor());
  auto [sink, paths] = make_tunnel_sink(io.get_executor());
  std::optional<WatchSender> stop(std::in_place);
  auto done = asio::co_spawn(
      io,
      mux_writer_task({}, local, std::move(receiver), std::make_shared<ReceiveWindow>(MAX_WINDOW),
                      sink, stop->subscribe(io.get_executor()), 7),
      asio::use_future);
  io.poll();
  ASSERT_TRUE(commands.send(ChannelData{base::proto::Bytes(std::string_view("before"))}));
  io.poll();  // written here or by the writer; either way it idles again with its taker
  stop->change();
  commands.send(ChannelData{base::proto::Bytes(std::string_view("after"))});
  io.run_for(10s);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(done.get(), ChannelEnd::Cancelled);
  std::string got;
  boost::system::error_code ec;
  asio::read(pair.client, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(got, "before");
}

TEST(ChannelSessionStop, ATunnelShutdownAtAnyMomentEndsTheChannelWithoutClose) {
  asio::thread_pool pool(4);
  constexpr int kDrivers = 4;
  constexpr int kRounds = 400;
  std::atomic<int> hung{0};
  std::atomic<int> closes{0};
  std::vector<std::thread> drivers;
  for (int d = 0; d < kDrivers; ++d) {
    drivers.emplace_back([&, d] {
      std::minstd_rand random(static_cast<unsigned>(d) + 1);
      for (int round = d; round < kRounds; round += kDrivers) {
        auto [app, local] = vqz_common::transport::testing::tcp_pair(pool);
        local.set_option(asio::socket_base::send_buffer_size(4096));
        app.set_option(asio::socket_base::receive_buffer_size(4096));
        auto [commands, receiver] = make_queue<ChannelCommand>(pool.get_executor());
        auto [sink, paths] = make_tunnel_sink(pool.get_executor());
        // The tunnel side takes every frame, so that the reader never waits for room.
        auto drained = asio::co_spawn(
            pool,
            [data = paths.data, &closes]() -> asio::awaitable<void> {
              for (;;) {
                auto [ec, frame] =
                    co_await data->async_receive(asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                if (frame.message.port_forward_channel().has_close()) ++closes;
              }
            },
            asio::use_future);
        auto send_window = std::make_shared<SendWindow>(pool.get_executor(), MAX_WINDOW);
        auto receive_window = std::make_shared<ReceiveWindow>(MAX_WINDOW);
        std::optional<WatchSender> shutdown(std::in_place);
        for (int i = 0; i < 4; ++i)
          commands.send(
              ChannelData{base::proto::Bytes(std::string_view(std::string(65'536, 'w')))});
        auto done =
            asio::co_spawn(pool,
                           mux_session_task({}, {}, std::move(local), send_window, receive_window,
                                            std::move(receiver), sink,
                                            shutdown->subscribe(pool.get_executor()), round),
                           asio::use_future);
        // The program writes, and in every other round reads, a little at a time until the
        // channel lets go of it.
        const bool reads = round % 2 == 1;
        std::thread program([&app, reads] {
          std::vector<char> buffer(512, 'p');
          boost::system::error_code ec;
          while (!ec) {
            asio::write(app, asio::buffer(buffer), ec);
            if (!ec && reads) app.read_some(asio::buffer(buffer), ec);
          }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3'000));
        shutdown->change();
        if (done.wait_for(20s) != std::future_status::ready) {
          ++hung;
          // Lets the stuck tasks go, so that the rest of the test can end.
          paths.close();
          commands.send(ChannelClose{});
          ::shutdown(app.native_handle(), SHUT_RDWR);
          done.wait();
        }
        // The program's blocking calls end at once.
        ::shutdown(app.native_handle(), SHUT_RDWR);
        program.join();
        paths.close();
        drained.wait();
        if (hung.load() > 0) break;
      }
    });
  }
  for (auto& driver : drivers) driver.join();
  pool.join();
  EXPECT_EQ(hung.load(), 0);
  EXPECT_EQ(closes.load(), 0);
}

}  // namespace
}  // namespace libquorvane::port_forward_mux
