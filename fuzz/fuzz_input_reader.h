#pragma once

// How a fuzz target reads its input as a list of operations: big-endian numbers of a given width
// and runs of bytes, both cut short where the input ends (a short read yields what is left).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fuzz_support {

struct Reader {
  std::span<const std::uint8_t> data;
  bool empty() const { return data.empty(); }
  std::uint32_t number(int bytes) {
    std::uint32_t out = 0;
    for (int i = 0; i < bytes && !data.empty(); ++i) {
      out = (out << 8) | data.front();
      data = data.subspan(1);
    }
    return out;
  }
  std::vector<std::uint8_t> take(std::size_t n) {
    n = std::min(n, data.size());
    std::vector<std::uint8_t> out(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
    return out;
  }
};

}  // namespace fuzz_support
