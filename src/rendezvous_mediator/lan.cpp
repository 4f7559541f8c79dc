#include "src/rendezvous_mediator/lan.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/config/fingerprint.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/rate_limit.h"
#include "libs/vqz_common/transport/udp_framed.h"
#include "src/platform/linux/linux_platform.h"

namespace libquorvane::rendezvous_mediator {
namespace {

constexpr const char* kTarget = "libquorvane::rendezvous_mediator";

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

LanIdentity current_lan_identity() {
  LanIdentity identity;
  identity.id = vqz_common::config::get_id();
  if (auto mac = vqz_common::config::read_default_interface_mac()) identity.mac = *mac;
  identity.username = platform::linux::effective_username();
  identity.hostname = host_name();
  return identity;
}

bool LanAnswerLimit::allow(const asio::ip::address& sender) {
  const auto now = clock_->now();
  if (now - window_start_ >= kLanAnswerInterval) {
    window_start_ = now;
    window_answers_ = 0;
  }
  if (window_answers_ >= kLanAnswersPerInterval) return false;
  auto known = last_answer_.find(sender);
  if (known != last_answer_.end()) {
    if (now - known->second < kLanAnswerInterval) return false;
  } else if (last_answer_.size() >= kLanSenderTable) {
    std::erase_if(last_answer_,
                  [&](const auto& entry) { return now - entry.second >= kLanAnswerInterval; });
    if (last_answer_.size() >= kLanSenderTable) return false;
  }
  last_answer_[sender] = now;
  ++window_answers_;
  return true;
}

asio::awaitable<void> lan_discovery_serve(LanListenerSettings settings) {
  const auto executor = co_await asio::this_coro::executor;
  auto socket = vqz_common::transport::FramedSocket::bind(executor, settings.local, true, 0);
  if (!socket) {
    LOG_ERROR(kTarget, "LAN discovery cannot listen on {}: {}", settings.local.port(),
              socket.error().message());
    co_return;
  }
  boost::system::error_code ec;
  // Pings are broadcast; answers go back to one sender, but allow broadcast replies too.
  socket->socket().set_option(asio::socket_base::broadcast(true), ec);
  LOG_INFO(kTarget, "LAN discovery listening on {}", socket->local_endpoint().port());
  if (settings.bound) settings.bound(socket->local_endpoint());
  LanAnswerLimit limit(*settings.clock);
  vqz_common::runtime::RateLimitGate dropped_gate(std::chrono::seconds(60), *settings.clock);
  vqz_common::runtime::RateLimitGate limited_gate(std::chrono::seconds(60), *settings.clock);
  for (;;) {
    auto datagram = co_await socket->next();
    if (!datagram) {
      LOG_ERROR(kTarget, "LAN discovery stopped: {}", datagram.error().message());
      co_return;
    }
    const auto request = common::classify_lan_datagram(datagram->payload);
    // A pong answers another host's discovery: not ours to answer.
    if (request.kind != common::LanDatagramKind::kPing) {
      if (request.kind == common::LanDatagramKind::kDropped) {
        if (auto [opened, repeats] = interval_elapsed(dropped_gate); opened) {
          LOG_WARN(kTarget, "Dropped LAN discovery datagram from {} ({} since the last report): {}",
                   datagram->from.address().to_string(), repeats, request.dropped);
        }
      }
      continue;
    }
    if (vqz_common::config::get_option("enable-lan-discovery") == "N") continue;
    // The limit comes before the identity, which reads system files.
    if (!limit.allow(datagram->from.address())) {
      if (auto [opened, repeats] = interval_elapsed(limited_gate); opened) {
        LOG_WARN(kTarget, "LAN discovery pings over the rate limit ({} since the last report)",
                 repeats);
      }
      continue;
    }
    const auto pong =
        common::lan_pong(settings.identity ? settings.identity() : current_lan_identity());
    if (pong.empty()) {
      // The codec refused the identity (a user or host name that is not UTF-8).
      LOG_DEBUG(kTarget, "LAN discovery has no answer: this host's identity does not encode");
      continue;
    }
    if (auto sent = co_await socket->send_to(pong, datagram->from); !sent) {
      LOG_DEBUG(kTarget, "LAN discovery answer to {} failed: {}",
                datagram->from.address().to_string(), sent.error().message());
    }
  }
}

void lan_discovery_listener() {
  asio::io_context io;
  asio::co_spawn(io, lan_discovery_serve({}), asio::detached);
  io.run();
}

}  // namespace libquorvane::rendezvous_mediator
