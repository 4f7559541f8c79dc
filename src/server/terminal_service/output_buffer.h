#pragma once

// The recent output of one terminal, cut into lines at line feeds and bounded by a number of
// lines and of bytes, for the replay after a reconnect. Not locked: the owning terminal's lock
// guards it.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace libquorvane::server::terminal_service {

inline constexpr std::size_t kOutputBufferMaxLines = 10'000;
inline constexpr std::size_t kOutputBufferMaxBytes = 1'048'576;
inline constexpr std::size_t kOutputBufferTailOfLine = 524'288;
inline constexpr std::size_t kOutputSnapshotBytes = 8'192;

struct OutputBuffer {
  std::deque<std::string> lines;
  std::size_t total_size = 0;
  bool last_line_incomplete = false;
};

void output_buffer_append(OutputBuffer& buffer, std::string_view chunk);
// The newest output, at most kOutputSnapshotBytes, oldest first.
std::string recent_output_text(const OutputBuffer& buffer);

}  // namespace libquorvane::server::terminal_service
