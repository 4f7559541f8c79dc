// ctest-label: integration
#include "libs/vqz_common/transport/websocket_stream.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <optional>

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/transport/any_stream_test_support.h"
#include "libs/vqz_common/transport/proxy_test_support.h"
#include "libs/vqz_common/transport/stream_soak_test_support.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "libs/vqz_common/transport/tls_test_support.h"

namespace vqz_common::transport {
namespace {

using testing::read_head;
using testing::ScriptedServer;
using transport::testing::run;
namespace ws = beast::websocket;
using transport::SessionEncryption;

constexpr std::uint64_t kTimeout = 2000;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Echoes binary messages; before that it pings and sends one text message when asked to.
template <class Stream>
void serve_websocket(Stream& stream, bool greet_with_text) {
  ws::stream<Stream&> socket(stream);
  boost::system::error_code ec;
  socket.accept(ec);
  if (ec) return;
  if (greet_with_text) {
    socket.ping({}, ec);
    socket.text(true);
    socket.write(asio::buffer(std::string("hello")), ec);
  }
  beast::flat_buffer buffer;
  while (!ec) {
    socket.read(buffer, ec);
    if (ec) return;
    socket.binary(true);
    socket.write(buffer.data(), ec);
    buffer.consume(buffer.size());
  }
}

class WebSocketTest : public testing::TlsRecordsFixture {
 protected:
  asio::awaitable<base::Result<transport::FramedStream>> open(std::string url,
                                                              std::uint64_t timeout = kTimeout) {
    return open_websocket(std::move(url), std::nullopt, timeout, tls_memory_, std::nullopt);
  }

