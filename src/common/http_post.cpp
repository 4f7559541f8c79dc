#include "src/common/http_post.h"

#include <fmt/format.h>

#include <vector>

#include "libs/vqz_common/config/proxy_settings.h"
#include "libs/vqz_common/log/log.h"
#include "src/common/api_request_log.h"

namespace libquorvane::common {

namespace {

constexpr const char* kTarget = "libquorvane::common";
namespace tls = vqz_common::transport;

std::string counted(std::string line, std::uint64_t repeats) {
  if (repeats > 1) line += fmt::format(" (x{})", repeats);
  return line;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> split_header(std::string_view header) {
  if (header.empty()) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (auto pos = header.find(": "); pos != std::string_view::npos;
       pos = header.find(": ", start)) {
    parts.push_back(header.substr(start, pos - start));
    start = pos + 2;
  }
  parts.push_back(header.substr(start));
  if (parts.size() != 2) return std::nullopt;
  return std::pair{std::string(parts[0]), std::string(parts[1])};
}

std::string tls_url_for(std::string_view url) {
  if (tls::is_plain_url(url)) {
    if (auto socks = vqz_common::config::get_socks();
        socks && socks->proxy.starts_with("https://")) {
      return socks->proxy;
    }
  }
  return std::string(url);
}

asio::awaitable<std::expected<HttpResponse, HttpError>> http_post_attempt(PostAttempt attempt) {
  const TlsType kind = attempt.kind.value_or(TlsType::kBuiltinTls);
  const bool insecure = attempt.insecure.value_or(false);
  auto client = build_http_client(kind, insecure);
  HttpRequest request;
  request.url = attempt.url;
  if (auto extra = split_header(attempt.header)) request.headers.push_back(std::move(*extra));
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = attempt.body;
  request.timeout = kPostAttemptTimeout;
  auto response = co_await client->send(std::move(request));
  client.reset();
  // A body that fails to arrive still means the head did: the TLS settings worked.
  if (response || response.error().stage == HttpErrorStage::kBody) {
    if (attempt.tls_memory) attempt.tls_memory->record(attempt.tls_url, kind, insecure);
    co_return response;
  }
  const HttpError& error = response.error();
  if ((attempt.kind && attempt.insecure) || !error.is_send()) co_return response;
  if (!attempt.insecure) {
    if (auto [open, repeats] = api_log_gate(ApiLogLine::kRetryInsecure, attempt.url); open) {
      LOG_WARN(kTarget, "{}",
               counted(fmt::format("HTTP request failed: {}, try again, danger accept invalid cert",
                                   error.message),
                       repeats));
    }
    attempt.insecure = true;
    co_return co_await http_post_attempt(std::move(attempt));
  }
  if (auto [open, repeats] = api_log_gate(ApiLogLine::kRetryNative, attempt.url); open) {
    LOG_WARN(kTarget, "{}",
             counted(fmt::format("HTTP request failed: {}, try again with {}", error.message,
                                 tls::tls_type_name(TlsType::kNativeTls)),
                     repeats));
  }
  attempt.kind = TlsType::kNativeTls;
  attempt.insecure = attempt.initial_insecure;
  co_return co_await http_post_attempt(std::move(attempt));
}

asio::awaitable<base::Result<PostResult>> http_post_direct(tls::TlsMemory& memory, std::string url,
                                                           std::string body, std::string header) {
  PostAttempt attempt;
  attempt.tls_memory = &memory;
  attempt.body = std::string(body);
  attempt.url = std::string(url);
  attempt.header = std::string(header);
  attempt.tls_url = tls_url_for(url);
  attempt.kind = memory.tls_type(attempt.tls_url);
  attempt.insecure = memory.accept_invalid_certs(attempt.tls_url);
  attempt.initial_insecure = attempt.insecure;
  auto response = co_await http_post_attempt(std::move(attempt));
  if (!response) co_return base::make_error(response.error().message);
  co_return PostResult{response->status, utf8_lossy(response->body)};
}

}  // namespace libquorvane::common
