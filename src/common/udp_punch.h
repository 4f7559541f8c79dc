#pragma once

// Opening the path through both NATs on a UDP socket already connected to the peer, before KCP
// runs over it. Both ends run the same routine: each sends probes at a growing interval, answers
// the other's probes with a confirmation, and stops when its own probe is confirmed (or, on the
// side that waits for data, when the peer's first real datagram arrives).

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "libs/base/result.h"

namespace libquorvane::common {

namespace asio = boost::asio;

inline constexpr std::size_t kPunchDatagramSize = 12;
inline constexpr std::chrono::milliseconds kPunchDeadline{3000};

enum class PunchKind { kProbe, kConfirmation, kData };

// "QVP?" or "QVP!" followed by the 64-bit token, little-endian.
std::array<std::uint8_t, kPunchDatagramSize> punch_datagram(PunchKind kind, std::uint64_t token);
// What a received datagram is; `token` is filled for probes and confirmations.
PunchKind classify_punch_datagram(std::span<const std::uint8_t> datagram, std::uint64_t& token);
// Two draws of the weak time-seeded number: the first in the upper, the second in the lower half.
std::uint64_t make_punch_token();

// Nothing when the peer confirmed our probe (only without `wait_for_data`), the peer's first
// data datagram, or the time-out error with the counters. The socket stays open and connected.
asio::awaitable<base::Result<std::optional<std::vector<std::uint8_t>>>> udp_punch_handshake(
    std::shared_ptr<asio::ip::udp::socket> socket, bool wait_for_data,
    std::chrono::milliseconds deadline = kPunchDeadline);

}  // namespace libquorvane::common