  testing::TestCertificate cert_ = testing::make_self_signed_certificate();
  asio::io_context io_;
};

TEST_F(WebSocketTest, PlainEchoTextBeforeTheKeyAndPingsAreSkipped) {
  ScriptedServer server([](tcp::socket& s) { serve_websocket(s, true); });
  auto result = run(io_, [&]() -> asio::awaitable<base::Result<std::string>> {
    auto stream = co_await open(fmt::format("ws://127.0.0.1:{}/ws/id", server.port()));
    if (!stream) co_return std::unexpected(stream.error());
    EXPECT_EQ(stream->kind(), transport::TransportKind::kWebSocket);
    EXPECT_EQ(stream->local_addr().address().to_string(), "127.0.0.1");
    auto text = co_await stream->next();
    EXPECT_EQ(text.value().value().to_vector(), bytes_of("hello"));
    auto payload = bytes_of("binary payload");
    if (auto sent = co_await stream->send(payload); !sent) co_return std::unexpected(sent.error());
    auto echoed = co_await stream->next();
    if (!echoed) co_return std::unexpected(echoed.error());
    co_return std::string(echoed->value().begin(), echoed->value().end());
  }());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, "binary payload");
  EXPECT_EQ(tls_memory_.tls_type(fmt::format("ws://127.0.0.1:{}", server.port())), TlsType::kPlain);
}

TEST_F(WebSocketTest, SealedPayloadsAndTextAfterTheKey) {
  ScriptedServer server([](tcp::socket& s) { serve_websocket(s, false); });
  run(io_, [&]() -> asio::awaitable<void> {
    auto stream = co_await open(fmt::format("ws://127.0.0.1:{}", server.port()));
    EXPECT_TRUE(stream);
    if (!stream) co_return;
    transport::Key key{};
    key[0] = 7;
    stream->set_encryption(SessionEncryption::shared_key(key), test_stream_threads());
    // The server echoes the sealed bytes, which open under the same key and the next number.
    EXPECT_TRUE(co_await stream->send(bytes_of("secret")));
    auto echoed = co_await stream->next();
    EXPECT_TRUE(echoed && *echoed);
    if (echoed && *echoed) {
      EXPECT_EQ((*echoed)->to_vector(), bytes_of("secret"));
    }
    // send_bytes seals as well once the key is set.
    EXPECT_TRUE(co_await stream->send_bytes(bytes_of("x")));
    auto sealed_bytes = co_await stream->next();
    EXPECT_TRUE(sealed_bytes && *sealed_bytes);
    if (sealed_bytes && *sealed_bytes) {
      EXPECT_EQ((*sealed_bytes)->to_vector(), bytes_of("x"));
    }
    // Unsealed bytes echoed back, the same rule as on TCP: 0 or 1 bytes cannot have been
    // sealed and are skipped without using a receive number; 2 to 15 bytes (too short for a
    // seal) use one and fail, so the stream stays in step with a sender that counted them.
    auto* transport = stream->get_if<WebSocketStream>();
    EXPECT_NE(transport, nullptr);
    if (transport == nullptr) co_return;
    EXPECT_EQ(stream->encryption()->receive_sequence(), 2u);
    EXPECT_TRUE(co_await transport->websocket_send_message(bytes_of("x")));
    EXPECT_TRUE(co_await transport->websocket_send_message(bytes_of("short")));
    auto short_frame = co_await stream->next();
    EXPECT_FALSE(short_frame);
    if (!short_frame) {
      EXPECT_EQ(short_frame.error().message(), "decryption error");
    }
    EXPECT_EQ(stream->encryption()->receive_sequence(), 3u);
  }());
}

TEST_F(WebSocketTest, TextFrameAfterTheKeyIsRefused) {
  ScriptedServer server([](tcp::socket& s) {
    ws::stream<tcp::socket&> socket(s);
    boost::system::error_code ec;
    socket.accept(ec);
    beast::flat_buffer buffer;
    socket.read(buffer, ec);  // the client's go-ahead
    socket.text(true);
    socket.write(asio::buffer(std::string("plain")), ec);
    socket.read(buffer, ec);
  });
  run(io_, [&]() -> asio::awaitable<void> {
    auto stream = co_await open(fmt::format("ws://127.0.0.1:{}", server.port()));
    EXPECT_TRUE(stream);
    if (!stream) co_return;
    stream->set_encryption(SessionEncryption::shared_key({}), test_stream_threads());
    EXPECT_TRUE(co_await stream->send_bytes(bytes_of("go")));
    auto got = co_await stream->next();
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_EQ(got.error().message(),
                "WebSocket text frame received after encryption was enabled");
      EXPECT_EQ(got.error().kind(), base::ErrorKind::kInvalidData);
    }
  }());
}

