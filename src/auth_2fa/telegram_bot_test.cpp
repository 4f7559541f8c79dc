// ctest-label: integration
#include "src/auth_2fa/telegram_bot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "libs/vqz_common/transport/any_stream_test_support.h"
#include "libs/vqz_common/transport/tls_test_support.h"
#include "tests/support/temp_home.h"

namespace libquorvane::auth_2fa {
namespace {

namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;
using vqz_common::log::LogCapture;
namespace cfg = vqz_common::config;
namespace tls_testing = vqz_common::transport::testing;

constexpr const char* kToken = "123456:AAH-secret_token";

struct Request {
  std::string target;
  std::string content_type;
  std::string body;
};

// The Bot API's stand-in: HTTPS on loopback with a certificate of its own; records what
// arrives and answers every request with {"ok":true}.
class BotEndpoint {
 public:
  BotEndpoint(asio::io_context& io, const tls_testing::TestCertificate& cert)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        context_(tls_testing::server_context(cert)) {
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  std::string url() const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int connections = 0;
  int handshakes = 0;
  std::vector<Request> requests;

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections;
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    ssl::stream<tcp::socket> stream(std::move(socket), *context_);
    auto [hs] = co_await stream.async_handshake(ssl::stream_base::server,
                                                asio::as_tuple(asio::use_awaitable));
    if (hs) co_return;
    ++handshakes;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [rd, n] =
        co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (rd) co_return;
    requests.push_back({std::string(request.target()),
                        std::string(request[http::field::content_type]), request.body()});
    http::response<http::string_body> response(http::status::ok, 11);
    response.set(http::field::content_type, "application/json");
    response.body() = R"({"ok":true})";
    response.prepare_payload();
    co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }

  tcp::acceptor acceptor_;
  std::shared_ptr<ssl::context> context_;
};

class TelegramBotTest : public tls_testing::TlsRecordsFixture {
 protected:
  void SetUp() override {
    TlsRecordsFixture::SetUp();
    LogCapture::get().take();
  }
  static std::string sealed_record(std::string_view token, std::string chat_id = "42") {
    ByteVector plain(token.begin(), token.end());
    return bot_record(cfg::encrypt_vec_or_original(plain, "00", kSecretLimit), std::move(chat_id));
  }
  static std::string bot_record(const ByteVector& token, std::string chat_id) {
    nlohmann::ordered_json j;
    j["token"] = token;
    j["chat_id"] = chat_id;
    return j.dump();
  }
  static TotpGenerator generator() {
    std::string s = "12345678901234567890";
    return *build_totp({"123456789", ByteVector(s.begin(), s.end()), 6, 0});
  }
  // Runs the loop until `done` holds or two seconds passed.
  static void run_until(asio::io_context& io, const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done() && std::chrono::steady_clock::now() < until) {
      io.run_for(std::chrono::milliseconds(20));
    }
  }

  tls_testing::TestCertificate cert_ = tls_testing::make_self_signed_certificate();
  test_support::TempDir roots_;
  // The code of T=1111111109 is "081804": its leading zero must survive.
  base::FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1111111109))};
};

TEST_F(TelegramBotTest, MessageHasExactlyThreeLines) {
  auto text = telegram_message_text("081804", "123456789", "192.0.2.7");
  EXPECT_EQ(text,
            "2FA code: 081804\n\nA new connection has been established to your device with ID "
            "123456789. The source IP address is 192.0.2.7.");
}

TEST_F(TelegramBotTest, ReaderStrictness) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"token":[49,50],"chat_id":"42"})", true},
      {R"( [ [49,50] , "42" ] )", true},
      {R"({"chat_id":"-100","token":[]})", true},
      {R"({"token":[49,50],"chat_id":"42","note":1})", true},
      {R"({"token":[49,50],"chat_id":"42"} 1)", false},
      {R"({"token":[49,50],"chat_id":"42","chat_id":"43"})", false},
      {R"({"token":[49,50],"token":[49,50],"chat_id":"42"})", false},
      {R"({"token":[49,50]})", false},
      {R"({"token":"12","chat_id":"42"})", false},
      {R"({"token":[49,50],"chat_id":42})", false},
      {R"({"token":[300],"chat_id":"42"})", false},
      {R"([[49,50]])", false},
      {R"([[49,50],"42",1])", false},
      {"{\"token\":[1],\"chat_id\":\"\xc0\xaf\"}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_telegram_bot(c.text).has_value(), c.ok) << c.text;
  }
}

TEST_F(TelegramBotTest, RecordOpensOnlyFromTheSealedForm) {
  auto none = get_telegram_bot(std::string());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto bot = get_telegram_bot(sealed_record(kToken));
  ASSERT_TRUE(bot && *bot);
  EXPECT_EQ((*bot)->token_str, kToken);
  EXPECT_EQ((*bot)->chat_id, "42");
  auto plain = get_telegram_bot(bot_record(ByteVector(kToken, kToken + 6), "42"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "decrypt_vec_or_original telegram bot token failed");
  auto not_utf8 = get_telegram_bot(sealed_record("\xff\xfe token"));
  ASSERT_FALSE(not_utf8);
  EXPECT_FALSE(get_telegram_bot(R"({"token":[1]})"));
  // Without a text the option is read.
  cfg::set_option("bot", sealed_record(kToken, "7"));
  auto stored = get_telegram_bot();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->chat_id, "7");
}

