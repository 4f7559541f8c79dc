// The ID server's HTTP API and the version check on loopback, plain and (with a certificate the
// test made) over TLS.
//
//   --http-status=N           every API answer of the direct listener gets status N
//   --http-token=T            the bearer token the device endpoints accept (default test-token)
//   --http-deploy-result=R    the "result" of a deployment (default OK)
//   --http-release-url=U      the "url" of the version check (absent when not given)
//   --http-version-status=N   the status of the version check (default 200)
//   --http-tls-cert=FILE --http-tls-key=FILE   also listen with TLS ("port https N")
//
// Each request is reported as "event http <plain|tls> <method> <target> auth=<yes|no>
// type=<content type> body=<body>"; a failed TLS handshake as "event http-tls-failed".

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <memory>

#include "libs/base/atomic_file.h"
#include "tools/test-rendezvous/http_endpoints.h"
#include "tools/test-rendezvous/server_tls.h"
#include "tools/test-rendezvous/service.h"

namespace test_rendezvous {

// Built on the first call and shared by reference: start() fills it, then serve_one() here and the
// tunnel's handler pass it to route(), so both ways in answer from the same values.
HttpSettings& http_settings() {
  static HttpSettings settings;
  return settings;
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// Reads one request, reports it and writes one answer. The template lets the same code run over a
// bare socket or a TLS stream; the shutdown, which differs between the two, is left to serve().
template <class Stream>
asio::awaitable<void> serve_one(Stream& stream, ServerContext& ctx, const char* scheme) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  // A body over 1 MiB makes the read below fail, so such a request gets neither an event nor an
  // answer.
  parser.body_limit(1024 * 1024);
  auto [ec, n] =
      co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return;
  auto& req = parser.get();
  HttpExchange exchange;
  exchange.method = std::string(req.method_string());
  exchange.target = std::string(req.target());
  // HTTP header names ignore case, so "Authorization" and "AUTHORIZATION" both land under
  // "authorization". When a header is repeated, the last value wins.
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    exchange.headers[name] = std::string(field.value());
  }
  exchange.body = req.body();
  // Reported before the answer is built and sent, so the event appears even if the client has gone
  // by then.
  ctx.event(std::string("http ") + scheme + " " + describe(exchange));
  HttpReply reply = route(exchange, http_settings());
  // Replaces only the status and keeps the body route() made: with --http-status=503, "/api/x"
  // gets 503 and its usual body. Zero means no override. The tunnel's handler has no such step.
  if (http_settings().api_status != 0 && exchange.target.starts_with("/api/")) {
    reply.status = http_settings().api_status;
  }
  http::response<http::string_body> res;
  res.result(reply.status);
  res.version(11);
  res.set(http::field::content_type, "application/json");
  res.set(http::field::connection, "close");
  res.body() = reply.body;
  // Derives Content-Length from the body, so it must come after the body is set.
  res.prepare_payload();
  co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
}

class HttpService final : public Service {
 public:
  std::string_view name() const override { return "http"; }

  // Checks the numeric options before opening a socket; an error returned here makes main() exit
  // with status 2. Each port is announced only once its acceptor listens, because the number is
  // not known until the bind.
  base::Result<void> start(ServerContext& ctx) override {
    ctx_ = &ctx;
    auto& s = http_settings();
    auto status = ctx.options().get_int("http-status", 0, 0, 999);
    auto version_status = ctx.options().get_int("http-version-status", 200, 100, 999);
    if (!status) return std::unexpected(status.error());
    if (!version_status) return std::unexpected(version_status.error());
    s.api_status = static_cast<unsigned>(*status);
    s.version_status = static_cast<unsigned>(*version_status);
    s.token = ctx.options().get("http-token", "test-token");
    s.deploy_result = ctx.options().get("http-deploy-result", "OK");
    s.release_url = ctx.options().get("http-release-url");
    std::string cert = ctx.options().get("http-tls-cert");
    std::string key = ctx.options().get("http-tls-key");

    plain_ = std::make_unique<tcp::acceptor>(ctx.io());
    if (auto opened = open(*plain_); !opened) return opened;
    ctx.announce_port("http", plain_->local_endpoint().port());
    asio::co_spawn(ctx.io(), accept_loop(*plain_, false), asio::detached);

    // Either option alone is enough to get here, so half a pair goes to load_server_tls() instead
    // of quietly leaving TLS off.
    if (!cert.empty() || !key.empty()) {
      auto tls = load_server_tls(cert, key, "--http-tls-cert/--http-tls-key");
      if (!tls) return std::unexpected(tls.error());
      tls_ = std::move(*tls);
      secure_ = std::make_unique<tcp::acceptor>(ctx.io());
      if (auto opened = open(*secure_); !opened) return opened;
      ctx.announce_port("https", secure_->local_endpoint().port());
      asio::co_spawn(ctx.io(), accept_loop(*secure_, true), asio::detached);
    }
    return {};
  }

  // Closing an acceptor completes its pending accept with an error, the condition on which
  // accept_loop() returns. Without TLS, secure_ is still null.
  void stop() override {
    boost::system::error_code ec;
    if (plain_) plain_->close(ec);
    if (secure_) secure_->close(ec);
  }

 private:
  // Each step runs only if the one before succeeded, so the message carries the first failure.
  // Port 0 lets the system choose.
  static base::Result<void> open(tcp::acceptor& acceptor) {
    boost::system::error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) acceptor.listen(16, ec);
    if (ec) return base::make_error("http listener: " + ec.message());
    return {};
  }

  asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, bool secure) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection runs in its own coroutine, so a slow client does not hold up the next
      // accept.
      asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), secure), asio::detached);
    }
  }

  // Takes the socket by value so that the coroutine owns it while accept_loop() moves on.
  asio::awaitable<void> serve(tcp::socket socket, bool secure) {
    boost::system::error_code ignored;
    if (!secure) {
      co_await serve_one(socket, *ctx_, "plain");
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) {
      ctx_->event("http-tls-failed");
      co_return;
    }
    co_await serve_one(stream, *ctx_, "tls");
    // The result is dropped: a peer that closes without finishing the TLS shutdown is no failure
    // here.
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }

  ServerContext* ctx_ = nullptr;
  std::unique_ptr<asio::ssl::context> tls_;
  std::unique_ptr<tcp::acceptor> plain_;
  std::unique_ptr<tcp::acceptor> secure_;
};

}  // namespace

// main() starts services by ascending order, then by name: "http-tunnel" (5), "rendezvous" (10),
// then "http" before "relay" (both 20).
TEST_RENDEZVOUS_SERVICE("http", 20, [] { return std::make_unique<HttpService>(); });

}  // namespace test_rendezvous