TEST_F(WebSocketTest, ReceiveTimeOutKeepsTheReadUnderWay) {
  ScriptedServer server([](tcp::socket& s) {
    ws::stream<tcp::socket&> socket(s);
    boost::system::error_code ec;
    socket.accept(ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    socket.binary(true);
    socket.write(asio::buffer(std::string("late but whole")), ec);
    beast::flat_buffer buffer;
    socket.read(buffer, ec);
  });
  run(io_, [&]() -> asio::awaitable<void> {
    auto stream = co_await open(fmt::format("ws://127.0.0.1:{}", server.port()));
    EXPECT_TRUE(stream);
    if (!stream) co_return;
    auto early = co_await stream->recv_timeout(50);
    EXPECT_TRUE(early && !*early);
    auto late = co_await stream->recv_timeout(2000);
    EXPECT_TRUE(late && *late);
    if (late && *late) {
      EXPECT_EQ((*late)->to_vector(), bytes_of("late but whole"));
    }
  }());
}

TEST_F(WebSocketTest, HttpServerThatRefusesTheUpgrade) {
  struct Case {
    std::string status;
    std::string error;
  };
  const Case cases[] = {
      {"301 Moved Permanently",
       "WebSocket connection failed (HTTP error: 301 Moved Permanently). The server may not "
       "support WebSocket."},
      {"308 Permanent Redirect",
       "WebSocket connection failed (HTTP error: 308 Permanent Redirect). The server may not "
       "support WebSocket."},
      {"404 Not Found", "WebSocket error: HTTP error: 404 Not Found"},
  };
  testing::LogCapture::get().take();
  for (const auto& c : cases) {
    ScriptedServer server([&](tcp::socket& s) {
      (void)read_head(s);
      boost::system::error_code ec;
      asio::write(
          s, asio::buffer(fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\n\r\n", c.status)), ec);
    });
    auto result = run(io_, open(fmt::format("ws://127.0.0.1:{}/ws/relay", server.port())));
    ASSERT_FALSE(result);
    EXPECT_EQ(testing::matching(testing::LogCapture::get().take(), "tls_type Plain").size(), 1u);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(server.accepted(), 1);  // ws: no other TLS set-up to try
  }
}

TEST_F(WebSocketTest, RefusedWssWalksTheWholeChain) {
  auto& capture = testing::LogCapture::get();
  const testing::ClosedPort closed;
  const auto url = fmt::format("wss://127.0.0.1:{}", closed.port());
  for (bool insecure : {true, false}) {
    SCOPED_TRACE(insecure);
    tls_memory_.clear();
    config::set_option("allow-insecure-tls-fallback", insecure ? "Y" : "");
    capture.take();
    auto result = run(io_, open(url));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("WebSocket error: "))
        << result.error().message();
    auto lines = capture.take();
    // Each warning announces one more attempt; the error log ends the chain.
    EXPECT_EQ(testing::matching(lines, "next").size(), insecure ? 3u : 1u);
    auto final_lines = testing::matching(lines, "WebSocket connection failed with tls_type");
    ASSERT_EQ(final_lines.size(), 1u);
    EXPECT_TRUE(
        final_lines[0].starts_with("WebSocket connection failed with tls_type NativeTls: " + url))
        << final_lines[0];
  }
}

TEST_F(WebSocketTest, SilentServerTimesOutWithoutFallback) {
  ScriptedServer server([](tcp::socket& s) {
    char c[64];
    boost::system::error_code ec;
    while (!ec) s.read_some(asio::buffer(c), ec);
  });
  auto result = run(io_, open(fmt::format("wss://127.0.0.1:{}", server.port()), 200));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "deadline has elapsed");
  EXPECT_EQ(server.accepted(), 1);
}

// A wss server with the test's self-signed certificate.
std::unique_ptr<ScriptedServer> wss_server(const testing::TestCertificate& cert) {
  auto ctx = testing::server_context(cert);
  return std::make_unique<ScriptedServer>([ctx](tcp::socket& s) {
    asio::ssl::stream<tcp::socket&> tls_stream(s, *ctx);
    boost::system::error_code ec;
    tls_stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) serve_websocket(tls_stream, false);
  });
}

TEST_F(WebSocketTest, SelfSignedWssWithTheInsecureFallback) {
  config::set_option("allow-insecure-tls-fallback", "Y");
  auto server = wss_server(cert_);
  auto url = fmt::format("wss://127.0.0.1:{}/ws/id", server->port());
  auto result = run(io_, [&]() -> asio::awaitable<base::Result<std::vector<std::uint8_t>>> {
    auto stream = co_await open(url);
    if (!stream) co_return std::unexpected(stream.error());
    (void)co_await stream->send(bytes_of("over tls"));
    auto echoed = co_await stream->next();
    if (!echoed) co_return std::unexpected(echoed.error());
    co_return echoed->value_or(base::proto::Bytes()).to_vector();
  }());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, bytes_of("over tls"));
  EXPECT_EQ(server->accepted(), 2);
  EXPECT_EQ(tls_memory_.tls_type(url), TlsType::kBuiltinTls);
  EXPECT_EQ(tls_memory_.accept_invalid_certs(url), true);
  // The record sends the next connection straight to the variant that worked.
  ASSERT_TRUE(run(io_, open(url)));
  EXPECT_EQ(server->accepted(), 3);
}

