#include "libs/vqz_common/transport/http_connect.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <condition_variable>
#include <mutex>

#include "libs/vqz_common/transport/proxy_test_support.h"

namespace vqz_common::transport {
namespace {

using asio::ip::tcp;
using testing::ScriptedServer;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ConnectRequest, ExactBytes) {
  EXPECT_EQ(build_connect_request(DomainTarget{"srv", 21116}, std::nullopt),
            "CONNECT srv:21116 HTTP/1.1\r\nHost: srv:21116\r\n\r\n");
  EXPECT_EQ(build_connect_request(Endpoint(asio::ip::make_address("10.1.2.3"), 80),
                                  Credentials{"Aladdin", "open sesame"}),
            "CONNECT 10.1.2.3:80 HTTP/1.1\r\nHost: 10.1.2.3:80\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
}

TEST(ResponseHead, ParserKinds) {
  struct Case {
    std::string head;
    std::optional<std::uint16_t> code;
    std::optional<HttpParseErrorKind> error;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", 200, std::nullopt},
      {"\r\nHTTP/1.0 407 Auth\r\nProxy-Authenticate: Basic\r\n\r\n", 407, std::nullopt},
      {"HTTP/1.1 200\r\n\r\n", 200, std::nullopt},
      {"HTTP/1.1 2x0 OK\r\n\r\n", std::nullopt, HttpParseErrorKind::kStatus},
      {"HTTP/3.0 200 OK\r\n\r\n", std::nullopt, HttpParseErrorKind::kVersion},
      {"HTTP/1.1 200 OK\rX\n\r\n", std::nullopt, HttpParseErrorKind::kNewLine},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", std::nullopt, HttpParseErrorKind::kHeaderName},
      {"HTTP/1.1 200 OK\r\nName: a\x01\r\n\r\n", std::nullopt, HttpParseErrorKind::kHeaderValue},
      {"HTTP/1.1 200 OK\r\n", 200, std::nullopt},
      {"\r\n\r\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_response_head(c.head);
    if (c.error) {
      ASSERT_FALSE(parsed) << c.head;
      EXPECT_EQ(parsed.error(), *c.error) << c.head;
    } else {
      ASSERT_TRUE(parsed) << c.head;
      EXPECT_EQ(parsed->code, c.code) << c.head;
    }
  }
  std::string sixteen = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 16; ++i) sixteen += "A: b\r\n";
  EXPECT_TRUE(check_connect_response(sixteen + "\r\n"));
  EXPECT_EQ(check_connect_response(sixteen + "A: b\r\n\r\n").error().text(),
            "HTTP parse error: too many headers");
}

TEST(ResponseHeadReader, StopsAtTheEndOfTheHeadAndBoundsEveryLine) {
  ResponseHeadReader reader;
  std::size_t consumed = 0;
  std::string_view input = "HTTP/1.1 200 OK\r\n\r\nTUNNELLED";
  ASSERT_EQ(reader.feed(bytes(input.substr(0, 10)), consumed).value(),
            ResponseHeadReader::State::kNeedMore);
  EXPECT_EQ(consumed, 10u);
  ASSERT_EQ(reader.feed(bytes(input.substr(10)), consumed).value(),
            ResponseHeadReader::State::kComplete);
  EXPECT_EQ(input.substr(10 + consumed), "TUNNELLED");

  // One endless line: refused once it passes the limit, not when a line feed finally comes.
  ResponseHeadReader endless;
  std::string no_newline(1 << 20, 'a');
  auto state = endless.feed(bytes(no_newline), consumed);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().text(), "The maximum response header length is exceeded: 4097");
  EXPECT_EQ(consumed, 4097u);

  ResponseHeadReader lf_only;
  EXPECT_EQ(lf_only.feed(bytes("HTTP/1.1 200 OK\n\n"), consumed).value(),
            ResponseHeadReader::State::kNeedMore);
  EXPECT_EQ(lf_only.end_of_stream().text(), "The end of file is reached");
}

// A proxy that records every byte it receives on each connection and answers 200 once it has a
// whole request head.
class RecordingProxy {
 public:
  RecordingProxy()
      : server_(std::in_place, [this](tcp::socket& s) {
          std::string got;
          bool answered = false;
          std::array<char, 4096> buf{};
          for (;;) {
            boost::system::error_code ec;
            const std::size_t n = s.read_some(asio::buffer(buf), ec);
            if (ec) break;
            got.append(buf.data(), n);
            if (!answered && got.find("\r\n\r\n") != std::string::npos) {
              asio::write(s, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\n\r\n")), ec);
              answered = true;
            }
          }
          std::lock_guard lock(mutex_);
          received_.push_back(std::move(got));
          served_.notify_all();
        }) {}

  // What each connection brought, once `connections` have ended (or after 10 s).
  std::vector<std::string> received(std::size_t connections) {
    {
      std::unique_lock lock(mutex_);
      served_.wait_for(lock, std::chrono::seconds(10),
                       [&] { return received_.size() >= connections; });
    }
    server_.reset();
    std::lock_guard lock(mutex_);
    return received_;
  }
  tcp::endpoint endpoint() const { return server_->endpoint(); }

 private:
  std::mutex mutex_;
  std::condition_variable served_;
  std::vector<std::string> received_;
  std::optional<ScriptedServer> server_;
};

ProxyResult<void> connect_through(const tcp::endpoint& proxy, const ProxyTarget& target) {
  asio::io_context io;
  ProxyDescription description;
  description.kind = ProxyKind::kHttp;
  description.credentials = Credentials{"user", "secret"};
  std::optional<ProxyResult<void>> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket(io);
        socket.connect(proxy);
        auto tunnel = co_await http_connect(AnyStream(std::move(socket)), description, target);
        if (tunnel) {
          result.emplace();
        } else {
          result = std::unexpected(tunnel.error());
        }
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  if (!result) return proxy_error(ProxyError::EndOfFile{});
  return *result;
}

// A target is written into the request line and the Host line: a line break in it would start a
// header, or a whole second request sent with the user's credentials. Such a target is refused
// before a byte goes to the proxy.
TEST(HttpConnect, TargetWithControlBytesIsRefusedAndNothingIsSent) {
  const std::string bad_hosts[] = {
      "evil.example\r\nX-Injected: yes",
      "evil.example:443 HTTP/1.1\r\nHost: evil.example:443\r\n\r\nGET http://x/ HTTP/1.1\r\nA: b",
      "lf\nonly",
      "cr\ronly",
      std::string("nul\0byte", 8),
      "tab\there",
      "space here",
      "del\x7f",
      "esc\x1b[0m",
  };
  for (const auto& host : bad_hosts) {
    SCOPED_TRACE(::testing::PrintToString(host));
    RecordingProxy proxy;
    auto result = connect_through(proxy.endpoint(), DomainTarget{host, 443});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              "Target parse error: Target address is invalid: invalid address format");
    const auto received = proxy.received(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], "");
  }

  // The same proxy takes a sound name, IP address or a name in UTF-8, byte for byte.
  const ProxyTarget good[] = {
      DomainTarget{"relay.example", 21117},
      DomainTarget{"b\xc3\xbc"
                   "cher.example",
                   443},
      Endpoint(asio::ip::make_address("::1"), 443),
  };
  for (const auto& target : good) {
    RecordingProxy proxy;
    EXPECT_TRUE(connect_through(proxy.endpoint(), target));
    const auto received = proxy.received(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], build_connect_request(target, Credentials{"user", "secret"}));
  }
}

}  // namespace
}  // namespace vqz_common::transport
