// The self-update's server over TLS on loopback: the version document, its signature and the
// packages, with the faults a test asks for.
//
//   --update-tls-cert=FILE --update-tls-key=FILE   start the service ("port update N")
//   --update-root=DIR      files served by their names ("/version-linux.json", "/x.tar.gz", ...)
//   --update-fault=MODE    none (default); for packages (every file but the document and its
//                          signature): extra-byte (one byte more than the file), short (closes
//                          after half of the announced bytes), wrong-digest (first byte
//                          changed), slow (1000 bytes, then nothing for 60 s); for every path:
//                          status-404, status-503; bad-signature (a changed signature)
//
// "/synthetic/<size>" is a package of that many bytes of update_pattern.h's pattern, made as it
// is sent. Each request is reported as "event update GET <target>".

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/atomic_file.h"
#include "tools/test-rendezvous/loopback_sockets.h"
#include "tools/test-rendezvous/server_tls.h"
#include "tools/test-rendezvous/service.h"
#include "tools/test-rendezvous/update_pattern.h"

namespace test_rendezvous {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using TlsSocket = asio::ssl::stream<tcp::socket>;

bool is_document(std::string_view target) {
  return target == "/version-linux.json" || target == "/version-linux.json.sig";
}

// A package's bytes: a stored file or the pattern.
struct Body {
  std::optional<std::string> stored;
  std::uint64_t size = 0;
  void fill(std::uint64_t offset, char* out, std::size_t count) const {
    if (stored) {
      std::copy_n(stored->data() + offset, count, out);
    } else {
      fill_update_pattern(offset, reinterpret_cast<std::uint8_t*>(out), count);
    }
  }
};

class UpdateService final : public Service {
 public:
  std::string_view name() const override { return "update"; }

  base::Result<void> start(ServerContext& ctx) override {
    ctx_ = &ctx;
    std::string cert = ctx.options().get("update-tls-cert");
    std::string key = ctx.options().get("update-tls-key");
    root_ = ctx.options().get("update-root");
    auto fault = ctx.options().get_choice(
        "update-fault", {"none", "extra-byte", "short", "wrong-digest", "slow", "trickle",
                         "status-404", "status-503", "bad-signature"});
    if (!fault) return std::unexpected(fault.error());
    fault_ = *fault;
    if (cert.empty() && key.empty()) return {};
    auto tls = load_server_tls(cert, key, "--update-tls-cert/--update-tls-key");
    if (!tls) return std::unexpected(tls.error());
    tls_ = std::move(*tls);
    acceptor_ = std::make_unique<tcp::acceptor>(ctx.io());
    if (auto listening = listen_on_loopback(*acceptor_, 16, "update listener: "); !listening) {
      return listening;
    }
    ctx.announce_port("update", acceptor_->local_endpoint().port());
    asio::co_spawn(ctx.io(), accept_loop(), asio::detached);
    return {};
  }

  void stop() override {
    boost::system::error_code ec;
    if (acceptor_) acceptor_->close(ec);
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor_->get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  std::optional<Body> find(std::string_view target) const {
    Body body;
    if (target.starts_with("/synthetic/")) {
      std::string_view digits = target.substr(11);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), body.size);
      if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
      return body;
    }
    std::string_view name = target.substr(1);
    if (root_.empty() || name.empty() || name.find('/') != std::string_view::npos ||
        name.starts_with(".")) {
      return std::nullopt;
    }
    auto content = base::read_file(root_ + "/" + std::string(name));
    if (!content) return std::nullopt;
    body.size = content->size();
    body.stored = std::move(*content);
    return body;
  }

  static asio::awaitable<bool> send(TlsSocket& stream, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
  }

  static asio::awaitable<void> answer_status(TlsSocket& stream, unsigned status,
                                             std::string_view reason) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                       "\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot here\n";
    co_await send(stream, text);
  }

  asio::awaitable<void> answer(TlsSocket& stream, std::string_view target) {
    if (fault_ == "status-404") co_return co_await answer_status(stream, 404, "Not Found");
    if (fault_ == "status-503")
      co_return co_await answer_status(stream, 503, "Service Unavailable");
    auto body = find(target);
    if (!body) co_return co_await answer_status(stream, 404, "Not Found");
    const bool package = !is_document(target);
    if (target.ends_with(".sig") && fault_ == "bad-signature" && body->stored &&
        !body->stored->empty()) {
      (*body->stored)[0] = (*body->stored)[0] == 'A' ? 'B' : 'A';
    }
    std::uint64_t announced = body->size;
    std::uint64_t sent_size = body->size;
    if (package && fault_ == "extra-byte") announced = sent_size = body->size + 1;
    if (package && fault_ == "short") sent_size = body->size / 2;
    if (package && fault_ == "slow") sent_size = std::min<std::uint64_t>(body->size, 1000);
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: " +
        std::to_string(announced) + "\r\nConnection: close\r\n\r\n";
    if (!co_await send(stream, head)) co_return;
    // Pieces of an odd size, so that the client's own pieces do not line up with ours.
    std::vector<char> piece(package && fault_ == "trickle" ? 100 : 50000);
    for (std::uint64_t offset = 0; offset < sent_size;) {
      const std::size_t count =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), sent_size - offset));
      const std::size_t from_body = static_cast<std::size_t>(
          offset >= body->size ? 0 : std::min<std::uint64_t>(count, body->size - offset));
      body->fill(offset, piece.data(), from_body);
      std::fill(piece.begin() + static_cast<std::ptrdiff_t>(from_body),
                piece.begin() + static_cast<std::ptrdiff_t>(count), 'x');
      if (offset == 0 && package && fault_ == "wrong-digest") piece[0] ^= 1;
      if (!co_await send(stream, std::string_view(piece.data(), count))) co_return;
      offset += count;
      if (package && fault_ == "trickle") {
        asio::steady_timer pause(stream.get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    if (package && fault_ == "slow") {
      asio::steady_timer wait(stream.get_executor(), std::chrono::seconds(60));
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    TlsSocket stream(std::move(socket), *tls_);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) {
      ctx_->event("update-tls-failed");
      co_return;
    }
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    auto [read_ec, n] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (read_ec) co_return;
    std::string target(parser.get().target());
    ctx_->event("update " + std::string(parser.get().method_string()) + " " + target);
    co_await answer(stream, target);
    if (fault_ == "short") {
      // Closing without close_notify: the client sees the body cut off.
      stream.next_layer().close();
      co_return;
    }
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }

  ServerContext* ctx_ = nullptr;
  std::string root_;
  std::string fault_;
  std::unique_ptr<asio::ssl::context> tls_;
  std::unique_ptr<tcp::acceptor> acceptor_;
};

}  // namespace

TEST_RENDEZVOUS_SERVICE("update", 60, [] { return std::make_unique<UpdateService>(); });

}  // namespace test_rendezvous