TEST_F(WebSocketTest, SelfSignedWssWithoutTheFallbackFailsAndRecordsNothing) {
  auto server = wss_server(cert_);
  auto url = fmt::format("wss://127.0.0.1:{}", server->port());
  auto result = run(io_, open(url));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("WebSocket error: "))
      << result.error().message();
  EXPECT_EQ(server->accepted(), 2);
  EXPECT_FALSE(tls_memory_.tls_type(url));
}

TEST_F(WebSocketTest, TrustedWssVerifiesAndNoRootsFallsBackToAVerifyingDefault) {
  test_support::TempDir dir;
  auto server = wss_server(cert_);
  auto url = fmt::format("wss://localhost:{}", server->port());
  {
    testing::TrustStoreOverride trust(dir.path(), cert_.cert_pem);
    ASSERT_TRUE(run(io_, open(url)));
    EXPECT_EQ(server->accepted(), 1);
    EXPECT_EQ(tls_memory_.accept_invalid_certs(url), false);
  }
  tls_memory_.clear();
  {
    testing::TrustStoreOverride no_roots(dir.path() / "empty", "");
    EXPECT_FALSE(verified_tls_config());
    auto result = run(io_, open(url));
    EXPECT_FALSE(result);  // the default set-up still refuses the unknown certificate
  }
}

TEST_F(WebSocketTest, SelfSignedWssThroughMicrosocksFallsBackOverNewTunnels) {
  auto binary = base::find_executable("microsocks");
  if (!binary) GTEST_SKIP() << "microsocks is not installed";
  auto port = testing::free_port();
  testing::ChildServer socks({*binary, "-i", "127.0.0.1", "-p", std::to_string(port)}, port);
  ASSERT_TRUE(socks.ready());
  config::set_option("allow-insecure-tls-fallback", "Y");
  auto server = wss_server(cert_);
  auto url = fmt::format("wss://localhost:{}/ws/relay", server->port());
  config::Socks5Server settings{fmt::format("socks5://127.0.0.1:{}", port), "", ""};
  auto result = run(io_, [&]() -> asio::awaitable<base::Result<std::vector<std::uint8_t>>> {
    auto stream = co_await open_websocket(url, std::nullopt, kTimeout, tls_memory_, settings);
    if (!stream) co_return std::unexpected(stream.error());
    (void)co_await stream->send(bytes_of("via socks"));
    auto echoed = co_await stream->next();
    if (!echoed) co_return std::unexpected(echoed.error());
    co_return echoed->value_or(base::proto::Bytes()).to_vector();
  }());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, bytes_of("via socks"));
  EXPECT_EQ(server->accepted(), 2);
  EXPECT_EQ(tls_memory_.accept_invalid_certs(url), true);
}

TEST_F(WebSocketTest, ThroughAProxyTheDefaultPortIsAsked) {
  std::string request;
  ScriptedServer proxy([&](tcp::socket& s) {
    request = read_head(s);
    boost::system::error_code ec;
    asio::write(s, asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\n\r\n")), ec);
  });
  config::Socks5Server settings{fmt::format("http://127.0.0.1:{}", proxy.port()), "", ""};
  auto result = run(io_, open_websocket("ws://example.test/ws/id", std::nullopt, kTimeout,
                                        tls_memory_, settings));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "The HTTP code is not equal 200: 502");
  EXPECT_TRUE(request.starts_with("CONNECT example.test:80 HTTP/1.1\r\n")) << request;
  EXPECT_EQ(proxy.accepted(), 1);  // a proxy failure ends the attempt
  run(io_,
      open_websocket("wss://example.test/ws/id", std::nullopt, kTimeout, tls_memory_, settings));
  EXPECT_TRUE(request.starts_with("CONNECT example.test:443 HTTP/1.1\r\n")) << request;
}

