#include "libs/vqz_common/transport/websocket_frame.h"

#include <sodium.h>

#include <cstring>

#include "libs/base/sodium_ready.h"

namespace vqz_common::transport {

namespace {

// The header of one final frame; masked with `key` when there is one.
std::size_t frame_header(std::span<std::uint8_t, kWsMaxClientHeader> out, std::uint8_t opcode,
                         std::uint64_t payload_size, const WsMaskKey* key) {
  constexpr std::uint8_t kFinal = 0x80;
  const std::uint8_t masked = key ? 0x80 : 0x00;
  out[0] = static_cast<std::uint8_t>(kFinal | (opcode & 0x0f));
  std::size_t n = 2;
  if (payload_size <= 125) {
    out[1] = static_cast<std::uint8_t>(masked | payload_size);
  } else if (payload_size <= 0xffff) {
    out[1] = masked | 126;
    out[2] = static_cast<std::uint8_t>(payload_size >> 8);
    out[3] = static_cast<std::uint8_t>(payload_size);
    n = 4;
  } else {
    out[1] = masked | 127;
    for (int i = 0; i < 8; ++i)
      out[2 + i] = static_cast<std::uint8_t>(payload_size >> (56 - 8 * i));
    n = 10;
  }
  if (!key) return n;
  std::memcpy(out.data() + n, key->data(), key->size());
  return n + key->size();
}

}  // namespace

std::size_t ws_client_frame_header(std::span<std::uint8_t, kWsMaxClientHeader> out,
                                   std::uint8_t opcode, std::uint64_t payload_size,
                                   const WsMaskKey& key) {
  return frame_header(out, opcode, payload_size, &key);
}

std::size_t ws_server_frame_header(std::span<std::uint8_t, kWsMaxClientHeader> out,
                                   std::uint8_t opcode, std::uint64_t payload_size) {
  return frame_header(out, opcode, payload_size, nullptr);
}

void ws_mask(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, const WsMaskKey& key,
             std::size_t offset) {
  // The key turned to start at `offset`, twice over: byte i of a word of eight is masked with
  // rotated[i % 4], whatever the machine's byte order.
  std::uint8_t rotated[8];
  for (std::size_t i = 0; i < 8; ++i) rotated[i] = key[(offset + i) % 4];
  std::uint64_t word;
  std::memcpy(&word, rotated, sizeof(word));
  std::size_t i = 0;
  // Four words per step: the compiler turns this into vector loads and stores.
  for (; i + 32 <= size; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, src + i, sizeof(w));
    w[0] ^= word;
    w[1] ^= word;
    w[2] ^= word;
    w[3] ^= word;
    std::memcpy(dst + i, w, sizeof(w));
  }
  for (; i + 8 <= size; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, sizeof(w));
    w ^= word;
    std::memcpy(dst + i, &w, sizeof(w));
  }
  for (; i < size; ++i) dst[i] = src[i] ^ rotated[i % 8];
}

WsMaskKey WsMaskKeys::next() {
  if (used_ + 4 > pool_.size()) {
    (void)base::sodium_ready();
    randombytes_buf(pool_.data(), pool_.size());
    used_ = 0;
  }
  WsMaskKey key;
  std::memcpy(key.data(), pool_.data() + used_, key.size());
  // A key handed out is not kept.
  sodium_memzero(pool_.data() + used_, key.size());
  used_ += key.size();
  return key;
}

}  // namespace vqz_common::transport
