#include "src/common/udp_punch.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "libs/vqz_common/config/config_util.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/timeout.h"
#include "libs/vqz_common/transport/framed_stream.h"

namespace libquorvane::common {

namespace {

constexpr std::string_view kTarget = "libquorvane::common";
constexpr std::size_t kReceiveBuffer = 1500;
constexpr double kFirstInterval = 0.020;
constexpr double kMaxInterval = 0.200;

using Clock = std::chrono::steady_clock;

std::chrono::duration<double> seconds(double s) { return std::chrono::duration<double>(s); }

// Datagrams an earlier attempt left behind must not pass for the peer's data.
void drain(asio::ip::udp::socket& socket) {
  boost::system::error_code ec;
  const bool was_non_blocking = socket.non_blocking();
  socket.non_blocking(true, ec);
  if (ec) return;
  std::array<std::uint8_t, kReceiveBuffer> buffer;
  for (;;) {
    socket.receive(asio::buffer(buffer), 0, ec);
    if (ec) break;
  }
  socket.non_blocking(was_non_blocking, ec);
}

}  // namespace

std::array<std::uint8_t, kPunchDatagramSize> punch_datagram(PunchKind kind, std::uint64_t token) {
  std::array<std::uint8_t, kPunchDatagramSize> out{};
  std::memcpy(out.data(), kind == PunchKind::kConfirmation ? "QVP!" : "QVP?", 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(token >> (8 * i));
  return out;
}

PunchKind classify_punch_datagram(std::span<const std::uint8_t> datagram, std::uint64_t& token) {
  if (datagram.size() != kPunchDatagramSize) return PunchKind::kData;
  PunchKind kind;
  if (std::memcmp(datagram.data(), "QVP?", 4) == 0) {
    kind = PunchKind::kProbe;
  } else if (std::memcmp(datagram.data(), "QVP!", 4) == 0) {
    kind = PunchKind::kConfirmation;
  } else {
    return PunchKind::kData;
  }
  token = 0;
  for (int i = 0; i < 8; ++i) token |= static_cast<std::uint64_t>(datagram[4 + i]) << (8 * i);
  return kind;
}

std::uint64_t make_punch_token() {
  const std::uint64_t high = vqz_common::config::time_based_u15();
  const std::uint64_t low = vqz_common::config::time_based_u15();
  return (high << 32) | low;
}

asio::awaitable<base::Result<std::optional<std::vector<std::uint8_t>>>> udp_punch_handshake(
    std::shared_ptr<asio::ip::udp::socket> socket, bool wait_for_data,
    std::chrono::milliseconds deadline_after) {
  const std::uint64_t token = make_punch_token();
  const auto probe = punch_datagram(PunchKind::kProbe, token);

  drain(*socket);

  std::uint32_t sent = 0;
  std::uint32_t received = 0;
  std::uint32_t recv_errors = 0;
  bool acked = false;
  double interval = kFirstInterval;
  boost::system::error_code ec;

  socket->send(asio::buffer(probe), 0, ec);  // a failed send counts as a lost datagram
  ++sent;
  const auto start = Clock::now();
  const auto deadline = start + deadline_after;
  auto next_resend = Clock::now() + std::chrono::duration_cast<Clock::duration>(seconds(interval));

  std::array<std::uint8_t, kReceiveBuffer> buffer;
  // Timers are looked at before every wait, so a stream of datagrams cannot starve them.
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) {
      co_return base::make_error(
          fmt::format("UDP punch is timed out, {} probes sent, {} probes received, acked: {}, "
                      "{} recv errors absorbed",
                      sent, received, acked ? "true" : "false", recv_errors),
          base::ErrorKind::kTimeout);
    }
    if (now >= next_resend) {
      socket->send(asio::buffer(probe), 0, ec);
      ++sent;
      interval = std::min(interval * 1.5, kMaxInterval);
      next_resend = Clock::now() + std::chrono::duration_cast<Clock::duration>(seconds(interval));
      continue;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline, next_resend) - now);
    auto outcome = co_await vqz_common::runtime::timeout_future(
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, left.count())),
        socket->async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)));
    if (!outcome) continue;
    const auto [recv_ec, n] = *outcome;
    if (recv_ec) {
      ++recv_errors;
      if (recv_errors == 1) {
        LOG_DEBUG(kTarget, "UDP punch recv error (treated as loss): {}", recv_ec.message());
      }
      co_await vqz_common::transport::sleep_secs(0.01f);
      continue;
    }
    if (n == 0) continue;
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start);
    std::uint64_t their_token = 0;
    switch (classify_punch_datagram(std::span<const std::uint8_t>(buffer.data(), n), their_token)) {
      case PunchKind::kConfirmation:
        if (their_token != token) break;  // a late answer to an earlier attempt
        if (!wait_for_data) {
          LOG_DEBUG(kTarget, "UDP punch confirmed in {:.6f}s, {} probes sent, {} received",
                    elapsed.count(), sent, received);
          co_return std::optional<std::vector<std::uint8_t>>();
        }
        acked = true;
        break;
      case PunchKind::kProbe: {
        ++received;
        const auto confirmation = punch_datagram(PunchKind::kConfirmation, their_token);
        socket->send(asio::buffer(confirmation), 0, ec);
        break;
      }
      case PunchKind::kData:
        LOG_DEBUG(kTarget,
                  "UDP punch confirmed by {} bytes of peer data in {:.6f}s, {} probes sent", n,
                  elapsed.count(), sent);
        co_return std::optional<std::vector<std::uint8_t>>(
            std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(n)));
    }
  }
}

}  // namespace libquorvane::common