// Thousands of messages with gaps of 0 to 2 ms against 1 ms receive deadlines, on one thread and
// on four: a message that arrives in the turn its deadline fires is neither dropped nor allowed
// to leave the stream without a read under way.
// A message of 20 MiB is past WebSocket's default limit until the largest message is raised.
TEST_F(WebSocketTest, LargeMessageTakenOnlyOnceTheLimitIsRaised) {
  for (bool raised : {false, true}) {
    SCOPED_TRACE(raised ? "raised" : "default");
    ScriptedServer server([](tcp::socket& s) {
      ws::stream<tcp::socket&> socket(s);
      boost::system::error_code ec;
      socket.accept(ec);
      if (ec) return;
      socket.binary(true);
      std::vector<std::uint8_t> big(20 * 1024 * 1024, 0x42);
      socket.write(asio::buffer(big), ec);
      beast::flat_buffer buffer;
      while (!ec) socket.read(buffer, ec);
    });
    auto result = run(io_, [&]() -> asio::awaitable<base::Result<std::size_t>> {
      auto stream = co_await open(fmt::format("ws://127.0.0.1:{}", server.port()));
      if (!stream) co_return std::unexpected(stream.error());
      if (raised) {
        stream->get_if<WebSocketStream>()->set_max_message_size(64 * 1024 * 1024);
      }
      auto message = co_await stream->recv_timeout(20000);
      stream->close();
      if (!message) co_return std::unexpected(message.error());
      if (!*message) co_return base::make_error("no message");
      co_return (*message)->size();
    }());
    if (raised) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, 20u * 1024 * 1024);
    } else {
      EXPECT_FALSE(result);
    }
  }
}

