#pragma once

// What the signed key exchange asks of a WebRTC transport: the DTLS fingerprint of its local
// description, which the answering side binds to its signed identity, and that of the peer's
// (the remote description), which the offering side holds against the identity it was given.
// Here, beside the transports, so that the WebRTC stream can offer them without knowing the
// server or the client.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

namespace vqz_common::transport {

class WebRtcFingerprintSource {
 public:
  virtual ~WebRtcFingerprintSource() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> local_dtls_fingerprint() = 0;
  // The signed key exchange finished on this transport (version 0).
  virtual void key_exchange_done() {}
};

// The DTLS certificate fingerprint of the peer's end of the data channel, the one the peer
// signs into its identity; nothing when unknown.
class PeerDtlsFingerprintSource {
 public:
  virtual ~PeerDtlsFingerprintSource() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> peer_dtls_fingerprint() = 0;
};

}  // namespace vqz_common::transport
