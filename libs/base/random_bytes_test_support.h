#pragma once

// Reproducible pseudo-random payloads for tests.

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace base::testing {

// `n` bytes drawn from a Mersenne twister seeded with `seed`: equal arguments, equal bytes.
inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

}  // namespace base::testing
