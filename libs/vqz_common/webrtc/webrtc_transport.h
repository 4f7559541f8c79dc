#pragma once

// A WebRTC stream as the transport of a framed stream: session code reads and writes it like any
// other stream, and the signed key exchange finds the DTLS fingerprints it binds to (its own,
// and the peer's, which the offering side holds against the signed identity). Messages go
// unsealed (DTLS protects the channel); a close, or the drop of the framed stream, starts the
// peer connection's close in the background and ends pending reads.

#include <memory>

#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/webrtc_fingerprint_source.h"
#include "libs/vqz_common/webrtc/webrtc_stream.h"

namespace vqz_common::webrtc {

class WebRtcTransport final : public transport::Transport,
                              public transport::WebRtcFingerprintSource,
                              public transport::PeerDtlsFingerprintSource {
 public:
  explicit WebRtcTransport(WebRtcStream stream) : stream_(std::move(stream)) {}
  // The session's stream gone, its peer connection goes too, whatever clones (the registry's)
  // still hold it.
  ~WebRtcTransport() override { close(); }
  WebRtcTransport(const WebRtcTransport&) = delete;
  WebRtcTransport& operator=(const WebRtcTransport&) = delete;

  transport::TransportKind kind() const override { return transport::TransportKind::kWebRtc; }
  asio::awaitable<base::Result<void>> send_raw(std::span<const std::uint8_t> bytes) override;
  asio::awaitable<base::Result<void>> send_bytes(std::span<const std::uint8_t> bytes) override {
    return send_raw(bytes);
  }
  asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> next() override;
  void set_send_timeout(std::uint64_t ms) override { stream_.timeout_ms = ms; }
  void close() override;

  asio::awaitable<std::optional<std::string>> local_dtls_fingerprint() override;
  void key_exchange_done() override {
    if (stream_.key_exchanged) stream_.key_exchanged->store(true);
  }
  asio::awaitable<std::optional<std::string>> peer_dtls_fingerprint() override;

  // The largest message accepted from now on (raised after login).
  void set_max_message_size(std::uint64_t limit) { set_webrtc_max_message_size(stream_, limit); }
  const WebRtcStream& stream() const { return stream_; }

 private:
  WebRtcStream stream_;
};

// A framed stream of the WebRTC kind over `stream`.
transport::FramedStream make_webrtc_framed_stream(WebRtcStream stream);

}  // namespace vqz_common::webrtc
