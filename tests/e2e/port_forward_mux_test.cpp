// A multiplexed port forward through the server process ("--server"), reached through the test
// ID server's relay by a scripted controlling peer: the login names an echo server on 127.0.0.1
// in the test's namespace, the peer opens channels to it and sends bytes within the credit the
// server grants while returning credit for what comes back; every byte comes back once and in
// order, other targets and a 257th channel are refused, and the end of the session ends every
// channel's connection to the target.
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/atomic_file.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "tests/e2e/server_e2e_fixture.h"
#include "tests/support/echo_target.h"
#include "tools/test-rendezvous/test_peer.h"

namespace {

using namespace server_e2e;
using asio::ip::tcp;
using vqz_common::transport::FramedStream;

constexpr std::string_view kPassword = "e2e-Secret-1";
constexpr std::string_view kSalt = "saltsaltsalt";
constexpr std::uint32_t kMaxWindow = 262'144;
constexpr std::uint32_t kInitialWindow = 65'536;
constexpr std::uint32_t kCreditBatch = 131'072;
constexpr std::size_t kChunk = 65'536;

std::uint8_t pattern(std::int32_t channel, std::size_t offset) {
  return static_cast<std::uint8_t>(
      (offset * 31 + static_cast<std::size_t>(channel) * 17 + offset / 509) & 0xFF);
}

vqz::Message open_frame(std::int32_t id, std::string host, std::int32_t port) {
  vqz::Message m;
  auto& open = m.mut_port_forward_channel().mut_open();
  open.channel_id = id;
  open.host = std::move(host);
  open.port = port;
  open.window = kMaxWindow;
  return m;
}

std::uint32_t charge(std::size_t n) {
  return n == 0 ? 0 : static_cast<std::uint32_t>(std::max<std::size_t>(n, 64));
}

// The scripted controlling side of one logged-in multiplexed session.
struct Channel {
  std::size_t size = 0;
  std::size_t sent = 0;
  std::uint32_t credit = kInitialWindow;
  std::uint32_t unreturned = 0;
  std::vector<std::uint8_t> received;
  std::optional<vqz::PortForwardOpened> opened;
  bool closed_by_host = false;
};

struct Session {
  explicit Session(FramedStream& stream) : stream(stream) {}
  FramedStream& stream;
  std::map<std::int32_t, Channel> channels;
  std::vector<vqz::PortForwardOpened> refusals;
  std::string failure;
  bool reading = true;
  bool read_done = false;
  std::vector<vqz::Message> updates;

  // Reads until told to stop or the stream fails, applying every channel frame.
  asio::awaitable<void> read_loop() {
    co_await read_frames();
    read_done = true;
  }

  asio::awaitable<void> read_frames() {
    while (reading) {
      auto message = co_await test_rendezvous::receive_message(stream, 30'000);
      if (!message) {
        if (reading) failure = "read: " + message.error().message();
        co_return;
      }
      if (!message->has_port_forward_channel()) continue;
      const auto& frame = message->port_forward_channel();
      if (frame.has_opened()) {
        auto it = channels.find(frame.opened().channel_id);
        if (!frame.opened().success) refusals.push_back(frame.opened());
        if (it == channels.end()) continue;
        it->second.opened = frame.opened();
        if (frame.opened().success && frame.opened().window > kInitialWindow)
          it->second.credit += frame.opened().window - kInitialWindow;
      } else if (frame.has_data()) {
        auto& ch = channels[frame.data().channel_id];
        const auto& bytes = frame.data().data;
        ch.received.insert(ch.received.end(), bytes.data(), bytes.data() + bytes.size());
        ch.unreturned += charge(bytes.size());
        if (ch.unreturned >= kCreditBatch) {
          // Sent by the writer: one sender on a sealed stream at a time.
          vqz::Message update;
          auto& u = update.mut_port_forward_channel().mut_window_update();
          u.channel_id = frame.data().channel_id;
          u.add = ch.unreturned;
          ch.unreturned = 0;
          updates.push_back(std::move(update));
        }
      } else if (frame.has_window_update()) {
        auto& ch = channels[frame.window_update().channel_id];
        ch.credit = std::min<std::uint64_t>(std::uint64_t{ch.credit} + frame.window_update().add,
                                            kMaxWindow);
      } else if (frame.has_close()) {
        channels[frame.close().channel_id].closed_by_host = true;
      }
    }
  }

  // Sends every channel's bytes within its credit until each came back whole.
  asio::awaitable<void> write_loop(std::chrono::seconds within) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      bool all_back = true;
      bool sent_any = false;
      for (auto pending = std::exchange(updates, {}); auto& update : pending) {
        if (!co_await test_rendezvous::send_message(stream, update)) {
          failure = "credit";
          co_return;
        }
      }
      for (auto& [id, ch] : channels) {
        if (ch.received.size() < ch.size) all_back = false;
        if (ch.sent >= ch.size || ch.credit < 64 || !ch.opened) continue;
        const std::size_t n = std::min<std::size_t>({kChunk, ch.size - ch.sent, ch.credit});
        std::vector<std::uint8_t> bytes(n);
        for (std::size_t k = 0; k < n; ++k) bytes[k] = pattern(id, ch.sent + k);
        vqz::Message m;
        auto& d = m.mut_port_forward_channel().mut_data();
        d.channel_id = id;
        d.data = base::proto::Bytes(std::span<const std::uint8_t>(bytes));
        ch.credit -= charge(n);
        ch.sent += n;
        sent_any = true;
        if (!co_await test_rendezvous::send_message(stream, m)) {
          failure = "send";
          co_return;
        }
      }
      if (all_back || !failure.empty()) co_return;
      if (std::chrono::steady_clock::now() > deadline) {
        failure = "not everything came back in time";
        co_return;
      }
      if (!sent_any) {
        pause.expires_after(std::chrono::milliseconds(2));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
  }

  asio::awaitable<bool> wait_for(std::function<bool()> done, std::chrono::seconds within) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline || !failure.empty()) co_return false;
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return true;
  }
};

