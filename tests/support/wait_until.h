#pragma once

// The tests' one wait for a condition that another thread or process brings about: it asks
// again every few milliseconds until the condition holds or the time is up.

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace test_support {

// Calls `done` until it returns true or `limit` has passed, sleeping `every` between calls (the
// last sleep ends at the deadline, where `done` is asked once more); whether it held.
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(every, deadline - now));
  }
}

// The first item `take` gives (an optional, such as a channel's try_receive()), asking again every
// `every` until `limit` has passed; empty when none came.
template <class Take>
auto take_within(Take&& take, std::chrono::milliseconds limit,
                 std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  decltype(take()) item;
  wait_until([&] { return (item = take()).has_value(); }, limit, every);
  return item;
}

}  // namespace test_support
