#include "libs/vqz_common/transport/frame_connection.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "libs/vqz_common/runtime/timeout.h"
#include "libs/vqz_common/transport/any_stream_test_support.h"
#include "libs/vqz_common/transport/frame_write_behind.h"
#include "libs/vqz_common/transport/stream_threads.h"
#include "tests/support/wait_until.h"

namespace vqz_common::transport {
namespace {

namespace asio = boost::asio;
using transport::testing::finish;
using transport::testing::run;
using ByteVector = std::vector<std::uint8_t>;
using UnixSocket = asio::local::stream_protocol::socket;

ByteVector frames(std::initializer_list<ByteVector> payloads) {
  BytesCodec codec;
  FrameBuffer out;
  for (const auto& p : payloads) EXPECT_TRUE(codec.encode_frame(p, out));
  return {out.data(), out.data() + out.size()};
}

TEST(FrameConnectionTest, UnixSocketRoundTripAndManyFramesPerRead) {
  asio::io_context ctx;
  UnixSocket a(ctx), b(ctx);
  asio::local::connect_pair(a, b);
  FrameConnection left{AnyStream(std::move(a))};
  FrameConnection right{AnyStream(std::move(b))};
  ASSERT_NE(left.stream().get_if<UnixSocket>(), nullptr);

  std::vector<ByteVector> sent;
  for (int i = 0; i < 300; ++i)
    sent.push_back(ByteVector(static_cast<std::size_t>(i % 70), static_cast<std::uint8_t>(i)));
  auto writer = [&]() -> asio::awaitable<bool> {
    for (const auto& p : sent) {
      if (!co_await left.send(p)) co_return false;
    }
    co_return true;
  };
  auto written = asio::co_spawn(ctx, writer(), asio::use_future);
  for (const auto& p : sent) {
    auto got = run(ctx, right.next());
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, p);
  }
  ASSERT_TRUE(finish(ctx, written));
  EXPECT_EQ(left.pending_output(), 0u);
  left.close();
  auto end = run(ctx, right.next());
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_TRUE(right.finished());
}

TEST(FrameConnectionTest, BufferedBytesComeFirstAndFramesSpanTheSeam) {
  asio::io_context ctx;
  UnixSocket a(ctx), b(ctx);
  asio::local::connect_pair(a, b);
  const ByteVector wire = frames({ByteVector{1, 2, 3}, ByteVector(100, 9), ByteVector{4}});
  // A previous step read the first frame and part of the second past its own end.
  const ByteVector already(wire.begin(), wire.begin() + 10);
  asio::write(a, asio::buffer(wire.data() + 10, wire.size() - 10));
  a.close();
  FrameConnection conn{transport::with_buffered_bytes(AnyStream(std::move(b)), already)};
  for (const ByteVector& expected : {ByteVector{1, 2, 3}, ByteVector(100, 9), ByteVector{4}}) {
    auto got = run(ctx, conn.next());
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, expected);
  }
  auto end = run(ctx, conn.next());
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// Frames on both sides of the input buffer's growth steps and of its initial size, with bytes
// that differ all along, written in pieces of odd sizes: each read fills the frame's own storage
// as far as it has room, and every frame arrives whole, the small ones behind the large too.
TEST(FrameConnectionTest, LargeFramesReadStraightIntoTheirStorageArriveWhole) {
  asio::io_context ctx;
  UnixSocket a(ctx), b(ctx);
  asio::local::connect_pair(a, b);
  std::vector<ByteVector> sent;
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{8191}, std::size_t{8192}, BytesCodec::kMaxReserveStep - 1,
        BytesCodec::kMaxReserveStep, BytesCodec::kMaxReserveStep + 1, std::size_t{5},
        std::size_t{1} << 20, (std::size_t{3} << 20) + 17, std::size_t{1}}) {
    ByteVector payload(size);
    for (std::size_t i = 0; i < size; ++i) {
      payload[i] = static_cast<std::uint8_t>((i * 2654435761u + size) >> 7);
    }
    sent.push_back(std::move(payload));
  }
  BytesCodec codec;
  FrameBuffer out;
  for (const auto& p : sent) ASSERT_TRUE(codec.encode_frame(p, out));
  const ByteVector wire(out.data(), out.data() + out.size());
  std::thread peer([&] {
    for (std::size_t at = 0, piece = 1; at < wire.size(); piece = piece * 7 % 300007 + 1) {
      const std::size_t n = std::min(piece, wire.size() - at);
      asio::write(a, asio::buffer(wire.data() + at, n));
      at += n;
    }
    a.shutdown(asio::socket_base::shutdown_send);
  });
  FrameConnection conn{AnyStream(std::move(b))};
  for (const auto& expected : sent) {
    auto got = run(ctx, conn.next());
    ASSERT_TRUE(got && *got) << (got ? "end" : got.error().message());
    EXPECT_EQ(**got, expected) << expected.size();
  }
  auto end = run(ctx, conn.next());
  peer.join();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// A peer that announces a frame of nearly 1 GiB and then sends a few MiB of it before it closes:
