#pragma once

// Test frames that carry more than their message: an unknown field, which a reader skips.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "libs/base/proto/wire.h"

namespace base::proto::testing {

// Appends field `number`, length-delimited, of `length` bytes of `fill` to an encoded message.
inline void append_unknown_field(std::vector<std::uint8_t>& encoded, std::uint32_t number,
                                 std::size_t length, std::uint8_t fill = 'x') {
  {
    WireWriter writer(encoded);
    writer.tag(number, 2);
    writer.varint(length);
  }
  encoded.resize(encoded.size() + length, fill);
}

}  // namespace base::proto::testing