// Four senders at once on four threads, messages from empty to 300 KiB (every length form),
// against a server that pings after every few messages and now and then stops reading: the
// client's pongs go out while its data frames are part-written, and a frame split by another
// would fail the server's read. The server checks every byte and each sender's order.
TEST_F(WebSocketTest, ConcurrentSendersAndPongsKeepEveryFrameWhole) {
  constexpr int kSenders = 4;
  constexpr int kRounds = 12;
  const std::vector<std::size_t> sizes = {0, 1, 4, 125, 126, 127, 65535, 65536, 65537, 300000};
  auto content = [](int sender, int index, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
      bytes[i] = static_cast<std::uint8_t>(i * 131 + static_cast<std::size_t>(sender) * 17 +
                                           static_cast<std::size_t>(index) * 5 + (i >> 9));
    }
    if (size >= 4) {
      bytes[0] = static_cast<std::uint8_t>(sender);
      bytes[1] = static_cast<std::uint8_t>(index);
      bytes[2] = static_cast<std::uint8_t>(index >> 8);
      bytes[3] = 0xa5;
    }
    return bytes;
  };
  const int per_sender = kRounds * static_cast<int>(sizes.size());
  std::atomic<int> pongs{0};
  std::string failure;
  std::optional<ScriptedServer> server;
  server.emplace([&](tcp::socket& s) {
    ws::stream<tcp::socket&> socket(s);
    boost::system::error_code ec;
    socket.accept(ec);
    socket.read_message_max(1 << 20);
    socket.control_callback([&](ws::frame_type kind, beast::string_view) {
      if (kind == ws::frame_type::pong) ++pongs;
    });
    std::vector<int> next(kSenders, 2);
    int tiny = 0;
    beast::flat_buffer buffer;
    for (int got = 0; got < kSenders * per_sender && !ec; ++got) {
      socket.read(buffer, ec);
      if (ec) {
        failure = "server read: " + ec.message();
        return;
      }
      std::vector<std::uint8_t> message(
          static_cast<const std::uint8_t*>(buffer.data().data()),
          static_cast<const std::uint8_t*>(buffer.data().data()) + buffer.size());
      buffer.consume(buffer.size());
      if (message.size() < 4) {
        ++tiny;
      } else if (message[0] >= kSenders || message[3] != 0xa5) {
        failure = "a message that no sender sent";
        return;
      } else {
        // Each round starts with sizes 0 and 1, which carry no number.
        const int sender = message[0];
        const int index = message[1] | (message[2] << 8);
        if (index != next[sender] ||
            message !=
                content(sender, index, sizes[static_cast<std::size_t>(index) % sizes.size()])) {
          failure = fmt::format("sender {} message {}: wrong bytes or out of order", sender, index);
          return;
        }
        next[sender] = index + 1 + ((index + 1) % static_cast<int>(sizes.size()) == 0 ? 2 : 0);
      }
      if (got % 5 == 0) {
        for (int i = 0; i < 3 && !ec; ++i) socket.ping({}, ec);
      }
      if (got % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    if (tiny != kSenders * kRounds * 2) failure = fmt::format("{} short messages", tiny);
    socket.binary(true);
    socket.write(asio::buffer(std::string("done")), ec);
    while (!ec) socket.read(buffer, ec);
  });
  auto stream = run(io_, open(fmt::format("ws://127.0.0.1:{}", server->port())));
  ASSERT_TRUE(stream) << stream.error().message();
  std::vector<std::string> results(kSenders, "did not finish");
  std::atomic<int> finished{0};
  auto body = [&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto sender = [&](int id) -> asio::awaitable<void> {
      std::string result;
      for (int index = 0; index < per_sender && result.empty(); ++index) {
        const std::size_t size = sizes[static_cast<std::size_t>(index) % sizes.size()];
        auto sent = co_await stream->send_bytes(content(id, index, size));
        if (!sent) result = "send: " + sent.error().message();
      }
      results[static_cast<std::size_t>(id)] = result;
      ++finished;
    };
    for (int id = 0; id < kSenders; ++id) asio::co_spawn(ex, sender(id), asio::detached);
    // The read under way answers the pings.
    auto done = co_await stream->recv_timeout(20000);
    asio::steady_timer wait(ex);
    for (int i = 0; i < 500 && finished < kSenders; ++i) {
      wait.expires_after(std::chrono::milliseconds(10));
      co_await wait.async_wait(asio::use_awaitable);
    }
    if (!done || !*done) co_return "no end from the server";
    for (const auto& r : results) {
      if (!r.empty()) co_return r;
    }
    co_return "ok";
  };
  auto outcome = testing::run_on_threads(
      io_, [&]() -> asio::awaitable<std::string> { co_return co_await body(); }(), 4,
      std::chrono::seconds(40));
  stream->close();
  EXPECT_EQ(outcome, "ok") << "(empty: the run did not end)";
  server.reset();
  EXPECT_EQ(failure, "");
  EXPECT_GT(pongs.load(), 0);
}

// Bytes that differ from one 512-byte block to the next, so that a slipped or repeated block
// shows.
std::vector<std::uint8_t> patterned(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9) + seed);
  }
  return bytes;
}

