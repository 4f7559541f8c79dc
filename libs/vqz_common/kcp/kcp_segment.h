#pragma once

// The KCP segment header: 24 bytes, little-endian, in front of every segment's payload. Several
// segments may share one datagram.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vqz_common::kcp {

inline constexpr std::size_t kHeaderSize = 24;

enum class Command : std::uint8_t {
  kPush = 81,        // data
  kAck = 82,         // acknowledgement of one segment
  kWindowAsk = 83,   // asks the peer for its receive window
  kWindowTell = 84,  // tells the receive window
};

struct SegmentHeader {
  std::uint32_t conv = 0;
  Command cmd = Command::kPush;
  std::uint8_t frg = 0;
  std::uint16_t wnd = 0;
  std::uint32_t ts = 0;
  std::uint32_t sn = 0;
  std::uint32_t una = 0;
  std::uint32_t len = 0;

  bool operator==(const SegmentHeader&) const = default;
};

// Writes the header into out[0..24).
void encode_header(const SegmentHeader& header, std::uint8_t* out);

// Reads the header at the front of `bytes`; none when fewer than 24 bytes remain or the command
// byte is not one of the four commands. `len` is not checked against what follows.
std::optional<SegmentHeader> decode_header(std::span<const std::uint8_t> bytes);

// The conversation of a datagram, read from its first header; none when it holds no valid header.
std::optional<std::uint32_t> datagram_conv(std::span<const std::uint8_t> datagram);

}  // namespace vqz_common::kcp
