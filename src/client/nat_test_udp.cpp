#include <fmt/format.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <span>
#include <vector>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/rate_limit.h"
#include "proto/rendezvous.pb.h"
#include "src/client/nat_test.h"

namespace libquorvane::client {

namespace {

constexpr const char* kTarget = "libquorvane::client";
constexpr std::size_t kReceiveBuffer = 1500;
using udp = asio::ip::udp;

// An IPv4-mapped IPv6 sender (a dual-stack socket) as the IPv4 address it carries.
udp::endpoint plain(const udp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()), endpoint.port()};
  }
  return endpoint;
}

// One datagram queued on the socket, without waiting: would_block when there is none.
std::size_t receive_queued(udp::socket& socket, std::span<std::uint8_t> buffer,
                           udp::endpoint& sender, boost::system::error_code& ec) {
  for (;;) {
    socklen_t length = static_cast<socklen_t>(sender.capacity());
    const ssize_t n = ::recvfrom(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 sender.data(), &length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
    ec.clear();
    sender.resize(length);
    return static_cast<std::size_t>(n);
  }
}

asio::awaitable<boost::system::error_code> send_request(udp::socket& socket,
                                                        const std::vector<std::uint8_t>& request,
                                                        const udp::endpoint& server) {
  auto [ec, n] = co_await socket.async_send_to(asio::buffer(request), server,
                                               asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

}  // namespace

std::chrono::milliseconds next_nat_test_retry(std::chrono::milliseconds interval) {
  const std::chrono::milliseconds grown{interval.count() * 3 / 2};
  return std::min(grown, kNatTestMaxRetry);
}

asio::awaitable<base::Result<NatTestOutcome>> client_udp_nat_test(
    udp::endpoint server, std::shared_ptr<udp::socket> socket,
    std::shared_ptr<NatTestPort> nat_test_port, StopSignal nat_test_stop) {
  SteadyTaskClock clock;
  co_return co_await client_udp_nat_test(server, std::move(socket), std::move(nat_test_port),
                                         std::move(nat_test_stop), clock);
}

asio::awaitable<base::Result<NatTestOutcome>> client_udp_nat_test(
    udp::endpoint server, std::shared_ptr<udp::socket> socket,
    std::shared_ptr<NatTestPort> nat_test_port, StopSignal nat_test_stop, TaskClock& clock) {
  using namespace asio::experimental::awaitable_operators;
  const auto start = clock.now();
  NatTestOutcome outcome;
  std::chrono::milliseconds interval = kNatTestFirstRetry;

  vqz::RendezvousMessage message;
  message.mut_test_nat_request();
  auto request = base::proto::rendezvous_message_write_to_bytes(message);
  if (!request) {
    LOG_DEBUG(kTarget, "UDP NAT test request could not be encoded: {}", request.error().message());
    co_return std::unexpected(request.error());
  }

  for (int i = 0; i < 2; ++i) {
    if (auto ec = co_await send_request(*socket, *request, server)) {
      LOG_WARN(kTarget, "Failed to send initial UDP NAT test packet: {}", ec.message());
    } else {
      ++outcome.packets_sent;
    }
  }
  auto last_send = clock.now();

  TaskClockView view(clock);
  vqz_common::runtime::RateLimitGate error_gate(std::chrono::seconds(60), view);
  std::array<std::uint8_t, kReceiveBuffer> buffer{};
  const udp::endpoint expected = plain(server);

  // The stop and the datagrams are only ever taken outside the race with the retry timer: a
  // branch that had taken its value and then lost the race to a timer due in the same turn would
  // drop it (a stop, and the test would run on for good; the server's answer).
  auto bell = std::make_shared<vqz_common::runtime::Doorbell>(co_await asio::this_coro::executor);
  nat_test_stop.set_doorbell(bell);
  for (;;) {
    if (nat_test_stop.try_receive() || nat_test_stop.closed()) {
      LOG_DEBUG(kTarget, "UDP NAT test received stop signal after {} packets",
                outcome.packets_sent);
      break;
    }
    // The retry is looked at before the socket, so a stream of datagrams cannot hold it up.
    if (clock.now() - last_send >= interval) {
      if (auto ec = co_await send_request(*socket, *request, server)) {
        LOG_WARN(kTarget, "Failed to send UDP NAT test retry packet: {}", ec.message());
      } else {
        ++outcome.packets_sent;
      }
      interval = next_nat_test_retry(interval);
      last_send = clock.now();
      continue;
    }
    udp::endpoint sender;
    boost::system::error_code ec;
    const std::size_t size = receive_queued(*socket, buffer, sender, ec);
    if (ec == asio::error::would_block) {
      // Wake-ups only: what woke the task is taken at the top of the loop. The socket's wake-up
      // is a receive that only peeks, so a datagram that came before the wait began is seen too.
      std::array<std::uint8_t, 1> peek{};
      auto event = co_await (bell->wait() || clock.sleep_until(last_send + interval) ||
                             socket->async_receive(asio::buffer(peek), udp::socket::message_peek,
                                                   asio::as_tuple(asio::use_awaitable)));
      if (event.index() != 2) continue;
      ec = std::get<0>(std::get<2>(event));
      if (!ec || ec == asio::error::message_size) continue;
    }
    if (ec) {
      if (auto [opened, repeats] = vqz_common::runtime::interval_elapsed(error_gate); opened) {
        LOG_WARN(kTarget, "UDP NAT test socket error x{}, last: {}", repeats, ec.message());
      }
      // A stop ends the pause too.
      (void)co_await (bell->wait() || clock.sleep_for(std::chrono::milliseconds(10)));
      continue;
    }
    // Anyone may send to the socket; only the server's answer tells the port it saw.
    if (plain(sender) != expected) continue;
    auto answer =
        base::proto::rendezvous_message_parse(std::span<const std::uint8_t>(buffer.data(), size));
    if (!answer) {
      LOG_WARN(kTarget, "Failed to parse UDP NAT test response: {}", answer.error().message());
      continue;
    }
    if (!answer->has_test_nat_response()) continue;
    nat_test_port->set(static_cast<std::uint16_t>(answer->test_nat_response().port & 0xffff));
    outcome.answered = true;
    break;
  }

  outcome.port = nat_test_port->get();
  LOG_DEBUG(kTarget,
            "UDP NAT test to {}:{} finished: time={}ms, port={}, packets_sent={}, success={}",
            server.address().to_string(), server.port(),
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count(),
            outcome.port, outcome.packets_sent, outcome.port != 0);
  co_return outcome;
}

}  // namespace libquorvane::client
