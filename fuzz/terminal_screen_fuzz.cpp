// A shell's output is any bytes: escape sequences cut anywhere, bytes that are not UTF-8, huge
// counts. The screen fed them, with resizes and input marks between reads, keeps its bounds: at
// least its rows and at most 3,000 lines (more only while a screen is or was taller: a resize
// removes no line), the cursor and region inside the screen, its cells within the budget and
// counted right, the transcript within its cap, also on a peer's 65,535-row screen, which a resize
// reaches without storing a line, and on one made short from it between writes, whose empty
// history above the short rows is counted, not stored. Every line it holds, as text, gives a
// prompt whose parts are slices of that line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/utf8_text.h"
#include "src/internal_relay/terminal_screen/shell_prompt.h"
#include "src/internal_relay/terminal_screen/terminal_screen.h"

namespace ir = libquorvane::internal_relay;

namespace {

void check(const ir::TerminalScreen& s, std::uint64_t tallest) {
  if (s.lines().size() < s.rows()) std::abort();
  if (s.lines().size() > std::max<std::size_t>(ir::kScreenMaxLines, tallest)) std::abort();
  if (s.cursor_row() >= s.rows() || s.cursor_col() >= s.cols()) std::abort();
  if (s.scroll_top() > s.scroll_bottom() || s.scroll_bottom() >= s.rows()) std::abort();
  if (s.cells() > ir::kScreenCellBudget) std::abort();
  // The lines that are not stored are empty ones: every cell is in a stored line.
  const auto& stored = s.lines().stored();
  std::size_t cells = 0;
  for (const auto& l : stored) cells += l.cells.size();
  if (cells != s.cells()) std::abort();
  if (s.transcript().size() > ir::kScreenMaxTranscriptBytes) std::abort();
  if (s.cursor_line_index() >= s.lines().size()) std::abort();
  if (s.content_rows() > s.rows()) std::abort();
}

// A resize stores, drops and moves no line, whatever the sizes.
void resize(ir::TerminalScreen& s, std::uint64_t rows, std::uint64_t cols) {
  const std::size_t stored = s.lines().stored().size();
  const std::uint64_t work = s.row_work();
  s.resize(rows, cols);
  if (s.lines().stored().size() != stored || s.row_work() != work) std::abort();
}

bool inside(std::string_view part, std::string_view line) {
  return part.empty() ||
         (part.data() >= line.data() && part.data() + part.size() <= line.data() + line.size());
}

void check_prompts(const ir::TerminalScreen& s) {
  std::vector<std::string> texts;
  for (const auto& l : s.lines().stored()) {
    std::string text;
    for (char32_t c : l.cells) base::utf8_append(text, c);
    texts.push_back(std::move(text));
  }
  texts.push_back(s.cursor_line_text());
  for (const auto& t : texts) {
    const auto p = ir::parse_shell_prompt(t);
    if (p && (!inside(p->prompt, t) || !inside(p->command, t) || p->shell.empty())) std::abort();
  }
  auto tidy = texts;
  ir::tidy_blank_lines(tidy);
  if (!tidy.empty() && (tidy.front().empty() || tidy.back().empty())) std::abort();
  (void)ir::drop_trailing_bare_prompt(texts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 4) return 0;
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(input[i]); };
  // A byte of 255 asks for a screen taller than the line cap.
  const std::uint64_t rows = b(0) == 255 ? 3100 : 1 + b(0) % 40;
  const std::uint64_t cols = b(1) == 255 ? 70000 : 1 + b(1) % 100;
  const bool raw = b(2) & 1;  // bytes as code points instead of UTF-8
  const std::size_t step = 1 + b(3) * 61;
  ir::TerminalScreen screen(rows, cols);
  screen.set_transcript(b(2) & 2, b(2) & 4);
  const std::string_view data = input.substr(4);
  std::string pending;
  std::uint32_t mark = 0;
  std::uint64_t tallest = screen.rows();
  for (std::size_t at = 0; at < data.size(); at += step) {
    const std::string_view read = data.substr(at, step);
    // Between reads: now and then a resize or an input mark, driven by the read's first byte.
    const unsigned char lead = static_cast<unsigned char>(read[0]);
    if (lead % 16 == 1 && read.size() > 2)
      resize(screen, static_cast<unsigned char>(read[1]) % 50,
             static_cast<unsigned char>(read[2]) * 3);
    // A peer's tallest terminal, now and then, with the lines above it kept as they were.
    if (lead % 16 == 3 && read.size() > 1)
      resize(screen, ir::kScreenMaxSize, 1 + static_cast<unsigned char>(read[1]) % 100);
    // The tallest terminal made short again: the next write lands below its empty lines.
    if (lead % 16 == 4 && read.size() > 1) {
      resize(screen, ir::kScreenMaxSize, screen.cols());
      tallest = ir::kScreenMaxSize;
      resize(screen, 1 + static_cast<unsigned char>(read[1]) % 50, screen.cols());
    }
    if (lead % 16 == 2) screen.stamp_cursor_line(++mark);
    screen.set_time_stamp(ir::ScreenTime{static_cast<std::uint32_t>(at), 0});
    if (raw) {
      for (char c : read) ir::terminal_screen_feed(screen, static_cast<unsigned char>(c));
    } else {
      std::string text = pending + std::string(read);
      pending.clear();
      for (std::size_t i = 0; i < text.size();) {
        const auto c = base::utf8_char_at(text, i);
        if (c.cut_short) {
          pending = text.substr(i);
          break;
        }
        ir::terminal_screen_feed(screen, c.cp);
        i += c.length;
      }
    }
    tallest = std::max(tallest, screen.rows());
    check(screen, tallest);
  }
  // Every line, the counted ones included, is the one its index gives.
  const auto lines = screen.lines();
  std::size_t at = 0;
  for (const auto& line : lines)
    if (&line != &lines[at++]) std::abort();
  check_prompts(screen);
  return 0;
}
