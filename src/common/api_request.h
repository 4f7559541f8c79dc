#pragma once

// The one POST every call of the ID server's HTTP API goes through: direct first, and where
// direct HTTP to the API server fails or answers 5xx, the same request tunnelled inside a link
// to the rendezvous server, which performs it and sends back the answer.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/proto/message_codec.h"
#include "libs/base/result.h"
#include "libs/vqz_common/transport/stream_threads.h"
#include "src/common/http_client.h"
#include "src/common/http_post.h"

namespace libquorvane::common {

inline constexpr std::uint64_t kTunnelConnectTimeoutMs = 18000;
inline constexpr std::uint64_t kTunnelExchangeTimeoutMs = 36000;
inline constexpr std::uint16_t kFallbackStatus = 500;
// The largest frame the tunnel's link takes from the rendezvous server: an answer with a body of
// the direct road's limit and room for the rest of the message.
inline constexpr std::size_t kTunnelMaxFrame = kMaxResponseBody + 64 * 1024;
inline constexpr const char* kNoTunnelThreadsError = "no stream threads to key the TCP proxy link";

// The response body, whatever the status. The direct road starts from what `tls` remembers of
// the host and records there what worked. The tunnel's keyed link works on `threads` (the
// process's, which outlive the request); without them a tunnel that must be keyed fails.
asio::awaitable<base::Result<std::string>> http_post_with_fallback(
    vqz_common::transport::TlsMemory& tls, vqz_common::transport::StreamThreads* threads,
    std::string url, std::string body, std::string header);
asio::awaitable<base::Result<PostResult>> http_post_with_status(
    vqz_common::transport::TlsMemory& tls, vqz_common::transport::StreamThreads* threads,
    std::string url, std::string body, std::string header);

// http_post_with_fallback on a runtime of its own; never call it from a task of a running one.
base::Result<std::string> http_post_blocking(vqz_common::transport::TlsMemory& tls,
                                             vqz_common::transport::StreamThreads* threads,
                                             std::string url, std::string body, std::string header);

// The tunnelled road alone; a proxy on the way to the rendezvous server keeps what it learns of
// TLS in `tls`.
asio::awaitable<base::Result<std::string>> tcp_proxy_post(
    vqz_common::transport::TlsMemory& tls, vqz_common::transport::StreamThreads* threads,
    std::string url, std::string body, std::string header);
asio::awaitable<base::Result<PostResult>> tcp_proxy_request(
    vqz_common::transport::TlsMemory& tls, vqz_common::transport::StreamThreads* threads,
    std::string url, std::string body, std::string header);

// One tunnelled exchange on a link of its own. A request that carries an Authorization header
// is only sent once the link is encrypted.
asio::awaitable<base::Result<vqz::HttpProxyResponse>> tcp_proxy_exchange(
    vqz_common::transport::TlsMemory& tls, vqz_common::transport::StreamThreads* threads,
    std::string method, std::string url, base::proto::Bytes body,
    std::vector<vqz::HeaderEntry> headers);

// The JSON content type first, then the extra header; a Content-Type header replaces it.
std::vector<vqz::HeaderEntry> proxy_request_headers(std::string_view header);

// The direct result for the fall-back warning: Ok(status) or Err("error text").
std::string status_or_error_text(const base::Result<PostResult>& result);

}  // namespace libquorvane::common
