#include "src/client/kcp_connect.h"

#include "libs/vqz_common/log/log.h"
#include "src/common/udp_punch.h"
#include "src/kcp_stream/kcp_stream.h"

namespace libquorvane::client {

namespace {
constexpr const char* kTarget = "libquorvane::client";
}  // namespace

asio::awaitable<base::Result<KcpConnected>> kcp_session_client(
    std::string_view label, std::uint64_t timeout_ms, std::shared_ptr<asio::ip::udp::socket> socket,
    KcpConnectOptions options) {
  boost::system::error_code ec;
  const asio::ip::udp::endpoint peer = socket->remote_endpoint(ec);
  if (ec) co_return base::make_error(ec.message(), base::ErrorKind::kIo);

  // Nothing of KCP exists until both NATs are open.
  auto punched = co_await common::udp_punch_handshake(socket, false, options.punch_deadline);
  if (!punched) {
    LOG_DEBUG(kTarget, "UDP punch to {} failed: {}", peer.address().to_string(),
              punched.error().message());
    co_return std::unexpected(punched.error());
  }

  kcp_stream::KcpStreamSetup setup;
  setup.role = kcp_stream::KcpRole::kConnect;
  // A data datagram the peer sent before its confirmation belongs to the conversation.
  if (*punched) setup.first_datagram = std::move(**punched);
  setup.congestion_control = options.congestion_control;
  setup.open_timeout_ms = timeout_ms;
  auto stream = co_await kcp_stream::make_kcp_framed_stream(socket, peer, std::move(setup));
  if (!stream) co_return std::unexpected(stream.error());
  KcpConnected out{std::move(*stream), {}, label};
  out.local_addr = out.stream.local_addr();
  co_return out;
}

}  // namespace libquorvane::client
