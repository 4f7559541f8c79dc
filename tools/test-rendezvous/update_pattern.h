#pragma once

// The bytes of the update server's made-up packages ("/synthetic/<size>"), so that a test can
// ask for a package of any size without storing one and compute its digest itself.

#include <cstddef>
#include <cstdint>

namespace test_rendezvous {

// Not periodic over short spans, so that a piece lost or repeated changes the digest.
inline std::uint8_t update_pattern_byte(std::uint64_t index) {
  return static_cast<std::uint8_t>((index * 2654435761u) >> 13 ^ (index >> 16));
}

inline void fill_update_pattern(std::uint64_t offset, std::uint8_t* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = update_pattern_byte(offset + i);
}

}  // namespace test_rendezvous
