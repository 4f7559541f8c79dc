#pragma once

// Test support: every record the process logs, kept in memory so a test can look at it.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vqz_common::log {

// The process's logger for the tests of one program: installed on the first get(), every
// target at every level. Records are kept in the order they were written.
class LogCapture {
 public:
  static LogCapture& get();

  // The message texts written since the previous take (of either form).
  std::vector<std::string> take();
  // The same, each preceded by its level name and a blank ("warning Failed to ...").
  std::vector<std::string> take_with_levels();
  // The message texts written since the last clear(), one line each.
  std::string text() const;
  // Forgets everything written so far.
  void clear();

  // How many of `lines` hold `part`.
  static std::size_t count(const std::vector<std::string>& lines, std::string_view part);
  // How many times `part` occurs in `text`.
  static std::size_t count(std::string_view text, std::string_view part);

  struct Sink;

 private:
  LogCapture();
  std::shared_ptr<Sink> sink_;
  std::size_t seen_ = 0;
};

}  // namespace vqz_common::log
