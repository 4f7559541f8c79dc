#include "libs/vqz_common/transport/websocket_frame.h"

#include <sodium.h>

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

namespace {

#if defined(__x86_64__)
// 32 bytes per XOR where the processor has AVX2, four of them per step: masking then runs at the
// speed of a copy. Returns how many bytes it masked (a multiple of 32, so the key's turn is the
// same for the rest).
__attribute__((target("avx2"))) std::size_t mask_avx2(std::uint8_t* dst, const std::uint8_t* src,
                                                      std::size_t size, std::uint64_t word) {
  const __m256i key = _mm256_set1_epi64x(static_cast<long long>(word));
  std::size_t i = 0;
  for (; i + 128 <= size; i += 128) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 64));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 96));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(a, key));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32), _mm256_xor_si256(b, key));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 64), _mm256_xor_si256(c, key));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 96), _mm256_xor_si256(d, key));
  }
  for (; i + 32 <= size; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(a, key));
  }
  return i;
}

bool has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif

}  // namespace

void ws_mask(std::uint8_t* dst, const std::uint8_t* src, std::size_t size, const WsMaskKey& key,
             std::size_t offset) {
  // The key turned to start at `offset`, twice over: byte i of a word of eight is masked with
  // rotated[i % 4], whatever the machine's byte order.
  std::uint8_t rotated[8];
  for (std::size_t i = 0; i < 8; ++i) rotated[i] = key[(offset + i) % 4];
  std::uint64_t word;
  std::memcpy(&word, rotated, sizeof(word));
  std::size_t i = 0;
#if defined(__x86_64__)
  if (has_avx2()) i = mask_avx2(dst, src, size, word);
#endif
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
