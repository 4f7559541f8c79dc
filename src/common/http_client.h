#pragma once

// The HTTP client of the API road and the update check: one request per call, through the
// configured proxy (HTTP, HTTPS or SOCKS5), over TLS of the chosen kind for https addresses.
// Callers build one client per attempt and drop it afterwards.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/transport/tls_settings.h"

namespace libquorvane::common {

namespace asio = boost::asio;
using vqz_common::transport::TlsType;

// Where a request failed. Only send-stage failures (connect, proxy, TLS handshake, I/O before
// the response head, time-out) are worth a retry with other TLS settings.
enum class HttpErrorStage { kBuild, kSend, kBody };

struct HttpError {
  HttpErrorStage stage = HttpErrorStage::kSend;
  std::string message;
  bool is_send() const { return stage == HttpErrorStage::kSend; }
};

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // 0: the client's own bound.
  std::chrono::milliseconds timeout{0};
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string reason;
  std::string body;
};

// What a streamed answer announces before its body.
struct HttpHead {
  std::uint16_t status = 0;
  std::string reason;
};

// The largest piece a streamed body is handed over in.
inline constexpr std::size_t kMaxBodyPiece = 64 * 1024;

// Where a streamed body goes. `head` (may be empty) sees the answer's head before any piece;
// `piece` gets the body as it arrives, in pieces of 1 to kMaxBodyPiece bytes. An error from
// either stops the read at once and is the exchange's error (stage kBody), its text unchanged.
struct HttpBodySink {
  std::function<base::Result<void>(const HttpHead&)> head;
  std::function<base::Result<void>(std::string_view)> piece;
};

// A larger body is an error of the body stage.
inline constexpr std::size_t kMaxResponseBody = 16 * 1024 * 1024;
// The bound of a request that names none.
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{60000};

class HttpClient {
 public:
  // `trust_roots_pem`, when not empty, replaces the system's root certificates for https
  // targets (tests hand in the CA of their own server; the program never does).
  HttpClient(TlsType kind, bool accept_invalid_certs,
             std::optional<vqz_common::config::Socks5Server> proxy,
             std::string trust_roots_pem = {})
      : kind_(kind),
        accept_invalid_certs_(accept_invalid_certs),
        proxy_(std::move(proxy)),
        trust_roots_pem_(std::move(trust_roots_pem)) {}

  TlsType kind() const { return kind_; }
  bool accept_invalid_certs() const { return accept_invalid_certs_; }

  // Sends the request and reads the whole response. Every answer that arrives is a success,
  // whatever its status.
  asio::awaitable<std::expected<HttpResponse, HttpError>> send(HttpRequest request) const;

  // The same exchange with the body streamed into `sink` instead of kept: memory does not grow
  // with the body, which has no size limit here. The request's time-out covers the body too.
  asio::awaitable<std::expected<HttpHead, HttpError>> send_streaming(HttpRequest request,
                                                                     HttpBodySink sink) const;

 private:
  TlsType kind_;
  bool accept_invalid_certs_;
  std::optional<vqz_common::config::Socks5Server> proxy_;
  std::string trust_roots_pem_;
};

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A client of the given TLS kind (the default stack for kPlain, which only http addresses use)
// that goes through the proxy configured now.
std::shared_ptr<HttpClient> build_http_client(TlsType kind, bool accept_invalid_certs);

}  // namespace libquorvane::common
