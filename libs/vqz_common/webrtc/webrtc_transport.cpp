#include "libs/vqz_common/webrtc/webrtc_transport.h"

#include "libs/vqz_common/webrtc/webrtc_io_runtime.h"

namespace vqz_common::webrtc {

asio::awaitable<base::Result<void>> WebRtcTransport::send_raw(std::span<const std::uint8_t> bytes) {
  co_return co_await webrtc_send(stream_, base::proto::Bytes(bytes));
}

asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> WebRtcTransport::next() {
  co_return co_await read_webrtc_message(stream_);
}

void WebRtcTransport::close() {
  if (stream_.peer_connection) spawn_peer_close(stream_.peer_connection);
}

asio::awaitable<std::optional<std::string>> WebRtcTransport::local_dtls_fingerprint() {
  co_return co_await webrtc::local_dtls_fingerprint(stream_);
}

asio::awaitable<std::optional<std::string>> WebRtcTransport::peer_dtls_fingerprint() {
  co_return co_await webrtc::peer_dtls_fingerprint(stream_);
}

transport::FramedStream make_webrtc_framed_stream(WebRtcStream stream) {
  return transport::FramedStream(std::make_unique<WebRtcTransport>(std::move(stream)));
}

}  // namespace vqz_common::webrtc