struct Outcome {
  std::optional<vqz::LoginResponse> login;
  std::string failure;
  std::map<std::int32_t, Channel> channels;
  std::vector<vqz::PortForwardOpened> refusals;
};

class PortForwardMuxTest : public RegisteredServerTest {
 protected:
  void start() {
    start_registered({{"verification-method", "use-permanent-password"}}, [this] {
      EXPECT_TRUE(base::write_file_atomic(
          home_->config_dir() / "quorvaneinternal" / "QuorvaneInternal.toml",
          "password = '" + std::string(kPassword) + "'\nsalt = '" + std::string(kSalt) + "'\n"));
    });
    ASSERT_FALSE(id_.empty()) << diagnostics();
  }

  // Logs in for 127.0.0.1:`port` with `multiplex` set, then runs `script` on the session.
  Outcome session(std::uint16_t port,
                  std::function<asio::awaitable<void>(Session&, Outcome&)> script) {
    test_rendezvous::TestPeer peer(peer_settings());
    return run([](test_rendezvous::TestPeer& peer, std::string id, std::uint16_t port,
                  std::function<asio::awaitable<void>(Session&, Outcome&)> script)
                   -> asio::awaitable<Outcome> {
      Outcome o;
      auto connection = co_await peer.connect(id);
      if (!connection) {
        o.failure = "connect: " + connection.error().message();
        co_return o;
      }
      auto& stream = connection->stream;
      std::optional<vqz::Message> hash;
      for (int i = 0; i < 10 && !hash; ++i) {
        auto m = co_await test_rendezvous::receive_message(stream, 5000);
        if (!m) break;
        if (m->has_hash()) hash = std::move(*m);
      }
      if (!hash) {
        o.failure = "no hash";
        co_return o;
      }
      vqz::PortForward forward;
      forward.host = "127.0.0.1";
      forward.port = port;
      forward.multiplex = true;
      vqz::Message login = test_rendezvous::login_message(
          {.id = id, .session_id = 4713, .password = std::string(kPassword), .session = forward},
          hash->hash());
      if (!co_await test_rendezvous::send_message(stream, login)) co_return o;
      for (int i = 0; i < 20 && !o.login; ++i) {
        auto m = co_await test_rendezvous::receive_message(stream, 10'000);
        if (!m) break;
        if (m->has_login_response()) o.login = m->login_response();
      }
      if (!o.login || !o.login->has_peer_info()) co_return o;
      Session s(stream);
      asio::co_spawn(co_await asio::this_coro::executor, s.read_loop(), asio::detached);
      co_await script(s, o);
      s.reading = false;
      o.failure = s.failure;
      o.channels = std::move(s.channels);
      o.refusals = std::move(s.refusals);
      stream.close();
      // The reader lets go of the session before it goes.
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (int i = 0; i < 2000 && !s.read_done; ++i) {
        pause.expires_after(std::chrono::milliseconds(5));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      co_return o;
    }(peer, id_, port, std::move(script)));
  }
};

TEST_F(PortForwardMuxTest, ChannelsEchoEveryByteOtherTargetsAreRefusedAndTheEndClosesThem) {
  test_support::EchoTarget echo{2};
  start();
  const std::uint16_t port = echo.port();
  // 1 byte to 3 MiB: the larger ones need credit returned many times in both directions.
  const std::vector<std::size_t> sizes = {1, 10, 65'536, 65'537, 300'000, 1u << 20, 3u << 20};
  Outcome o = session(port, [&](Session& s, Outcome&) -> asio::awaitable<void> {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const auto id = static_cast<std::int32_t>(i + 1);
      s.channels[id].size = sizes[i];
      co_await test_rendezvous::send_message(s.stream, open_frame(id, "127.0.0.1", port));
    }
    // Not the login's target: another port, and the same one by another name.
    co_await test_rendezvous::send_message(s.stream, open_frame(100, "127.0.0.1", port ^ 1));
    co_await test_rendezvous::send_message(s.stream, open_frame(101, "localhost", port));
    co_await s.wait_for(
        [&] {
          for (const auto& [id, ch] : s.channels)
            if (!ch.opened) return false;
          return s.refusals.size() >= 2;
        },
        std::chrono::seconds(20));
    co_await s.write_loop(std::chrono::seconds(120));
  });
  ASSERT_TRUE(o.login && o.login->has_peer_info())
      << (o.login ? o.login->error() : o.failure) << "\n"
      << diagnostics();
  ASSERT_TRUE(o.login->peer_info().features.has_value());
  EXPECT_TRUE(o.login->peer_info().features->port_forward_mux);
  EXPECT_EQ(o.failure, "") << diagnostics();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto id = static_cast<std::int32_t>(i + 1);
    const Channel& ch = o.channels[id];
    ASSERT_TRUE(ch.opened) << id;
    EXPECT_TRUE(ch.opened->success) << ch.opened->message;
    EXPECT_EQ(ch.opened->window, kMaxWindow);
    ASSERT_EQ(ch.received.size(), sizes[i]) << "channel " << id;
    std::size_t first_difference = sizes[i];
    for (std::size_t k = 0; k < sizes[i] && first_difference == sizes[i]; ++k)
      if (ch.received[k] != pattern(id, k)) first_difference = k;
    EXPECT_EQ(first_difference, sizes[i]) << "channel " << id;
    EXPECT_FALSE(ch.closed_by_host);
  }
  ASSERT_EQ(o.refusals.size(), 2u);
  for (const auto& r : o.refusals) {
    EXPECT_EQ(r.message, "Port forward target not authorized");
    EXPECT_EQ(r.window, 0u);
  }
  EXPECT_EQ(echo.accepted(), static_cast<int>(sizes.size()));
  // The session's end ends every channel's connection to the target.
  for (int i = 0; i < 2000 && echo.ended() < echo.accepted(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(echo.ended(), echo.accepted()) << diagnostics();
}

TEST_F(PortForwardMuxTest, TheTwoHundredFiftySeventhLiveChannelIsRefused) {
  test_support::EchoTarget echo{2};
  start();
  const std::uint16_t port = echo.port();
  Outcome o = session(port, [&](Session& s, Outcome&) -> asio::awaitable<void> {
    for (std::int32_t id = 1; id <= 256; ++id) {
      s.channels[id];
      co_await test_rendezvous::send_message(s.stream, open_frame(id, "127.0.0.1", port));
    }
    co_await s.wait_for(
        [&] {
          for (const auto& [id, ch] : s.channels)
            if (!ch.opened) return false;
          return true;
        },
        std::chrono::seconds(60));
    co_await test_rendezvous::send_message(s.stream, open_frame(257, "127.0.0.1", port));
    co_await s.wait_for([&] { return !s.refusals.empty(); }, std::chrono::seconds(20));
  });
  ASSERT_TRUE(o.login && o.login->has_peer_info())
      << (o.login ? o.login->error() : o.failure) << "\n"
      << diagnostics();
  int opened = 0;
  for (const auto& [id, ch] : o.channels)
    if (ch.opened && ch.opened->success) ++opened;
  EXPECT_EQ(opened, 256);
  ASSERT_EQ(o.refusals.size(), 1u);
  EXPECT_EQ(o.refusals[0].channel_id, 257);
  EXPECT_EQ(o.refusals[0].message, "Too many port forward channels");
}

}  // namespace