// A message as large as the server takes (16 MiB), sent while the server does not read yet (the
// socket takes only part of it, the rest goes later) and pings between its reads; the server's
// answer comes in four fragments with a ping between each. Sent on four threads while the read
// under way answers the pings.
TEST_F(WebSocketTest, LargestMessageBesidePingsAndAFragmentedAnswerArriveWhole) {
  constexpr std::size_t kLargest = 16 * 1024 * 1024;
  constexpr std::size_t kFragment = 256 * 1024;
  std::string failure = "server did not finish";
  std::atomic<int> pongs{0};
  std::optional<ScriptedServer> server;
  server.emplace([&](tcp::socket& s) {
    ws::stream<tcp::socket&> socket(s);
    boost::system::error_code ec;
    socket.accept(ec);
    socket.read_message_max(kLargest);
    socket.control_callback([&](ws::frame_type kind, beast::string_view) {
      if (kind == ws::frame_type::pong) ++pongs;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    beast::flat_buffer buffer;
    do {
      socket.read_some(buffer, 1024 * 1024, ec);
      if (!ec) socket.ping({}, ec);
    } while (!ec && !socket.is_message_done());
    const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
    if (ec) {
      failure = "server read: " + ec.message();
      return;
    }
    if (std::vector<std::uint8_t>(data, data + buffer.size()) != patterned(kLargest, 1)) {
      failure = fmt::format("server got {} bytes, not the message sent", buffer.size());
      return;
    }
    buffer.consume(buffer.size());
    socket.binary(true);
    const auto answer = patterned(4 * kFragment, 7);
    for (std::size_t i = 0; i < 4 && !ec; ++i) {
      socket.write_some(i == 3, asio::buffer(answer.data() + i * kFragment, kFragment), ec);
      if (!ec && i < 3) socket.ping({}, ec);
    }
    failure.clear();
    while (!ec) socket.read(buffer, ec);  // until the client goes
  });
  auto stream = run(io_, open(fmt::format("ws://127.0.0.1:{}", server->port())));
  ASSERT_TRUE(stream) << stream.error().message();
  const auto message = patterned(kLargest, 1);
  auto body = [&]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    auto [sent, answer] = co_await (stream->send_bytes(message) && stream->recv_timeout(20000));
    if (!sent) co_return "send: " + sent.error().message();
    if (!answer) co_return "receive: " + answer.error().message();
    if (!*answer) co_return "no answer";
    const auto& got = **answer;
    if (std::vector<std::uint8_t>(got.data(), got.data() + got.size()) !=
        patterned(4 * kFragment, 7)) {
      co_return fmt::format("answer of {} bytes, not the fragments sent", got.size());
    }
    co_return "ok";
  };
  auto outcome = testing::run_on_threads(io_, body(), 4, std::chrono::seconds(40));
  stream->close();
  EXPECT_EQ(outcome, "ok") << "(empty: the run did not end)";
  server.reset();
  EXPECT_EQ(failure, "");
  EXPECT_GT(pongs.load(), 0);
}

// The accepting end's frames go out unmasked (a client refuses masked ones) from the caller's
// bytes; a peer that does not read yet makes the socket take only part of the large ones, and
// their rest follows whole, in order.
TEST_F(WebSocketTest, AcceptingEndSendsUnmaskedFramesWholeToAPeerThatReadsLate) {
  auto pair = testing::tcp_pair(io_);
  const auto local = pair.server.local_endpoint();
  const std::vector<std::size_t> sizes = {0, 1, 125, 126, 65536, 4 * 1024 * 1024, 65537, 300000};
  std::string failure = "reader did not finish";
  std::thread reader([&, socket = std::move(pair.client)]() mutable {
    ws::stream<tcp::socket> peer(std::move(socket));
    boost::system::error_code ec;
    peer.handshake("127.0.0.1", "/", ec);
    if (ec) {
      failure = "handshake: " + ec.message();
      return;
    }
    peer.read_message_max(8 * 1024 * 1024);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    beast::flat_buffer buffer;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      peer.read(buffer, ec);
      if (ec) {
        failure = fmt::format("message {}: {}", i, ec.message());
        return;
      }
      const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
      if (std::vector<std::uint8_t>(data, data + buffer.size()) !=
          patterned(sizes[i], static_cast<std::uint8_t>(i))) {
        failure = fmt::format("message {}: {} bytes, not the ones sent", i, buffer.size());
        return;
      }
      buffer.consume(buffer.size());
    }
    failure.clear();
    while (!ec) peer.read(buffer, ec);  // until the stream goes
  });
  WsConnected accepted{std::make_unique<WsConnection>(WsLayer(AnyStream(std::move(pair.server)))),
                       local, /*accepted=*/true};
  auto upgraded = run(io_, [&]() -> asio::awaitable<boost::system::error_code> {
    auto [ec] = co_await accepted.connection->async_accept(asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }());
  ASSERT_FALSE(upgraded) << upgraded.message();
  auto stream = std::make_unique<WebSocketStream>(std::move(accepted), 10000);
  auto sent = run(io_, [&]() -> asio::awaitable<std::string> {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      auto result = co_await stream->websocket_send_message(
          patterned(sizes[i], static_cast<std::uint8_t>(i)));
      if (!result) co_return fmt::format("send {}: {}", i, result.error().message());
    }
    co_return "ok";
  }());
  EXPECT_EQ(sent, "ok");
  stream->close();
  reader.join();
  EXPECT_EQ(failure, "");
}