// the receiver holds storage for what arrived and one step more, never for what was announced.
TEST(FrameConnectionTest, AHugeAnnouncedFrameHoldsMemoryBoundedByWhatArrived) {
  for (const std::size_t sent : {std::size_t{10}, std::size_t{300000}, std::size_t{3} << 20}) {
    SCOPED_TRACE(sent);
    asio::io_context ctx;
    UnixSocket a(ctx), b(ctx);
    asio::local::connect_pair(a, b);
    const std::uint32_t v = 1000000000u * 4 + 3;
    ByteVector wire = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                       static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    wire.resize(4 + sent, 0x5a);
    std::thread peer([&] {
      asio::write(a, asio::buffer(wire));
      a.close();
    });
    FrameConnection conn{AnyStream(std::move(b))};
    auto got = run(ctx, conn.next());
    peer.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kBytesRemaining);
    // Storage grows at most to twice what it holds, and by one step of 256 KiB at the header.
    EXPECT_LE(conn.input_capacity(), 2 * (sent + BytesCodec::kMaxReserveStep));
  }
}

// A receive cut by its deadline, then a frame that the reader thread queues just as the next
// receive begins to wait: the wake-up is never lost, whichever comes first.
TEST(FrameConnectionTest, AFrameReadAheadAfterACutReceiveWakesTheNextReceive) {
  asio::io_context ctx;
  auto pair = transport::testing::tcp_pair(ctx);
  FrameConnection conn{AnyStream(std::move(pair.client))};
  ASSERT_TRUE(conn.start_read_ahead(test_stream_threads().reader()));
  const ByteVector wire = frames({ByteVector{7, 7, 7}});
  for (int i = 0; i < 1000; ++i) {
    SCOPED_TRACE(i);
    auto cut = run(ctx, runtime::timeout_future(1, conn.next()));
    ASSERT_FALSE(cut);
    ASSERT_EQ(cut.error().kind(), base::ErrorKind::kTimeout);
    std::thread peer([&] { asio::write(pair.server, asio::buffer(wire)); });
    auto got = run(ctx, runtime::timeout_future(10000, conn.next()));
    peer.join();
    ASSERT_TRUE(got && *got) << (got ? "end" : got.error().message());
    EXPECT_EQ(**got, (ByteVector{7, 7, 7}));
  }
}

// A frame over the limit behind one the caller has not taken yet: the reader ahead holds it until
// the caller comes for it, so a limit raised after taking the first lets it through (a login
// answer lifts the limit for the picture right behind it); without the raise it fails there.
TEST(FrameConnectionTest, AFrameOverTheLimitIsJudgedWhenTheCallerReachesIt) {
  const ByteVector small{1, 2, 3};
  const ByteVector large(1000, 8);
  const ByteVector wire = frames({small, large, small});
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    const bool raise = i % 2 == 0;
    asio::io_context ctx;
    auto pair = transport::testing::tcp_pair(ctx);
    FrameConnection conn{AnyStream(std::move(pair.client))};
    conn.set_max_payload_length(100);
    ASSERT_TRUE(conn.start_read_ahead(test_stream_threads().reader()));
    asio::write(pair.server, asio::buffer(wire));
    auto first = run(ctx, conn.next());
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, small);
    // Gives the reader time to reach the large frame's header first (the outcome must not
    // depend on it).
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
    if (raise) conn.set_max_payload_length(2000);
    auto second = run(ctx, runtime::timeout_future(10000, conn.next()));
    if (!raise) {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().message(), kTooBigPacket);
      continue;
    }
    ASSERT_TRUE(second && *second) << (second ? "end" : second.error().message());
    EXPECT_EQ(**second, large);
    auto third = run(ctx, runtime::timeout_future(10000, conn.next()));
    ASSERT_TRUE(third && *third);
    EXPECT_EQ(**third, small);
  }
}

