// The end of a sealed TCP stream whose reads and writes run on the background threads: closing
// or dropping it ends what waits on it, on both sides, and a runtime destroyed with a sealed read
// or write still pending leaves nothing behind that the background threads could reach.

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "libs/vqz_common/transport/any_stream_test_support.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"

namespace vqz_common::transport {
namespace {

namespace asio = boost::asio;
using transport::testing::run;
using transport::testing::tcp_pair;
using ByteVector = std::vector<std::uint8_t>;
using Received = base::Result<std::optional<base::proto::Bytes>>;

Key test_key() {
  Key k;
  k.fill(0x42);
  return k;
}

FramedStream sealed(asio::ip::tcp::socket socket) {
  auto stream = make_tcp_framed_stream(AnyStream(std::move(socket)), {});
  stream.set_encryption(SessionEncryption::shared_key(test_key()), test_stream_threads());
  return stream;
}

// Runs `io` until `future` is ready or `limit` passes (far beyond what a prompt end takes, far
// below the writer's linger or a test's time-out); whether it became ready.
template <class T>
bool ready_within(asio::io_context& io, std::future<T>& future, std::chrono::seconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Both sides have sent and received large sealed frames (so both background threads hold
// descriptors of both ends), then each waits for the next frame. Closing one side ends its own
// wait with an error and the other side's with the end of the stream; dropping it ends the
// other side's. Then the closed or dropped side's peer closes too, and nothing is left waiting.
TEST(FramedStreamCloseTest, CloseAndDropEndPendingReceivesOnBothSidesPromptly) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "drop" : "close");
    asio::io_context io;
    auto pair = tcp_pair(io);
    auto a = std::make_unique<FramedStream>(sealed(std::move(pair.client)));
    auto b = sealed(std::move(pair.server));
    const ByteVector big(200 * 1024, 0x5A);
    for (auto [from, to] : {std::pair{a.get(), &b}, std::pair{&b, a.get()}}) {
      ASSERT_TRUE(run(io, from->send(big)));
      auto got = run(io, to->next());
      ASSERT_TRUE(got && *got);
      ASSERT_TRUE((*got)->to_vector() == big);
    }
    auto at_b = asio::co_spawn(io, b.next(), asio::use_future);
    std::future<Received> at_a;
    if (!drop) at_a = asio::co_spawn(io, a->next(), asio::use_future);
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
    ASSERT_NE(at_b.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    if (drop) {
      a.reset();
    } else {
      a->close();
      ASSERT_TRUE(ready_within(io, at_a, std::chrono::seconds(2)));
      auto own = at_a.get();
      ASSERT_FALSE(own);
      EXPECT_EQ(own.error().kind(), base::ErrorKind::kCancelled) << own.error().message();
    }
    ASSERT_TRUE(ready_within(io, at_b, std::chrono::seconds(2)));
    auto end = at_b.get();
    ASSERT_TRUE(end) << end.error().message();
    EXPECT_FALSE(*end);
    b.close();
  }
}

// A receive that waits on the closing stream itself, with nothing ever sent on it.
TEST(FramedStreamCloseTest, CloseEndsAReceiveThatNeverGotAFrame) {
  asio::io_context io;
  auto pair = tcp_pair(io);
  auto a = sealed(std::move(pair.client));
  auto b = sealed(std::move(pair.server));
  auto at_a = asio::co_spawn(io, a.next(), asio::use_future);
  auto at_b = asio::co_spawn(io, b.next(), asio::use_future);
  io.restart();
  io.run_for(std::chrono::milliseconds(10));
  a.close();
  b.close();
  ASSERT_TRUE(ready_within(io, at_a, std::chrono::seconds(2)));
  ASSERT_TRUE(ready_within(io, at_b, std::chrono::seconds(2)));
  // Each ends with its own close or with the other's end, never with a frame.
  for (auto* at : {&at_a, &at_b}) {
    auto got = at->get();
    EXPECT_TRUE(!got || !*got);
  }
}

// Nobody reads: the sender's large sealed frames fill the writer's queue and its next send waits
// for room. Closing the stream ends that send with an error at once, and the peer still gets the
// frames the queue held, then the end.
TEST(FramedStreamCloseTest, CloseEndsASendWaitingForRoomInTheWritersQueue) {
  asio::io_context io;
  auto pair = tcp_pair(io);
  auto a = sealed(std::move(pair.client));
  auto b = sealed(std::move(pair.server));
  const ByteVector big(256 * 1024, 0x21);
  auto sending = [&]() -> asio::awaitable<int> {
    int sent = 0;
    while (co_await a.send(big)) ++sent;
    co_return sent;
  };
  auto at_a = asio::co_spawn(io, sending(), asio::use_future);
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  ASSERT_NE(at_a.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  a.close();
  ASSERT_TRUE(ready_within(io, at_a, std::chrono::seconds(2)));
  const int sent = at_a.get();
  EXPECT_GT(sent, 0);
  for (int i = 0; i < sent; ++i) {
    auto got = run(io, b.next());
    ASSERT_TRUE(got && *got) << i << ": " << (got ? "end" : got.error().message());
    ASSERT_TRUE((*got)->to_vector() == big) << i;
  }
  auto end = run(io, b.next());
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_FALSE(*end);
}

// Owns its stream in its frame, as a session task does: it goes when its runtime does.
asio::awaitable<void> keep_receiving(FramedStream stream) {
  for (;;) {
    auto got = co_await stream.next();
    if (!got || !*got) co_return;
  }
}

asio::awaitable<void> keep_sending(FramedStream stream, std::size_t size) {
  const ByteVector payload(size, 0x33);
  for (;;) {
    if (!co_await stream.send(payload)) co_return;
  }
}

// Runtimes destroyed while one stream waits for a sealed frame and another for room in the
// writer's queue (nobody reads), on four threads at once. The far ends live on: afterwards they
// send, read and reset, which wakes the background threads' reads and writes of the destroyed
// runtimes' streams; none of them may reach the runtime that is gone (address sanitizer).
TEST(FramedStreamCloseTest, RuntimeDestroyedWithSealedReadAndWritePending) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 12;
  auto body = [](int thread) {
    asio::io_context far_io;
    for (int round = 0; round < kRounds; ++round) {
      const bool reading = (round + thread) % 3 != 1;
      const bool writing = (round + thread) % 3 != 2;
      auto to_reader = tcp_pair(far_io);
      auto to_writer = tcp_pair(far_io);
      {
        asio::io_context loop;
        auto adopt = [&loop](asio::ip::tcp::socket& s) {
          asio::ip::tcp::socket near(loop);
          near.assign(asio::ip::tcp::v4(), s.release());
          return near;
        };
        if (reading)
          asio::co_spawn(loop, keep_receiving(sealed(adopt(to_reader.client))), asio::detached);
        if (writing) {
          asio::co_spawn(loop, keep_sending(sealed(adopt(to_writer.client)), 256 * 1024),
                         asio::detached);
        }
        loop.run_for(std::chrono::milliseconds(15 + round % 4 * 5));
      }
      // A frame's worth of bytes for the reader, some reading for the writer, then resets.
      const ByteVector frame = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
      boost::system::error_code ignored;
      asio::write(to_reader.server, asio::buffer(frame), ignored);
      ByteVector sink(64 * 1024);
      to_writer.server.non_blocking(true);
      (void)to_writer.server.read_some(asio::buffer(sink), ignored);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      for (auto* s : {&to_reader.server, &to_writer.server}) {
        s->set_option(asio::socket_base::linger(true, 0), ignored);
        s->close(ignored);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
  for (auto& t : threads) t.join();
  // What the background threads still had to do with those streams.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace vqz_common::transport