// A server that never reads: the sends fill the socket, the next one ends at the send time-out,
// and every send after it fails at once instead of queuing more.
TEST_F(WebSocketTest, PeerThatReadsNothingEndsTheSendAtItsTimeOutAndNothingQueuesAfter) {
  std::promise<void> release;
  auto released = release.get_future().share();
  ScriptedServer server([released](tcp::socket& s) {
    ws::stream<tcp::socket&> socket(s);
    boost::system::error_code ec;
    socket.accept(ec);
    released.wait_for(std::chrono::seconds(20));
  });
  auto stream = run(io_, open(fmt::format("ws://127.0.0.1:{}", server.port())));
  ASSERT_TRUE(stream) << stream.error().message();
  stream->set_send_timeout(300);
  const auto message = patterned(1024 * 1024, 3);
  struct Outcome {
    int sent = 0;
    std::string first_error;
    std::string next_error;
    std::chrono::milliseconds next_took{0};
  };
  auto outcome = run(io_, [&]() -> asio::awaitable<Outcome> {
    Outcome out;
    // Far more than loopback's socket buffers hold.
    for (; out.sent < 256; ++out.sent) {
      auto sent = co_await stream->send_bytes(message);
      if (!sent) {
        out.first_error = sent.error().message();
        break;
      }
    }
    const auto start = std::chrono::steady_clock::now();
    auto next = co_await stream->send_bytes(message);
    out.next_took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (!next) out.next_error = next.error().message();
    co_return out;
  }());
  release.set_value();
  stream->close();
  EXPECT_LT(outcome.sent, 256);
  EXPECT_EQ(outcome.first_error, "deadline has elapsed");
  EXPECT_NE(outcome.next_error, "");
  EXPECT_NE(outcome.next_error, "deadline has elapsed");
  EXPECT_LT(outcome.next_took, std::chrono::milliseconds(250));
}

class WebSocketSoakTest : public WebSocketTest, public ::testing::WithParamInterface<int> {};

TEST_P(WebSocketSoakTest, EveryMessageArrivesOnceInOrder) {
  const int threads = GetParam();
  ScriptedServer server([](tcp::socket& s) {
    ws::stream<tcp::socket&> socket(s);
    boost::system::error_code ec;
    socket.accept(ec);
    socket.binary(true);
    const auto gaps = testing::soak_gaps(testing::kSoakFrames, 11);
    for (std::uint32_t i = 0; i < testing::kSoakFrames && !ec; ++i) {
      if (gaps[i] > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gaps[i]));
      socket.write(asio::buffer(testing::soak_payload(i)), ec);
    }
    beast::flat_buffer buffer;
    socket.read(buffer, ec);  // until the client goes
  });
  auto stream = run(io_, open(fmt::format("ws://127.0.0.1:{}", server.port())));
  ASSERT_TRUE(stream) << stream.error().message();
  auto report = testing::run_on_threads(
      io_, testing::soak_receive(*stream, testing::kSoakFrames, std::chrono::seconds(15)), threads);
  EXPECT_EQ(report.failure, "");
  EXPECT_EQ(report.received, testing::kSoakFrames);
  EXPECT_GT(report.timeouts, 0u);
  stream->close();
}

INSTANTIATE_TEST_SUITE_P(OneAndFourThreads, WebSocketSoakTest, ::testing::Values(1, 4));

}  // namespace
}  // namespace vqz_common::transport
