#pragma once

// How a fuzz target reads its input as a list of operations: numbers of a given width (big- or
// little-endian), runs of bytes and texts, all cut short where the input ends (a short read
// yields what is left); or as a list of length-prefixed frames.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace fuzz_support {

struct Reader {
  std::span<const std::uint8_t> data;
  bool empty() const { return data.empty(); }
  // The big-endian number of the next `bytes` bytes (at most 4).
  std::uint32_t number(int bytes) {
    std::uint32_t out = 0;
    for (int i = 0; i < bytes && !data.empty(); ++i) {
      out = (out << 8) | data.front();
      data = data.subspan(1);
    }
    return out;
  }
  // The little-endian number of the next `bytes` bytes (at most 4), taken modulo `bound` unless
  // that is 0.
  std::uint32_t little_endian(int bytes, std::uint32_t bound = 0) {
    std::uint32_t out = 0;
    for (int i = 0; i < bytes && !data.empty(); ++i) {
      out |= std::uint32_t{data.front()} << (8 * i);
      data = data.subspan(1);
    }
    return bound == 0 ? out : out % bound;
  }
  std::vector<std::uint8_t> take(std::size_t n) {
    n = std::min(n, data.size());
    std::vector<std::uint8_t> out(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
    return out;
  }
  // The next `n` bytes as a text.
  std::string text(std::size_t n) {
    n = std::min(n, data.size());
    std::string out(reinterpret_cast<const char*>(data.data()), n);
    data = data.subspan(n);
    return out;
  }
};

// The input as frames, each a 24-bit little-endian length and that many bytes (the last one cut
// where the input ends); fewer than three bytes left make no frame.
inline std::vector<std::vector<std::uint8_t>> split_frames(std::span<const std::uint8_t> data) {
  Reader in{data};
  std::vector<std::vector<std::uint8_t>> frames;
  while (in.data.size() >= 3) frames.push_back(in.take(in.little_endian(3)));
  return frames;
}

}  // namespace fuzz_support
