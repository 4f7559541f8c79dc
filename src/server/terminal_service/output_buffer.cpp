#include "src/server/terminal_service/output_buffer.h"

#include "libs/vqz_common/log/log.h"

namespace libquorvane::server::terminal_service {
namespace {
constexpr const char* kTarget = "libquorvane::server::terminal_service";

void trim(OutputBuffer& b) {
  while (b.lines.size() > kOutputBufferMaxLines || b.total_size > kOutputBufferMaxBytes) {
    if (b.lines.size() == 1 && b.last_line_incomplete) {
      std::string& line = b.lines.front();
      if (line.size() > kOutputBufferTailOfLine)
        line.erase(0, line.size() - kOutputBufferTailOfLine);
      b.total_size = line.size();
      return;
    }
    if (b.lines.empty()) {
      LOG_ERROR(kTarget, "OutputBuffer trim invariant broken: total_size={}, lines_len=0",
                b.total_size);
      b.total_size = 0;
      b.last_line_incomplete = false;
      return;
    }
    const std::size_t removed = b.lines.front().size();
    b.lines.pop_front();
    if (removed > b.total_size) {
      LOG_ERROR(kTarget,
                "OutputBuffer total_size underflow avoided: total_size={}, removed_len={}, "
                "lines_len={}",
                b.total_size, removed, b.lines.size());
      b.total_size = 0;
      for (const auto& l : b.lines) b.total_size += l.size();
      if (b.lines.empty()) b.last_line_incomplete = false;
    } else {
      b.total_size -= removed;
      if (b.lines.empty()) b.last_line_incomplete = false;
    }
  }
}
}  // namespace

void output_buffer_append(OutputBuffer& b, std::string_view chunk) {
  if (chunk.empty()) return;
  if (b.last_line_incomplete && !b.lines.empty()) {
    const auto lf = chunk.find('\n');
    if (lf == std::string_view::npos) {
      b.lines.back().append(chunk);
      b.total_size += chunk.size();
      trim(b);
      return;
    }
    b.lines.back().append(chunk.substr(0, lf + 1));
    b.total_size += lf + 1;
    b.last_line_incomplete = false;
    chunk.remove_prefix(lf + 1);
  }
  while (!chunk.empty()) {
    const auto lf = chunk.find('\n');
    if (lf == std::string_view::npos) {
      b.lines.emplace_back(chunk);
      b.total_size += chunk.size();
      b.last_line_incomplete = true;
      break;
    }
    b.lines.emplace_back(chunk.substr(0, lf + 1));
    b.total_size += lf + 1;
    chunk.remove_prefix(lf + 1);
  }
  trim(b);
}

std::string recent_output_text(const OutputBuffer& b) {
  if (b.lines.empty()) return {};
  const std::string& newest = b.lines.back();
  if (newest.size() > kOutputSnapshotBytes) {
    std::size_t start = newest.size() - kOutputSnapshotBytes;
    for (int i = 0; i < 3 && start < newest.size(); ++i) {
      const auto c = static_cast<unsigned char>(newest[start]);
      if (c < 0x80 || c > 0xBF) break;
      ++start;
    }
    return newest.substr(start);
  }
  std::size_t total = 0;
  auto it = b.lines.rbegin();
  for (; it != b.lines.rend(); ++it) {
    if (total + it->size() > kOutputSnapshotBytes) break;
    total += it->size();
  }
  std::string out;
  out.reserve(total);
  for (auto fwd = it.base(); fwd != b.lines.end(); ++fwd) out += *fwd;
  return out;
}

}  // namespace libquorvane::server::terminal_service