// A queued frame leaves with the large one sent after it, in one write. A peer that reads slowly
// makes the 1 ms deadline cut sends at every point of that write (in the queued frame, the
// header, the payload): the unwritten rest stays and goes out first. Every frame arrives whole
// and in order.
TEST(FrameConnectionTest, AQueuedFrameGoesOutWithTheNextLargeSendAlsoWhenCut) {
  asio::io_context ctx;
  UnixSocket a(ctx), b(ctx);
  asio::local::connect_pair(a, b);
  a.set_option(asio::socket_base::send_buffer_size(16 * 1024));
  std::vector<std::uint8_t> wire;
  std::thread peer([&] {
    std::vector<std::uint8_t> chunk(16 * 1024);
    for (int reads = 0;; ++reads) {
      boost::system::error_code ec;
      const std::size_t n = b.read_some(asio::buffer(chunk), ec);
      if (ec) return;
      wire.insert(wire.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      if (reads % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::vector<ByteVector> sent;
  int cut = 0;
  {
    FrameConnection left{AnyStream(std::move(a))};
    for (int i = 0; i < 80; ++i) {
      SCOPED_TRACE(i);
      ByteVector value(static_cast<std::size_t>(1 + i * 37 % 700), static_cast<std::uint8_t>(i));
      ByteVector block(static_cast<std::size_t>(4096 + i * 7919 % 200000));
      for (std::size_t k = 0; k < block.size(); ++k) {
        block[k] = static_cast<std::uint8_t>(k * 7 + static_cast<std::size_t>(i) + (k >> 10));
      }
      ASSERT_TRUE(left.queue(value));
      sent.push_back(value);
      sent.push_back(block);
      auto result = run(ctx, runtime::timeout_future(1, left.send(block)));
      if (!result) {
        ASSERT_EQ(result.error().kind(), base::ErrorKind::kTimeout) << result.error().message();
        ++cut;
        ASSERT_GT(left.pending_output(), 0u);
        ASSERT_TRUE(run(ctx, left.flush()));
      }
      EXPECT_EQ(left.pending_output(), 0u);
    }
  }
  peer.join();
  EXPECT_GT(cut, 0);
  BytesCodec codec;
  FrameBuffer in(wire.size());
  in.append(wire);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    auto frame = codec.decode_frame(in);
    ASSERT_TRUE(frame && *frame);
    ASSERT_EQ(**frame, sent[i]);
  }
  EXPECT_TRUE(in.empty());
}

// A flush cut by its deadline while the writer thread waits for the peer, then the frame going
// out just as the next flush begins to wait: the next flush ends once the frame is written,
// whichever comes first. The frame sizes sweep across what the socket buffers hold, so that the
// last write falls at every moment around the start of that flush.
TEST(FrameConnectionTest, AFrameWrittenAfterACutFlushEndsTheNextFlush) {
  asio::io_context ctx;
  auto pair = transport::testing::tcp_pair(ctx);
  pair.client.set_option(asio::socket_base::send_buffer_size(16 * 1024));
  pair.server.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
  FrameConnection conn{AnyStream(std::move(pair.client))};
  ASSERT_TRUE(conn.write_behind_ready(test_stream_threads().writer()));
  const auto fill = [](std::span<std::uint8_t> room) { std::fill(room.begin(), room.end(), 5); };
  std::vector<std::uint8_t> sink(1 << 20);
  int cut_rounds = 0;
  for (int i = 0; i < 2000; ++i) {
    SCOPED_TRACE(i);
    const std::size_t size = 16 * 1024 + static_cast<std::size_t>(i % 200) * 1024;
    ASSERT_TRUE(run(ctx, conn.send_filled_behind(size, fill, 0)));
    auto cut = run(ctx, runtime::timeout_future(1, conn.flush()));
    std::uint8_t header[4];
    const std::size_t wire = size + BytesCodec::write_header(size, header);
    if (cut) {
      // The frame fitted in the buffers: nothing was cut this round.
      asio::read(pair.server, asio::buffer(sink.data(), wire));
      continue;
    }
    ASSERT_EQ(cut.error().kind(), base::ErrorKind::kTimeout) << cut.error().message();
    ++cut_rounds;
    std::thread peer([&] { asio::read(pair.server, asio::buffer(sink.data(), wire)); });
    auto flushed = run(ctx, runtime::timeout_future(5000, conn.flush()));
    peer.join();
    ASSERT_TRUE(flushed) << flushed.error().message();
  }
  EXPECT_GT(cut_rounds, 0);
  // One more frame through the writer thread: once it is out, the thread has left the wake-up of
  // the last flush, which hands the flush to this runtime, before the runtime goes.
  ASSERT_TRUE(run(ctx, conn.send_filled_behind(16, fill, 0)));
  std::uint8_t header[4];
  asio::read(pair.server, asio::buffer(sink.data(), 16 + BytesCodec::write_header(16, header)));
}

// A writer thread that gets no core (here: held by a task of its own) leaves the queued frames to
// the sender, who writes what the socket takes without waiting; the writer goes on from wherever
// those writes stopped, and later frames go through the writer again. The peer gets every frame
// whole and in order. Small socket buffers make the sender's writes stop half-way through frames.
TEST(FrameConnectionTest, FramesGoOutWhileTheWriterThreadGetsNoCore) {
  StreamThreads threads;
  asio::io_context ctx;
  auto pair = transport::testing::tcp_pair(ctx);
  pair.client.set_option(asio::socket_base::send_buffer_size(16 * 1024));
  pair.server.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
  constexpr int kFrames = static_cast<int>(WriteBehind::kQueuedFrames) + 4;
  constexpr std::size_t kSize = 40 * 1024;
  std::uint8_t header[4];
  const std::size_t wire = kFrames * (kSize + BytesCodec::write_header(kSize, header));
  std::atomic<std::size_t> received{0};
  std::vector<std::uint8_t> bytes(wire);
  std::thread peer([&] {
    while (received.load() < wire) {
      boost::system::error_code ec;
      const std::size_t n = pair.server.read_some(
          asio::buffer(bytes.data() + received.load(), wire - received.load()), ec);
      if (ec) return;
      received.fetch_add(n);
    }
  });
  {
    FrameConnection conn{AnyStream(std::move(pair.client))};
    ASSERT_TRUE(conn.write_behind_ready(threads.writer()));
    std::promise<void> gate;
    asio::post(threads.writer(), [held = gate.get_future().share()] { held.wait(); });
    auto send = [&](int i) {
      return conn.send_filled_behind(
          kSize, [i](std::span<std::uint8_t> room) { std::fill(room.begin(), room.end(), i); }, 0);
    };
    // A writer woken and not started yet may only be late: until the queue is full its frames
    // wait for it, and nothing goes out.
    const int last = static_cast<int>(WriteBehind::kQueuedFrames) - 1;
    for (int i = 0; i < last; ++i) ASSERT_TRUE(run(ctx, send(i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(received.load(), 0u);
    EXPECT_EQ(conn.write_behind_counts().written_inline, 0u);
    // This one fills the queue without room freed by the writer, which has still not started.
    ASSERT_TRUE(run(ctx, send(last)));
    // Only the sender can have written these bytes.
    test_support::wait_until([&] { return received.load() != 0; }, std::chrono::seconds(30),
                             std::chrono::milliseconds(1));
    EXPECT_GT(received.load(), 0u);
    gate.set_value();
    for (int i = static_cast<int>(WriteBehind::kQueuedFrames); i < kFrames; ++i) {
      ASSERT_TRUE(run(ctx, send(i)));
    }
    ASSERT_TRUE(run(ctx, conn.flush()));
  }
  peer.join();
  ASSERT_EQ(received.load(), wire);
  BytesCodec codec;
  FrameBuffer in(wire);
  in.append(bytes);
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    auto frame = codec.decode_frame(in);
    ASSERT_TRUE(frame && *frame);
    ASSERT_EQ((*frame)->size(), kSize);
    EXPECT_EQ(std::count((*frame)->begin(), (*frame)->end(), static_cast<std::uint8_t>(i)),
              static_cast<std::ptrdiff_t>(kSize));
  }
  EXPECT_TRUE(in.empty());
}

// While the writer thread gets no core, a frame the socket takes whole still goes out: the
// flush that would wait for the writer writes it itself, with the writer thread held by a task
// of its own the whole time (a frame left to that thread would wait for it). Frames of every size
// around what the socket buffers take in one write; each must arrive whole and in order.
TEST(FrameConnectionTest, AFrameTheSocketTakesGoesOutWithoutTheWriterThread) {
  StreamThreads threads;
  asio::io_context ctx;
  auto pair = transport::testing::tcp_pair(ctx);
  // Room for the largest frame on both sides, whatever the system's defaults.
  pair.client.set_option(asio::socket_base::send_buffer_size(256 * 1024));
  pair.server.set_option(asio::socket_base::receive_buffer_size(256 * 1024));
  FrameConnection conn{AnyStream(std::move(pair.client))};
  ASSERT_TRUE(conn.write_behind_ready(threads.writer()));
  std::promise<void> gate;
  asio::post(threads.writer(), [held = gate.get_future().share()] { held.wait(); });
  // Let go of the writer thread however the test ends.
  struct Release {
    std::promise<void>& gate;
    ~Release() { gate.set_value(); }
  } release{gate};
  std::vector<std::uint8_t> sink(1 << 20);
  for (int i = 0; i < 64; ++i) {
    SCOPED_TRACE(i);
    const std::size_t size = 16 * 1024 + static_cast<std::size_t>(i) * 1024;
    ASSERT_TRUE(run(ctx, conn.send_filled_behind(
                             size,
                             [i](std::span<std::uint8_t> room) {
                               std::fill(room.begin(), room.end(), static_cast<std::uint8_t>(i));
                             },
                             0)));
    ASSERT_TRUE(run(ctx, runtime::timeout_future(30000, conn.flush())));
    std::uint8_t header[4];
    const std::size_t header_size = BytesCodec::write_header(size, header);
    asio::read(pair.server, asio::buffer(sink.data(), header_size + size));
    ASSERT_TRUE(std::equal(header, header + header_size, sink.begin()));
    EXPECT_EQ(std::count(sink.begin() + static_cast<std::ptrdiff_t>(header_size),
                         sink.begin() + static_cast<std::ptrdiff_t>(header_size + size),
                         static_cast<std::uint8_t>(i)),
              static_cast<std::ptrdiff_t>(size));
  }
}

// Holds the shared writer thread for `hold` with a task of its own (as if it got no core), and
// returns once the task has run.
void hold_writer(StreamThreads& threads, std::chrono::microseconds hold) {
  std::promise<void> held;
  auto done = held.get_future();
  asio::post(threads.writer(), [&held, hold] {
    std::this_thread::sleep_for(hold);
    held.set_value();
  });
  done.wait();
}

// Frame i of the write-behind tests: its number, then bytes that change every few positions.
void fill_numbered(std::uint32_t i, std::span<std::uint8_t> room) {
  for (std::size_t k = 0; k < room.size(); ++k) {
    room[k] = static_cast<std::uint8_t>(i * 31 + (k >> 3) * 7 + k);
  }
  for (std::size_t k = 0; k < 4 && k < room.size(); ++k) {
    room[k] = static_cast<std::uint8_t>(i >> (8 * k));
  }
}

// Reads frames from `socket` until `count` have arrived, the stream ends or no byte came for 20 s
// (a frame left waiting); the first frame that is not the expected one ends it. Returns how many
// arrived right.
std::uint32_t receive_numbered(asio::ip::tcp::socket& socket, std::uint32_t count,
                               const std::function<std::size_t(std::uint32_t)>& size_of) {
  BytesCodec codec;
  codec.set_max_payload_length(1 << 20);
  FrameBuffer in(1 << 16);
  std::uint32_t good = 0;
  ByteVector expected;
  while (good < count) {
    auto frame = codec.decode_frame(in);
    if (!frame) return good;
    if (*frame) {
      expected.resize(size_of(good));
      fill_numbered(good, expected);
      if (**frame != expected) return good;
      ++good;
      continue;
    }
    auto room = codec.prepare_read(in);
    pollfd readable{socket.native_handle(), POLLIN, 0};
    if (::poll(&readable, 1, 20000) != 1) return good;
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(room.data(), room.size()), ec);
    in.commit(n);
    if (ec) return good;
  }
  return good;
}

// Four connections share one writer thread, which now and then gets no core (a task of its own
// holds it for a moment): each sender hands its frames over while the writer keeps up, writes
// them itself while it lags, and goes back to it, with flushes between. Thousands of frames of
// sizes around the socket's buffers arrive whole and in order on every connection.
TEST(FrameConnectionTest, FramesStayInOrderAsSendersSwitchBetweenTheWriterAndInline) {
  StreamThreads threads;
  constexpr int kConnections = 4;
  constexpr std::uint32_t kFrames = 1500;
  const auto size_of = [](std::uint32_t i) -> std::size_t {
    return 16 * 1024 + (i * 7919) % (112 * 1024);
  };
  std::atomic<bool> sending{true};
  std::thread staller([&] {
    while (sending.load()) {
      hold_writer(threads, std::chrono::microseconds(400));
      std::this_thread::sleep_for(std::chrono::microseconds(700));
    }
  });
  std::atomic<std::uint64_t> handed{0}, inline_frames{0};
  std::vector<std::string> failures(kConnections);
  std::vector<std::thread> senders;
  for (int c = 0; c < kConnections; ++c) {
    senders.emplace_back([&, c] {
      asio::io_context ctx;
      auto pair = transport::testing::tcp_pair(ctx);
      std::uint32_t received = 0;
      std::thread peer([&] { received = receive_numbered(pair.server, kFrames, size_of); });
      {
        FrameConnection conn{AnyStream(std::move(pair.client))};
        if (!conn.write_behind_ready(threads.writer())) failures[c] = "no writer";
        for (std::uint32_t i = 0; i < kFrames && failures[c].empty(); ++i) {
          auto sent = run(
              ctx,
              conn.send_filled_behind(
                  size_of(i), [i](std::span<std::uint8_t> room) { fill_numbered(i, room); }, 0));
          if (!sent) failures[c] = "send " + std::to_string(i) + ": " + sent.error().message();
          if (i % 97 == 0 && failures[c].empty() && !run(ctx, conn.flush())) {
            failures[c] = "flush " + std::to_string(i);
          }
        }
        if (failures[c].empty() && !run(ctx, conn.flush())) failures[c] = "last flush";
        const auto counts = conn.write_behind_counts();
        handed += counts.handed_off;
        inline_frames += counts.written_inline;
      }
      peer.join();
      if (failures[c].empty() && received != kFrames) {
        failures[c] = "received " + std::to_string(received);
      }
    });
  }
  for (auto& sender : senders) sender.join();
  sending = false;
  staller.join();
  for (int c = 0; c < kConnections; ++c) EXPECT_EQ(failures[c], "") << "connection " << c;
  EXPECT_EQ(handed.load() + inline_frames.load(), kConnections * kFrames);
  // Both ways were taken.
  EXPECT_GT(handed.load(), 0u);
  EXPECT_GT(inline_frames.load(), 0u);
}

// Waking the writer builds the runtime's record of the wake-up in the write-behind's own storage,
// not on the heap, and gives that storage back once the wake-up ran.
TEST(FrameConnectionTest, WakingTheWriterUsesTheWriteBehindsOwnStorage) {
  asio::io_context writer;
  auto pair = transport::testing::tcp_pair(writer);
  auto behind = std::make_shared<WriteBehind>(std::move(pair.client), writer);
  behind->post_begin();
  EXPECT_TRUE(behind->wake_slot.used.load());
  writer.run();
  EXPECT_FALSE(behind->wake_slot.used.load());
  // The storage serves the next wake-up again.
  behind->post_begin();
  EXPECT_TRUE(behind->wake_slot.used.load());
  writer.restart();
  writer.run();
  EXPECT_FALSE(behind->wake_slot.used.load());
}

// An idle writer is woken once per batch of frames, or sooner once the frames held reach half of
// what the queue may hold: large frames (upload blocks) must not fill the queue before the writer
// is even woken, or the sender would find it lagging and write them itself.
TEST(FrameConnectionTest, AnIdleWriterIsWokenPerBatchOfFramesOrOfBytes) {
  struct Case {
    std::size_t size;
    std::size_t woken_at;  // the frame, counted from 1, whose queuing wakes the writer
  };
  for (const Case c :
       {Case{16 * 1024, WriteBehind::kWakeBatch}, Case{64 * 1024, WriteBehind::kWakeBatch},
        Case{128 * 1024, 2}, Case{WriteBehind::kWakeBytes, 1}}) {
    SCOPED_TRACE(c.size);
    asio::io_context writer;
    auto pair = transport::testing::tcp_pair(writer);
    auto behind = std::make_shared<WriteBehind>(std::move(pair.client), writer);
    const std::size_t total = c.size * c.woken_at;
    std::thread peer([&] {
      std::vector<std::uint8_t> sink(64 * 1024);
      boost::system::error_code ec;
      for (std::size_t got = 0; got < total && !ec;)
        got += pair.server.read_some(asio::buffer(sink), ec);
    });
    for (std::size_t frame = 1; frame <= c.woken_at; ++frame) {
      behind->spare.clear();
      behind->spare.extend(c.size);
      const bool held = behind->enqueue(0);
      std::lock_guard lock(behind->mutex);
      EXPECT_EQ(held, frame < c.woken_at) << frame;
      EXPECT_EQ(behind->writing, frame == c.woken_at) << frame;
      // Queuing allocates no wake-up of its own, and the queue is never full before the wake.
      EXPECT_EQ(behind->wake_slot.used.load(), frame == c.woken_at) << frame;
      EXPECT_FALSE(behind->full_locked()) << frame;
    }
    // The writer then writes every frame held.
    writer.run();
    peer.join();
    std::lock_guard lock(behind->mutex);
    EXPECT_TRUE(behind->queue.empty());
    EXPECT_EQ(behind->handed_off, c.woken_at);
  }
}

// A frame handed to an idle writer waits for the next frame to wake it, but no longer than until
// the sender's thread returns to its runtime, or the connection is closed right after the send.
TEST(FrameConnectionTest, AFrameHeldForABatchGoesOutWithoutAnotherSend) {
  StreamThreads threads;
  constexpr std::size_t kSize = 64 * 1024;
  const auto size_of = [](std::uint32_t) { return kSize; };
  for (const bool close_at_once : {false, true}) {
    SCOPED_TRACE(close_at_once);
    asio::io_context ctx;
    auto pair = transport::testing::tcp_pair(ctx);
    FrameConnection conn{AnyStream(std::move(pair.client))};
    ASSERT_TRUE(conn.write_behind_ready(threads.writer()));
    auto send_one = [&]() -> asio::awaitable<bool> {
      auto sent = co_await conn.send_filled_behind(
          kSize, [](std::span<std::uint8_t> room) { fill_numbered(0, room); }, 0);
      const bool handed = conn.write_behind_counts().handed_off == 1;
      if (close_at_once) conn.close();
      co_return sent&& handed;
    };
    ASSERT_TRUE(run(ctx, send_one()));
    EXPECT_EQ(receive_numbered(pair.server, 1, size_of), 1u);
    if (close_at_once) {
      std::uint8_t byte;
      boost::system::error_code ec;
      pollfd readable{pair.server.native_handle(), POLLIN, 0};
      ASSERT_EQ(::poll(&readable, 1, 20000), 1);
      pair.server.read_some(asio::buffer(&byte, 1), ec);
      EXPECT_EQ(ec, asio::error::eof);
    }
  }
}

// Frame i of `size` payload bytes (fill_numbered), framed, as the sender's spare buffer of
// `behind`: what send_filled_behind leaves there before it queues the frame.
void fill_spare(WriteBehind& behind, std::uint32_t i, std::size_t size) {
  std::uint8_t header[4];
  const std::size_t header_size = BytesCodec::write_header(size, header);
  behind.spare.clear();
  auto room = behind.spare.extend(header_size + size);
  std::copy_n(header, header_size, room.data());
  fill_numbered(i, room.subspan(header_size));
}

// Runs the writer's ready handlers one at a time until `done` holds (under the queue's lock), for
// at most 20 s: a look whose timer expired while this thread was held does not run in the same
// turn as the write before it.
template <class Done>
bool run_writer_until(asio::io_context& writer, WriteBehind& behind, Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    writer.restart();
    writer.poll_one();
    std::lock_guard lock(behind.mutex);
    if (done()) return true;
  }
  return false;
}

// One hand-stepped write-behind over a loopback pair, with a peer that takes `frames` numbered
// frames of `size` bytes, after its first batch has gone out: the writer is now to look at its
// queue. With `buffer`, both ends' socket buffers are that small.
struct LookingWriter {
  explicit LookingWriter(std::uint32_t frames, std::size_t frame_size = 64 * 1024, int buffer = 0)
      : size(frame_size),
        pair(pair_for(writer, buffer)),
        behind(std::make_shared<WriteBehind>(std::move(pair.client), writer)),
        peer([this, frames] {
          received = receive_numbered(pair.server, frames, [this](std::uint32_t) { return size; });
        }) {
    while (next < WriteBehind::kWakeBatch) (void)send_next();
    ok = run_writer_until(writer, *behind, [&] { return behind->queue.empty(); });
  }
  // A test that stopped early ends the peer's read rather than waiting for frames that never come.
  ~LookingWriter() {
    if (!peer.joinable()) return;
    boost::system::error_code ec;
    pair.server.shutdown(asio::socket_base::shutdown_both, ec);
    peer.join();
  }
  static transport::testing::TcpPair pair_for(asio::io_context& context, int buffer) {
    auto pair = transport::testing::tcp_pair(context, buffer);
    if (buffer > 0) pair.client.set_option(asio::socket_base::send_buffer_size(buffer));
    return pair;
  }
  // The runtime's wake-up for what is held, the writer's write of the queue, and then every one of
  // `frames` frames at the peer.
  void finish(std::uint32_t frames) {
    behind->wake_held();
    ASSERT_TRUE(run_writer_until(writer, *behind, [&] { return behind->queue.empty(); }));
    peer.join();
    EXPECT_EQ(next, frames);
    EXPECT_EQ(received, frames);
  }
  // Queues the next frame; what the write-behind's enqueue answers.
  bool send_next() {
    fill_spare(*behind, next++, size);
    return behind->enqueue(0);
  }
  asio::io_context writer;
  const std::size_t size;
  transport::testing::TcpPair pair;
  std::shared_ptr<WriteBehind> behind;
  std::uint32_t received = 0;
  std::thread peer;
  std::uint32_t next = 0;
  bool ok = false;
};

// A writer that has just written the queue out looks at it again on a timer of its own: the
// frames queued meanwhile go out on that look with no wake-up from the sender; a sender whose
// thread returns to its runtime wakes it at once instead, and the look then finds its work taken
// (one write of each frame, in order). A look that finds nothing leaves the writer idle, and
// frames are held for a batch again.
TEST(FrameConnectionTest, AWriterThatWroteTheQueueOutLooksAgainWithoutAWakeUp) {
  constexpr std::uint32_t kFrames = WriteBehind::kWakeBatch + 3;
  LookingWriter w(kFrames);
  ASSERT_TRUE(w.ok);
  asio::io_context& writer = w.writer;
  const std::shared_ptr<WriteBehind>& behind = w.behind;
  {
    std::lock_guard lock(behind->mutex);
    EXPECT_TRUE(behind->looking);
    EXPECT_TRUE(behind->writing);
  }
  // Queued while the writer is to look: no wake-up, and the sender is told to wake it from its
  // runtime.
  EXPECT_TRUE(w.send_next());
  EXPECT_FALSE(behind->wake_slot.used.load());
  // The look takes it (the writer's timer is all that runs).
  ASSERT_TRUE(
      run_writer_until(writer, *behind, [&] { return behind->queue.empty() && behind->looking; }));
  // Queued while looking, then the sender's runtime wakes the writer: one write of the frame.
  EXPECT_TRUE(w.send_next());
  behind->wake_held();
  EXPECT_TRUE(behind->wake_slot.used.load());
  {
    std::lock_guard lock(behind->mutex);
    EXPECT_FALSE(behind->looking);
  }
  ASSERT_TRUE(run_writer_until(writer, *behind, [&] { return behind->queue.empty(); }));
  // Nothing more comes: the next look leaves the writer idle.
  ASSERT_TRUE(run_writer_until(writer, *behind, [&] { return !behind->writing; }));
  EXPECT_FALSE(behind->looking);
  // An idle writer again: the next frame is held for a batch, and the runtime's wake sends it.
  EXPECT_TRUE(w.send_next());
  {
    std::lock_guard lock(behind->mutex);
    EXPECT_FALSE(behind->writing);
    EXPECT_EQ(behind->held, 1u);
  }
  w.finish(kFrames);
}

// A queue that fills while the writer waits for its own look (a sender of large frames that does
// not return to its runtime) is no lag: the sender writes what the socket takes and starts no run
// of inline writes. Frames the socket did not take wake the writer in the look's place; when it
// took them all, the writer keeps its look and is not woken. Either way the frames after go to
// the writer.
TEST(FrameConnectionTest, AQueueThatFillsBeforeTheLookIsWrittenOnceWithoutAnInlineRun) {
  constexpr std::uint32_t kFrames = WriteBehind::kWakeBatch + WriteBehind::kQueuedFrames + 1;
  const struct {
    const char* name;
    std::size_t frame_size;
    int buffer;
    bool rest_left;
  } cases[] = {
      {"frames of 64 KiB, socket buffers of 4 KiB", 64 * 1024, 4096, true},
      {"frames of 1 KiB", 1024, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LookingWriter w(kFrames, c.frame_size, c.buffer);
    ASSERT_TRUE(w.ok);
    asio::io_context& writer = w.writer;
    const std::shared_ptr<WriteBehind>& behind = w.behind;
    // The writer is to look; the sender fills the queue meanwhile without a turn of its runtime.
    for (std::uint32_t i = 0; i < WriteBehind::kQueuedFrames; ++i) {
      {
        std::lock_guard lock(behind->mutex);
        ASSERT_TRUE(behind->looking);
        ASSERT_FALSE(behind->full_locked());
      }
      (void)w.send_next();
    }
    {
      std::lock_guard lock(behind->mutex);
      EXPECT_EQ(!behind->queue.empty(), c.rest_left);
      EXPECT_EQ(behind->looking, !c.rest_left);
      EXPECT_EQ(behind->inline_left, 0u);
      EXPECT_EQ(behind->inline_run, WriteBehind::kInlineRunFirst);
      EXPECT_EQ(behind->written_inline, 1u);
    }
    EXPECT_EQ(behind->wake_slot.used.load(), c.rest_left);
    ASSERT_TRUE(run_writer_until(writer, *behind, [&] { return behind->queue.empty(); }));
    // The next frame is the writer's again.
    (void)w.send_next();
    {
      std::lock_guard lock(behind->mutex);
      EXPECT_EQ(behind->written_inline, 1u);
    }
    w.finish(kFrames);
  }
}

// Senders that pause around the writer's look (shorter, about as long, longer), send runs of
// frames without returning to their runtime or return after each, flush now and then (some
// flushes cut by a deadline of 1 ms), and close right after their last frame, while a task of its
// own holds the shared writer thread at random: every frame arrives once, whole and in order, and
// then the end.
TEST(FrameConnectionTest, FramesArriveInOrderWhateverWakesALookingWriter) {
  StreamThreads threads;
  constexpr int kConnections = 3;
  constexpr std::uint32_t kFrames = 700;
  const auto size_of = [](std::uint32_t i) -> std::size_t {
    return 16 * 1024 + (i * 7919) % (112 * 1024);
  };
  std::atomic<bool> sending{true};
  std::thread staller([&] {
    std::minstd_rand random(7);
    while (sending.load()) {
      // Now and then longer than a flush's deadline of 1 ms.
      hold_writer(threads, std::chrono::microseconds(random() % 8 == 0 ? 1500 : random() % 300));
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
    }
  });
  std::vector<std::string> failures(kConnections);
  std::vector<std::thread> senders;
  for (int c = 0; c < kConnections; ++c) {
    senders.emplace_back([&, c] {
      std::minstd_rand random(static_cast<unsigned>(c) + 1);
      asio::io_context ctx;
      auto pair = transport::testing::tcp_pair(ctx);
      std::uint32_t received = 0;
      bool ended = false;
      std::thread peer([&] {
        received = receive_numbered(pair.server, kFrames, size_of);
        std::uint8_t byte;
        boost::system::error_code ec;
        pollfd readable{pair.server.native_handle(), POLLIN, 0};
        if (::poll(&readable, 1, 20000) == 1) pair.server.read_some(asio::buffer(&byte, 1), ec);
        ended = ec == asio::error::eof;
      });
      {
        FrameConnection conn{AnyStream(std::move(pair.client))};
        if (!conn.write_behind_ready(threads.writer())) failures[c] = "no writer";
        // A run of frames in one visit of the runtime, then a pause of 0 to 200 us.
        auto send_run = [&](std::uint32_t from, std::uint32_t to) -> asio::awaitable<bool> {
          for (std::uint32_t i = from; i < to; ++i) {
            auto sent = co_await conn.send_filled_behind(
                size_of(i), [i](std::span<std::uint8_t> room) { fill_numbered(i, room); }, 0);
            if (!sent) co_return false;
          }
          co_return true;
        };
        for (std::uint32_t i = 0; i < kFrames && failures[c].empty();) {
          const std::uint32_t to = std::min<std::uint32_t>(kFrames, i + 1 + random() % 6);
          if (!run(ctx, send_run(i, to))) failures[c] = "send " + std::to_string(i);
          i = to;
          if (random() % 13 == 0 && failures[c].empty() && !run(ctx, conn.flush())) {
            failures[c] = "flush " + std::to_string(i);
          }
          // A flush its deadline cuts (the writer held, or just completing) loses nothing.
          if (random() % 17 == 0 && failures[c].empty()) {
            auto cut = run(ctx, runtime::timeout_future(1, conn.flush()));
            if (!cut && cut.error().message() != runtime::kDeadlineElapsed) {
              failures[c] = "cut flush " + std::to_string(i) + ": " + cut.error().message();
            }
          }
          std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
        }
      }
      peer.join();
      if (failures[c].empty() && received != kFrames) {
        failures[c] = "received " + std::to_string(received);
      }
      if (failures[c].empty() && !ended) failures[c] = "no end";
    });
  }
  for (auto& sender : senders) sender.join();
  sending = false;
  staller.join();
  for (int c = 0; c < kConnections; ++c) EXPECT_EQ(failures[c], "") << "connection " << c;
}

// A receive reads what the socket already holds itself, without a trip through the runtime, on
// a TCP and on a Unix socket alike; a peer that keeps the socket full still cannot hold the
// thread: the runtime's other tasks run between a few such reads. All 2 MiB are in the socket
// before the first receive, so none of the receives has to wait; every frame must arrive whole
// and in order.
template <class Socket>
void receive_from_a_full_socket(asio::io_context& ctx, Socket& client, Socket& server) {
  constexpr std::size_t kSize = 4096;
  constexpr int kFrames = 512;
  BytesCodec codec;
  FrameBuffer wire;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(codec.encode_frame(ByteVector(kSize, static_cast<std::uint8_t>(i)), wire));
  }
  asio::write(client, asio::buffer(wire.data(), wire.size()));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int queued = 0; static_cast<std::size_t>(queued) < wire.size();) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << queued << " of " << wire.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(::ioctl(server.native_handle(), FIONREAD, &queued), 0);
  }
  FrameConnection conn{AnyStream(std::move(server))};
  int taken = 0;
  int last = 0;
  int largest_gap = 0;
  bool done = false;
  std::function<void()> other_task = [&] {
    largest_gap = std::max(largest_gap, taken - last);
    last = taken;
    if (!done) asio::post(ctx, other_task);
  };
  auto receiver = [&]() -> asio::awaitable<bool> {
    asio::post(ctx, other_task);
    for (; taken < kFrames; ++taken) {
      auto frame = co_await conn.next();
      if (!frame || !*frame || (*frame)->size() != kSize) co_return false;
      if (std::count((*frame)->begin(), (*frame)->end(), static_cast<std::uint8_t>(taken)) !=
          static_cast<std::ptrdiff_t>(kSize)) {
        co_return false;
      }
    }
    done = true;
    co_return true;
  };
  ASSERT_TRUE(run(ctx, receiver()));
  ctx.restart();
  ctx.poll();
  // Reads of 64 KiB each, through the runtime after 256 KiB read directly: the other task runs
  // at least every 96 frames (it would wait for all 512 with the reads never handing back).
  EXPECT_GT(largest_gap, 0);
  EXPECT_LE(largest_gap, 96);
}

TEST(FrameConnectionTest, ReceivesFromAFullTcpSocketLetTheRuntimesOtherTasksRun) {
  asio::io_context ctx;
  auto pair = transport::testing::tcp_pair(ctx, 4 << 20);
  pair.client.set_option(asio::socket_base::send_buffer_size(4 << 20));
  receive_from_a_full_socket(ctx, pair.client, pair.server);
}

TEST(FrameConnectionTest, ReceivesFromAFullUnixSocketLetTheRuntimesOtherTasksRun) {
  asio::io_context ctx;
  UnixSocket a(ctx), b(ctx);
  asio::local::connect_pair(a, b);
  // A Unix socket holds what its sender's buffer allows: room for the 2 MiB and their overhead.
  a.set_option(asio::socket_base::send_buffer_size(8 << 20));
  asio::socket_base::send_buffer_size room;
  a.get_option(room);
  if (room.value() < (4 << 20)) GTEST_SKIP() << "send buffer limited to " << room.value();
  receive_from_a_full_socket(ctx, a, b);
}

}  // namespace
}  // namespace vqz_common::transport
