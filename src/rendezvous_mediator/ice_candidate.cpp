#include "src/rendezvous_mediator/ice_candidate.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "src/rendezvous_mediator/rendezvous_address.h"

namespace libquorvane::rendezvous_mediator {

namespace {
constexpr std::string_view kTarget = "libquorvane::rendezvous_mediator";
constexpr int kAttempts = 2;
}  // namespace

bool IceCandidateQueue::push(std::string candidate) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(candidate));
  }
  wakeup_.try_send(boost::system::error_code{});
  return true;
}

void IceCandidateQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wakeup_.try_send(boost::system::error_code{});
}

asio::awaitable<std::optional<std::string>> IceCandidateQueue::pop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        std::string next = std::move(queue_.front());
        queue_.pop_front();
        co_return next;
      }
      if (closed_) co_return std::nullopt;
    }
    boost::system::error_code ec;
    co_await wakeup_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
  }
}

asio::awaitable<base::Result<void>> send_ice_candidates(
    std::string session_key, std::string rendezvous_server, std::vector<std::uint8_t> socket_addr,
    std::shared_ptr<IceCandidateQueue> candidates, std::uint64_t timeout_ms,
    const vqz_common::transport::Connector& connector,
    vqz_common::transport::StreamThreads& threads) {
  using vqz_common::transport::FramedStream;
  const std::string key = co_await common::get_rendezvous_server_key(true);
  const std::string target = rendezvous_mediator::parse_rendezvous_address(rendezvous_server);
  std::optional<FramedStream> link;

  while (auto candidate = co_await candidates->pop()) {
    vqz::RendezvousMessage msg;
    auto& ice = msg.mut_ice_candidate();
    ice.session_key = session_key;
    ice.candidate = std::move(*candidate);
    ice.socket_addr = base::proto::Bytes(std::span<const std::uint8_t>(socket_addr));
    auto bytes = base::proto::rendezvous_message_write_to_bytes(msg);
    if (!bytes) {
      LOG_WARN(kTarget, "WebRTC ICE candidate not encodable: {}", bytes.error().message());
      continue;
    }

    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      if (!link) {
        auto connected = co_await connector.connect_tcp(target, timeout_ms);
        if (!connected) {
          LOG_WARN(kTarget, "failed to connect for WebRTC ICE candidate: {}",
                   connected.error().message());
          break;
        }
        // The server sends only its key-exchange offer here: a frame past an ID server's size
        // is refused at its header, not buffered.
        common::limit_rendezvous_frames(*connected);
        if (vqz_common::config::get_option("allow-websocket") != "Y") {
          auto secured = co_await common::rendezvous_key_exchange_client(*connected, key, true,
                                                                         threads, timeout_ms);
          if (!secured || !*secured) {
            LOG_WARN(
                kTarget, "failed to secure the WebRTC ICE candidate connection: {}",
                secured ? std::string(common::kNoKeyExchangeError) : secured.error().message());
            connected->close();
            break;
          }
        }
        link = std::move(*connected);
      }
      auto sent = co_await vqz_common::transport::timeout_future<void>(
          timeout_ms, link->send(std::span<const std::uint8_t>(*bytes)));
      if (sent) break;
      LOG_DEBUG(kTarget, "WebRTC ICE candidate send failed, reconnecting: {}",
                sent.error().message());
      link->close();
      link.reset();
    }
  }
  if (link) link->close();
  co_return base::Result<void>{};
}

}  // namespace libquorvane::rendezvous_mediator
