#pragma once

// What the test process holds, for tests that check nothing is left behind: its open
// descriptors and its threads, counted from /proc. A count of descriptors includes the one the
// listing itself holds, the same each time. And how often one of its threads has slept, for
// tests that check a thread stays asleep while it has nothing to do.

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace test_support {

inline std::size_t entries_of(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

inline std::size_t open_descriptors() { return entries_of("/proc/self/fd"); }
inline std::size_t thread_count() { return entries_of("/proc/self/task"); }

// How often the thread `tid` of this process has gone to sleep by itself so far; -1 when it is
// not there.
inline long voluntary_switches(long tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

}  // namespace test_support
