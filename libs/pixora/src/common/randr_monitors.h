#pragma once

// The walk over a RandR get-monitors reply. The reply's counts come from the X server; the walk
// trusts none of them beyond the bytes the reply really has.

#include <cstdint>
#include <span>
#include <vector>

#include "libs/base/result.h"

namespace pixora::common {

struct RandrMonitor {
  std::uint32_t name_atom = 0;
  bool primary = false;
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

// The monitors of a whole reply (its 32-byte head included, in the client's byte order), in
// reply order. A reply shorter than its head, a monitor count beyond its bytes or a monitor
// whose outputs run past the end is an error.
base::Result<std::vector<RandrMonitor>> parse_randr_monitors(std::span<const std::uint8_t> reply);

}  // namespace pixora::common
