#pragma once

// The frames a WebSocket client writes: the header (final bit, opcode, the masked length in its
// shortest form, the masking key) and the masking of the payload, eight bytes at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vqz_common::transport {

inline constexpr std::size_t kWsMaxClientHeader = 14;
inline constexpr std::uint8_t kWsOpcodeBinary = 0x2;

using WsMaskKey = std::array<std::uint8_t, 4>;

// Writes the header of one final, masked frame carrying `payload_size` bytes into `out`; returns
// its length (6, 8 or 14 bytes).
std::size_t ws_client_frame_header(std::span<std::uint8_t, kWsMaxClientHeader> out,
                                   std::uint8_t opcode, std::uint64_t payload_size,
                                   const WsMaskKey& key);

// The same for the accepting end, whose frames go unmasked: 2, 4 or 10 bytes.
std::size_t ws_server_frame_header(std::span<std::uint8_t, kWsMaxClientHeader> out,
                                   std::uint8_t opcode, std::uint64_t payload_size);

// dst[i] = src[i] ^ key[(offset + i) % 4] for every i below `size`; `offset` is where `src`
// starts within the frame's payload. `dst` may be `src` (masking in place); other overlaps are
// not allowed.
void ws_mask(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, const WsMaskKey& key,
             std::size_t offset = 0);

// Masking keys from the system's cryptographic generator, drawn in blocks so that a frame costs
// no system call of its own.
class WsMaskKeys {
 public:
  WsMaskKey next();

 private:
  std::array<std::uint8_t, 256> pool_{};
  std::size_t used_ = sizeof(pool_);
};

}  // namespace vqz_common::transport