TEST_F(TelegramBotTest, SendsTheCurrentCodeOverVerifiedHttpsAndKeepsTheTokenOutOfTheLog) {
  tls_testing::TrustStoreOverride trust(roots_.path(), cert_.cert_pem);
  asio::io_context io;
  BotEndpoint endpoint(io, cert_);
  NotifyContext context{endpoint.url(), &clock_, [] { return std::string("123456789"); },
                        sealed_record(kToken, "-1001")};
  notify_2fa_code(io.get_executor(), generator(), "192.0.2.7", context);
  // The call only starts the send.
  EXPECT_TRUE(endpoint.requests.empty());
  run_until(io, [&] { return !endpoint.requests.empty(); });
  ASSERT_EQ(endpoint.requests.size(), 1u);
  const auto& r = endpoint.requests[0];
  EXPECT_EQ(r.target, std::string("/bot") + kToken + "/sendMessage");
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, R"({"chat_id":"-1001","text":"2FA code: 081804\n\nA new connection has been )"
                    R"(established to your device with ID 123456789. The source IP address is )"
                    R"(192.0.2.7."})");
  auto log = LogCapture::get().text();
  EXPECT_NE(log.find(endpoint.url() + "/bot<redacted>/sendMessage"), std::string::npos) << log;
  EXPECT_EQ(log.find("AAH-secret"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
}

// A peer that repeats a correct login while the second factor is owed asks for a code each
// time. A connection has one send on its way at a time: a burst of logins opens one request to
// the Bot API, not one per login, and once that send is done the next login sends again. Each
// connection's sends are its own.
TEST_F(TelegramBotTest, AConnectionHasOneSendOnItsWayAtATime) {
  tls_testing::TrustStoreOverride trust(roots_.path(), cert_.cert_pem);
  asio::io_context io;
  BotEndpoint endpoint(io, cert_);
  auto context = [&](std::shared_ptr<std::atomic<bool>> in_flight) {
    return NotifyContext{endpoint.url(), &clock_, [] { return std::string("1"); },
                         sealed_record(kToken), std::move(in_flight)};
  };
  auto first = std::make_shared<std::atomic<bool>>(false);
  auto second = std::make_shared<std::atomic<bool>>(false);
  auto sent = [&](std::size_t requests) {
    run_until(io, [&] { return endpoint.requests.size() >= requests && !*first && !*second; });
    // Whatever else was started arrives meanwhile.
    io.run_for(std::chrono::milliseconds(200));
    return endpoint.requests.size();
  };
  for (int i = 0; i < 20; ++i)
    notify_2fa_code(io.get_executor(), generator(), "192.0.2.7", context(first));
  notify_2fa_code(io.get_executor(), generator(), "192.0.2.8", context(second));
  EXPECT_EQ(sent(2), 2u);
  notify_2fa_code(io.get_executor(), generator(), "192.0.2.7", context(first));
  EXPECT_EQ(sent(3), 3u);
  EXPECT_FALSE(*first);
}

TEST_F(TelegramBotTest, NothingIsSentWithoutAGeneratorABotOrASealedToken) {
  asio::io_context io;
  BotEndpoint endpoint(io, cert_);
  auto unusable = generator();
  unusable.unusable_reason = "invalid 2fa record";
  struct Case {
    std::optional<TotpGenerator> generator;
    std::string record;
    std::string log;
  } cases[] = {
      {std::nullopt, sealed_record(kToken), ""},
      {unusable, sealed_record(kToken), ""},
      {generator(), "", ""},
      {generator(), bot_record(ByteVector(kToken, kToken + 20), "42"),
       "Failed to get telegram bot: decrypt_vec_or_original telegram bot token failed"},
      {generator(), R"({"token":[1],"chat_id":"42"}x)",
       "Failed to get telegram bot: invalid telegram bot record"},
  };
  for (auto& c : cases) {
    LogCapture::get().take();
    notify_2fa_code(io.get_executor(), c.generator, "192.0.2.7",
                    {endpoint.url(), &clock_, [] { return std::string("1"); }, c.record});
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(endpoint.connections, 0) << c.record;
    auto lines = LogCapture::get().take();
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty()) << c.record;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.record;
      EXPECT_EQ(lines[0], c.log);
    }
  }
}

TEST_F(TelegramBotTest, FailedSendsLogOneLineWithoutTheTokenAndNeverRetryInsecurely) {
  asio::io_context io;
  BotEndpoint endpoint(io, cert_);  // its certificate is trusted by nobody here
  auto bot = **get_telegram_bot(sealed_record(kToken));
  const vqz_common::transport::testing::ClosedPort closed;
  const auto closed_url = "https://127.0.0.1:" + std::to_string(closed.port());
  struct Case {
    std::string url;
    int handshakes;
  } cases[] = {
      {endpoint.url(), 0},
      {closed_url, 0},
      {"http://127.0.0.1:" + endpoint.url().substr(endpoint.url().rfind(':') + 1), 0},
  };
  for (const auto& c : cases) {
    LogCapture::get().take();
    const int before = endpoint.connections;
    std::optional<base::Result<void>> result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          result = co_await send_2fa_code_telegram("t", bot, c.url);
        },
        asio::detached);
    run_until(io, [&] { return result.has_value(); });
    ASSERT_TRUE(result) << c.url;
    EXPECT_FALSE(*result) << c.url;
    EXPECT_LE(endpoint.connections - before, 1) << "one attempt only: " << c.url;
    EXPECT_EQ(endpoint.handshakes, 0);
    EXPECT_TRUE(endpoint.requests.empty());
    auto lines = LogCapture::get().take();
    EXPECT_EQ(LogCapture::count(lines, "Failed to send 2fa code to telegram bot: "), 1u) << c.url;
    for (const auto& line : lines) {
      EXPECT_EQ(line.find("AAH-secret"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace libquorvane::auth_2fa
