#include <cstddef>
#include <cstdint>
#include <span>

#include "src/common/ipv6_discovery_stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The transaction is taken from the input itself when it is long enough, so the fuzzer can
  // reach the attribute walk.
  libquorvane::common::StunTransactionId transaction{};
  if (size >= 20) {
    for (std::size_t i = 0; i < transaction.size(); ++i) transaction[i] = data[8 + i];
  }
  auto mapped = libquorvane::common::parse_stun_binding_response(
      std::span<const std::uint8_t>(data, size), transaction);
  if (mapped && !mapped->address().is_v4() && !mapped->address().is_v6()) __builtin_trap();
  return 0;
}
