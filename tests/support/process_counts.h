#pragma once

// What the test process holds, for tests that check nothing is left behind: its open
// descriptors and its threads, counted from /proc. A count of descriptors includes the one the
// listing itself holds, the same each time.

#include <cstddef>
#include <filesystem>

namespace test_support {

inline std::size_t entries_of(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

inline std::size_t open_descriptors() { return entries_of("/proc/self/fd"); }
inline std::size_t thread_count() { return entries_of("/proc/self/task"); }

}  // namespace test_support
