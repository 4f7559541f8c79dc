#include "libs/vqz_common/transport/http_connect.h"

#include <gtest/gtest.h>

namespace vqz_common::transport {
namespace {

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

}  // namespace
}  // namespace vqz_common::transport
