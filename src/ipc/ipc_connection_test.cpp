// Sends on a local connection whose peer has gone: every one fails at once, whatever its size
// and whatever an earlier send left unwritten.

#include "src/ipc/ipc_connection.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

#include "libs/vqz_common/transport/any_stream_test_support.h"

namespace libquorvane::ipc {
namespace {

// Both give up after 10 s with an exception, so a send that hangs fails the test.
using vqz_common::transport::testing::finish;
using vqz_common::transport::testing::run;

constexpr std::size_t kSizes[] = {10, 64 * 1024, 1024 * 1024};

struct Pair {
  asio::io_context ctx;
  IpcConnection left;
  UnixSocket right{ctx};
  Pair() {
    UnixSocket a(ctx);
    asio::local::connect_pair(a, right);
    left = IpcConnection(std::move(a));
  }
};

// Several rounds of every size, each send on its own: none returns success, none hangs.
void expect_every_send_fails(Pair& p) {
  for (int round = 0; round < 4; ++round) {
    for (const std::size_t size : kSizes) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", " << size << " bytes");
      const ByteVector payload(size, static_cast<std::uint8_t>(round));
      auto sent = run(p.ctx, p.left.send_frame(payload));
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().kind(), base::ErrorKind::kIo) << sent.error().message();
    }
  }
}

TEST(IpcConnectionPeerGone, EverySendFailsPromptly) {
  Pair p;
  p.right.close();
  expect_every_send_fails(p);
}

TEST(IpcConnectionPeerGone, SendsFailAfterAWriteCutOffInAFullBuffer) {
  Pair p;
  // Nobody reads: the 4 MiB frame fills the socket buffers and its write waits for room.
  const ByteVector large(4 * 1024 * 1024, 0x5a);
  auto pending = asio::co_spawn(p.ctx, p.left.send_frame(large), asio::use_future);
  for (int i = 0; i < 20; ++i) p.ctx.run_for(std::chrono::milliseconds(5));
  ASSERT_NE(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  p.right.close();
  auto cut = finish(p.ctx, pending);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), base::ErrorKind::kIo) << cut.error().message();
  expect_every_send_fails(p);
}

TEST(IpcConnectionPeerGone, SendsFailAfterATimedOutPartialWrite) {
  Pair p;
  const ByteVector large(4 * 1024 * 1024, 0x5a);
  // The write is cut by its time-out half-way; its unwritten rest stays queued for the next send.
  auto timed = run(p.ctx, timeout_future(50, p.left.send_frame(large)));
  ASSERT_FALSE(timed);
  EXPECT_GT(p.left.frames().pending_output(), 0u);
  p.right.close();
  expect_every_send_fails(p);
}

// A socket path holds at most 107 bytes (the address's 108 with its terminator). A longer one,
// counted in bytes whatever its characters, is refused as an error the caller can report, as
// the server side refuses to listen on it; a path that fits is tried and simply not found.
TEST(IpcConnectPath, PathPastTheSocketAddressIsAnError) {
  const std::string fits = "/tmp/" + std::string(51 * 2, 'x');  // 107 bytes
  struct Case {
    std::string path;
    bool too_long;
  };
  std::string umlauts = "/tmp/";
  for (int i = 0; i < 51; ++i) umlauts += "\xC3\xA4";  // "ä": 107 bytes, 56 characters
  const Case cases[] = {
      {fits, false},
      {umlauts, false},
      {fits + "x", true},
      {umlauts + "x", true},
      {umlauts + "\xC3\xA4", true},
      {"/tmp/" + std::string(300, 'x'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path.size() << " bytes");
    asio::io_context ctx;
    auto connected = run(ctx, connect_ipc_path(c.path, 1000));
    ASSERT_FALSE(connected);
    if (c.too_long) {
      EXPECT_NE(connected.error().message().find("too long"), std::string::npos)
          << connected.error().message();
    } else {
      EXPECT_EQ(connected.error().kind(), base::ErrorKind::kNotFound)
          << connected.error().message();
    }
  }
}

}  // namespace
}  // namespace libquorvane::ipc
