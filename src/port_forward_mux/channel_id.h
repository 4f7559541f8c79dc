#pragma once

#include <atomic>
#include <cstdint>

namespace libquorvane::port_forward_mux {

// The controlling side's channel id counter of one tunnel: starts at 1 and steps by one per
// allocation, wrapping through the negative numbers and 0.
class ChannelIdCounter {
 public:
  ChannelIdCounter() = default;
  explicit ChannelIdCounter(std::int32_t next) : next_(static_cast<std::uint32_t>(next)) {}

  // Draws ids until one is not `in_use` (the tunnel's table holds at most 256 channels, so a
  // free id comes quickly).
  template <class InUse>
  std::int32_t allocate(InUse&& in_use) {
    for (;;) {
      const auto id = static_cast<std::int32_t>(next_.fetch_add(1, std::memory_order_relaxed));
      if (!in_use(id)) return id;
    }
  }

 private:
  // Unsigned, so the step past 2,147,483,647 wraps to -2,147,483,648 without overflow.
  std::atomic<std::uint32_t> next_{1};
};

}  // namespace libquorvane::port_forward_mux
