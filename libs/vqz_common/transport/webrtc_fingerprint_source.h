#pragma once

// What the signed key exchange asks of a WebRTC transport: the DTLS fingerprint of its local
// description, which the exchange binds to the signed identity. Here, beside the transports,
// so that the WebRTC stream can offer it without knowing the server or the client.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

namespace vqz_common::transport {

class WebRtcFingerprintSource {
 public:
  virtual ~WebRtcFingerprintSource() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> local_dtls_fingerprint() = 0;
};

}  // namespace vqz_common::transport
