#include "src/internal_relay/terminal_screen/terminal_screen.h"

#include <algorithm>
#include <limits>

#include "libs/base/utf8_text.h"

namespace libquorvane::internal_relay {
namespace {

constexpr char32_t kEsc = 0x1B;
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

std::uint64_t clamp_size(std::uint64_t v) {
  return std::clamp<std::uint64_t>(v, 1, kScreenMaxSize);
}

std::uint64_t add_capped(std::uint64_t a, std::uint64_t b, std::uint64_t max) {
  return b >= max || a >= max - b ? max : a + b;
}

std::uint64_t sub_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::size_t trimmed_length(const std::u32string& cells) {
  std::size_t n = cells.size();
  while (n > 0 && cells[n - 1] == U' ') --n;
  return n;
}

// A line as the screen creates it: nothing written, stamped or marked.
bool untouched_line(const ScreenLine& line) {
  return line.cells.empty() && line.transcribed.empty() && line.elided_lines == 0 && !line.time &&
         line.mark == 0 && !line.wrapped && !line.line_break_written;
}

}  // namespace

bool screen_line_blank(const ScreenLine& line) {
  return std::all_of(line.cells.begin(), line.cells.end(), [](char32_t c) { return c == U' '; });
}

ScreenCsiParams screen_csi_params(std::string_view buffer) {
  ScreenCsiParams out;
  out.is_private = !buffer.empty() && buffer.front() == '?';
  std::size_t at = 0;
  while (at < buffer.size() && std::string_view("<=>?").find(buffer[at]) != std::string_view::npos)
    ++at;
  std::string_view rest = buffer.substr(at);
  while (true) {
    const std::size_t semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::uint64_t value = 0;
    bool ok = !piece.empty();
    for (char c : piece) {
      if (c < '0' || c > '9' ||
          value > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10) {
        ok = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    out.values.push_back(ok ? value : 0);
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return out;
}

TerminalScreen::TerminalScreen(std::uint64_t rows, std::uint64_t cols)
    : rows_(clamp_size(rows)), cols_(clamp_size(cols)), scroll_bottom_(rows_ - 1) {
  lines_.resize(rows_);
}

void TerminalScreen::resize(std::uint64_t rows, std::uint64_t cols) {
  touch();
  rows_ = clamp_size(rows);
  cols_ = clamp_size(cols);
  while (lines_.size() < rows_) lines_.emplace_back();
  // Rows of the history may now be visible ones.
  content_rows_ = rows_;
  trim_content_rows();
  region_to_screen();
  clamp_cursor();
  pending_wrap_ = false;
}

void TerminalScreen::trim_content_rows() {
  content_rows_ = std::min(content_rows_, rows_);
  while (content_rows_ > 0 && untouched_line(visible_line(content_rows_ - 1))) --content_rows_;
}

void TerminalScreen::stamp_cursor_line(std::uint32_t mark) {
  touch();
  cursor_line().mark = mark;
  kept_mark_ = mark;
  kept_mark_index_ = cursor_line_index();
}

void TerminalScreen::set_transcript(bool on, bool line_break) {
  transcript_on_ = on;
  transcript_line_break_ = line_break;
}

std::string TerminalScreen::cursor_line_text() const {
  const auto& cells = lines_[cursor_line_index()].cells;
  std::string out;
  for (char32_t c : cells) base::utf8_append(out, c);
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

void terminal_screen_feed(TerminalScreen& screen, char32_t c) { screen.feed(c); }

void TerminalScreen::feed(char32_t c) {
  switch (state_) {
    case ScreenParserState::kGround:
      feed_ground(c);
      break;
    case ScreenParserState::kEscape:
      feed_escape(c);
      break;
    case ScreenParserState::kEscapeDesignation:
      state_ = ScreenParserState::kGround;
      break;
    case ScreenParserState::kControlSequence:
      feed_control_sequence(c);
      break;
    case ScreenParserState::kString:
      if (c == 0x07) state_ = ScreenParserState::kGround;
      if (c == kEsc) state_ = ScreenParserState::kStringEscape;
      break;
    case ScreenParserState::kStringEscape:
      state_ = c == U'\\' ? ScreenParserState::kGround : ScreenParserState::kString;
      break;
  }
}

// BS, HT, LF, VT, FF and CR; true when `c` was one of them.
bool TerminalScreen::control_in_ground(char32_t c) {
  switch (c) {
    case 0x08:
      if (cursor_col_ > 0) --cursor_col_;
      pending_wrap_ = false;
      return true;
    case 0x09:
      cursor_col_ = std::min(cursor_col_ / 8 * 8 + 8, cols_ - 1);
      return true;
    case 0x0A:
    case 0x0B:
    case 0x0C:
      index();
      return true;
    case 0x0D:
      cursor_col_ = 0;
      pending_wrap_ = false;
      return true;
    default:
      return false;
  }
}

void TerminalScreen::feed_ground(char32_t c) {
  if (c == kEsc) {
    state_ = ScreenParserState::kEscape;
  } else if (c >= 0x20 && c != 0x7F) {
    print(c);
  } else {
    control_in_ground(c);
  }
}

void TerminalScreen::print(char32_t c) {
  touch();
  if (pending_wrap_) {
    ScreenLine& line = cursor_line();
    const auto& cells = line.cells;
    const std::size_t n = cells.size();
    line.wrapped = n < 2 || !(cells[n - 1] == U' ' && cells[n - 2] == U' ');
    if (line.wrapped) explicit_wraps_ = true;
    cursor_col_ = 0;
    pending_wrap_ = false;
    index();
  }
  const std::size_t size = cursor_line().cells.size();
  const std::size_t growth = cursor_col_ < size ? 0 : cursor_col_ + 1 - size;
  const bool room = growth == 0 || make_room(growth);
  ScreenLine& line = cursor_line();
  if (cursor_col_ < line.cells.size()) {
    line.cells[cursor_col_] = c;
  } else if (room) {
    line.cells.resize(cursor_col_, U' ');
    line.cells.push_back(c);
    cells_ += growth;
  }
  line.time = time_stamp_;
  if (cursor_col_ + 1 < cols_)
    ++cursor_col_;
  else
    pending_wrap_ = true;
}

void TerminalScreen::feed_escape(char32_t c) {
  state_ = ScreenParserState::kGround;
  switch (c) {
    case U'#':
    case U'%':
    case U'(':
    case U')':
    case U'*':
    case U'+':
      state_ = ScreenParserState::kEscapeDesignation;
      break;
    case U'7':
      saved_row_ = cursor_row_;
      saved_col_ = cursor_col_;
      break;
    case U'8':
      cursor_row_ = saved_row_;
      cursor_col_ = saved_col_;
      clamp_cursor();
      pending_wrap_ = false;
      break;
    case U'D':
      index();
      break;
    case U'E':
      cursor_col_ = 0;
      index();
      break;
    case U'M':
      if (cursor_row_ == scroll_top_)
        scroll_down_times(1);
      else if (cursor_row_ > 0)
        --cursor_row_;
      break;
    case U'P':
    case U'X':
    case U']':
    case U'^':
    case U'_':
      state_ = ScreenParserState::kString;
      break;
    case U'[':
      params_.clear();
      state_ = ScreenParserState::kControlSequence;
      break;
    case U'c':
      reset();
      break;
    default:
      break;
  }
}

void TerminalScreen::feed_control_sequence(char32_t c) {
  if (c == kEsc) {
    state_ = ScreenParserState::kEscape;
  } else if (c >= 0x20 && c <= 0x3F) {
    if (params_.size() < kScreenMaxParameterBytes) params_.push_back(static_cast<char>(c));
  } else if (c >= 0x40 && c <= 0x7E) {
    state_ = ScreenParserState::kGround;
    dispatch(c);
  } else {
    control_in_ground(c);
  }
}

void TerminalScreen::dispatch(char32_t final_byte) {
  const ScreenCsiParams params = screen_csi_params(params_);
  const auto& v = params.values;
  const std::uint64_t first = v.front();
  const std::uint64_t n = first == 0 ? 1 : first;
  const std::uint64_t p1 = n - 1;
  const std::uint64_t p2 = (v.size() > 1 && v[1] != 0 ? v[1] : 1) - 1;
  if (std::u32string_view(U"chlmnqt").find(final_byte) == std::u32string_view::npos)
    pending_wrap_ = false;
  switch (final_byte) {
    case U'@': {
      touch();
      ScreenLine& probe = cursor_line();
      if (cursor_col_ >= probe.cells.size()) break;
      const std::size_t size = probe.cells.size();
      const std::size_t k = std::min<std::uint64_t>(n, cols_ - std::min(cols_, cursor_col_));
      const std::size_t wanted = std::min<std::size_t>(size + k, cols_);
      const bool room = wanted <= size || make_room(wanted - size);
      ScreenLine& line = cursor_line();
      line.cells.insert(cursor_col_, k, U' ');
      line.cells.resize(std::min(room ? wanted : size, line.cells.size()));
      cells_ = cells_ - size + line.cells.size();
      break;
    }
    case U'A':
      cursor_row_ = sub_floor(cursor_row_, n);
      break;
    case U'B':
    case U'e':
      cursor_row_ = add_capped(cursor_row_, n, rows_ - 1);
      break;
    case U'C':
    case U'a':
      cursor_col_ = add_capped(cursor_col_, n, cols_ - 1);
      break;
    case U'D':
      cursor_col_ = sub_floor(cursor_col_, n);
      break;
    case U'E':
      cursor_row_ = add_capped(cursor_row_, n, rows_ - 1);
      cursor_col_ = 0;
      break;
    case U'F':
      cursor_row_ = sub_floor(cursor_row_, n);
      cursor_col_ = 0;
      break;
    case U'G':
    case U'`':
      cursor_col_ = std::min(p1, cols_ - 1);
      break;
    case U'H':
    case U'f':
      cursor_row_ = std::min(p1, rows_ - 1);
      cursor_col_ = std::min(p2, cols_ - 1);
      take_snapshot_on_home();
      break;
    case U'J':
      erase_in_display(first);
      break;
    case U'K':
      erase_in_line(first, true);
      break;
    case U'L':
    case U'M':
      if (scroll_top_ <= cursor_row_ && cursor_row_ <= scroll_bottom_) {
        const std::uint64_t k = std::min(n, scroll_bottom_ - cursor_row_ + 1);
        if (final_byte == U'L')
          rotate_down(cursor_row_, scroll_bottom_, k);
        else
          rotate_up(cursor_row_, scroll_bottom_, k);
      }
      break;
    case U'P': {
      touch();
      ScreenLine& line = cursor_line();
      if (cursor_col_ >= line.cells.size()) break;
      const std::size_t k = std::min<std::uint64_t>(n, line.cells.size() - cursor_col_);
      line.cells.erase(cursor_col_, k);
      cells_ -= k;
      if (line.transcribed.size() > line.cells.size()) line.transcribed.resize(line.cells.size());
      break;
    }
    case U'S':
      scroll_up_times(n);
      break;
    case U'T':
      scroll_down_times(n);
      break;
    case U'X': {
      touch();
      ScreenLine& line = cursor_line();
      if (cursor_col_ >= line.cells.size()) break;
      const std::size_t k = std::min<std::uint64_t>(n, line.cells.size() - cursor_col_);
      std::fill_n(line.cells.begin() + static_cast<std::ptrdiff_t>(cursor_col_), k, U' ');
      break;
    }
    case U'd':
      cursor_row_ = std::min(p1, rows_ - 1);
      break;
    case U'h':
    case U'l': {
      if (!params.is_private) break;
      const auto alt = std::find_if(
          v.begin(), v.end(), [](std::uint64_t p) { return p == 47 || p == 1047 || p == 1049; });
      if (alt != v.end()) switch_alternate(final_byte == U'h');
      if (std::any_of(v.begin(), v.end(), [](std::uint64_t p) { return p == 2004 || p == 9001; }))
        explicit_wraps_ = true;
      break;
    }
    case U'r': {
      if (params.is_private) break;
      const std::uint64_t top = p1;
      const std::uint64_t bottom = v.size() > 1 && v[1] != 0 ? std::min(v[1], rows_) : rows_;
      if (top + 1 < bottom) {
        scroll_top_ = top;
        scroll_bottom_ = bottom - 1;
        cursor_row_ = 0;
        cursor_col_ = 0;
      }
      break;
    }
    case U's':
      if (params.is_private) break;
      saved_row_ = cursor_row_;
      saved_col_ = cursor_col_;
      break;
    case U'u':
      if (params.is_private) break;
      cursor_row_ = saved_row_;
      cursor_col_ = saved_col_;
      clamp_cursor();
      pending_wrap_ = false;
      break;
    default:
      break;
  }
}

bool TerminalScreen::ends_logical_line(const ScreenLine& line) const {
  if (line.wrapped) return false;
  if (explicit_wraps_) return true;
  const auto& c = line.cells;
  const bool full = c.size() >= cols_ && !c.empty() && c.back() != U' ';
  return !full;
}

// Taller screens keep their rows and no history.
std::size_t TerminalScreen::line_cap() const {
  return std::max<std::size_t>(kScreenMaxLines, rows_);
}

bool TerminalScreen::make_room(std::size_t growth) {
  if (cells_ + growth <= kScreenCellBudget) return true;
  const std::size_t history = lines_.size() - rows_;
  std::size_t freed = 0, count = 0;
  while (count < history && cells_ - freed + growth > kScreenCellBudget)
    freed += lines_[count++].cells.size();
  drop_oldest_lines(count);
  return cells_ + growth <= kScreenCellBudget;
}

void TerminalScreen::set_line(ScreenLine& line, ScreenLine replacement) {
  touch();
  cells_ = cells_ - line.cells.size() + replacement.cells.size();
  line = std::move(replacement);
}

void TerminalScreen::cap_lines() {
  if (lines_.size() > line_cap()) drop_oldest_lines(lines_.size() - line_cap());
}

void TerminalScreen::index() {
  pending_wrap_ = false;
  if (cursor_row_ == scroll_bottom_)
    scroll_up();
  else if (cursor_row_ + 1 < rows_)
    ++cursor_row_;
}

void TerminalScreen::reset() {
  pending_wrap_ = false;
  cursor_row_ = cursor_col_ = saved_row_ = saved_col_ = 0;
  region_to_screen();
  alternate_.reset();
  snapshot_.reset();
  params_.clear();
  erase_in_display(2);
}

void TerminalScreen::scroll_up() {
  touch();
  if (scroll_top_ == 0 && scroll_bottom_ == rows_ - 1 && !alternate_) {
    snapshot_.reset();
    lines_.emplace_back();
    content_rows_ = sub_floor(content_rows_, 1);
    cap_lines();
    compact_history();
  } else {
    rotate_up(scroll_top_, scroll_bottom_, 1);
  }
}

void TerminalScreen::scroll_up_times(std::uint64_t n) {
  if (scroll_top_ != 0 || scroll_bottom_ != rows_ - 1 || alternate_) {
    rotate_up(scroll_top_, scroll_bottom_, std::min(n, scroll_bottom_ - scroll_top_ + 1));
    return;
  }
  if (n == 0) return;
  std::uint64_t rest = n;
  if (!all_fresh_) {
    // All at once: the new lines, then the compaction and the line cap they call for.
    touch();
    snapshot_.reset();
    const std::uint64_t fresh = std::min<std::uint64_t>(n, line_cap());
    lines_.resize(lines_.size() + fresh);
    content_rows_ = sub_floor(content_rows_, fresh);
    compact_history();
    cap_lines();
    rest -= fresh;
    if (rest == 0) return;
    all_fresh_ = kept_mark_ == 0;
  }
  // Every line in the buffer but the kept one and the history above it is one that scrolling
  // brought: each further scroll takes one such empty line out, counted, not done. Without a
  // kept line it leaves the buffer; below the kept line compaction elides it.
  if (all_fresh_) {
    dropped_block_lines_ = add_capped(dropped_block_lines_, rest, kNoLimit);
  } else {
    auto& elided = lines_[kept_mark_index_].elided_lines;
    elided = add_capped(elided, rest, kNoLimit);
  }
  if (transcript_on_) {
    const std::uint64_t breaks = std::min<std::uint64_t>(rest, kScreenMaxTranscriptBytes);
    transcript_.append(breaks, '\n');
    transcript_cut_ = add_capped(transcript_cut_, rest - breaks, kNoLimit);
    cap_transcript();
  }
}

void TerminalScreen::scroll_down_times(std::uint64_t n) {
  rotate_down(scroll_top_, scroll_bottom_, std::min(n, scroll_bottom_ - scroll_top_ + 1));
}

// Rows at and below the content's end are empty lines: a rotation moves and clears only the rows
// above it, so inserting and deleting lines on a tall screen costs what its content holds. A
// region that reaches the screen's bottom near the front of the buffer (a tall screen keeps no
// history) is shifted by the buffer itself, at the cost of the rows above the region.
std::uint64_t TerminalScreen::content_end_within(std::uint64_t top, std::uint64_t bottom) {
  std::uint64_t end = std::min(bottom + 1, std::max(content_rows_, top));
  while (end > top && untouched_line(visible_line(end - 1))) {
    --end;
    ++row_work_;
  }
  return end;
}

void TerminalScreen::region_content_ends(std::uint64_t top, std::uint64_t bottom,
                                         std::uint64_t end) {
  // Rows below the region keep what they hold.
  if (content_rows_ > bottom + 1) return;
  content_rows_ = end > top ? end : std::min(content_rows_, top);
}

void TerminalScreen::rotate_up(std::uint64_t top, std::uint64_t bottom, std::uint64_t k) {
  touch();
  if (k == 0 || top > bottom) return;
  const std::uint64_t end = content_end_within(top, bottom);
  const std::size_t base = lines_.size() - rows_;
  for (std::uint64_t row = top; row < std::min(top + k, end); ++row)
    cells_ -= lines_[base + row].cells.size();
  if (bottom + 1 == rows_ && base + top + 2 * k < 2 * (end - top)) {
    const auto first = lines_.begin() + static_cast<std::ptrdiff_t>(base + top);
    lines_.erase(first, first + static_cast<std::ptrdiff_t>(k));
    lines_.resize(lines_.size() + k);
    row_work_ += base + top + 2 * k;
    region_content_ends(top, bottom, end > top + k ? end - k : top);
    return;
  }
  std::uint64_t row = top;
  for (; row + k < end; ++row) lines_[base + row] = std::move(lines_[base + row + k]);
  const std::uint64_t new_end = row;
  for (; row < end; ++row) lines_[base + row] = ScreenLine{};
  row_work_ += end - top;
  region_content_ends(top, bottom, new_end);
}

void TerminalScreen::rotate_down(std::uint64_t top, std::uint64_t bottom, std::uint64_t k) {
  touch();
  if (k == 0 || top > bottom) return;
  const std::uint64_t end = content_end_within(top, bottom);
  const std::size_t base = lines_.size() - rows_;
  for (std::uint64_t row = bottom + 1 - k; row < end; ++row)
    cells_ -= lines_[base + row].cells.size();
  // Rows [top, end) move k down as far as the region reaches; those that move off its bottom
  // leave.
  const std::uint64_t new_end = end > top ? std::min(end + k, bottom + 1) : top;
  if (bottom + 1 == rows_ && base + top + 2 * k < 2 * (end - top)) {
    lines_.erase(lines_.end() - static_cast<std::ptrdiff_t>(k), lines_.end());
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(base + top), k, ScreenLine{});
    row_work_ += base + top + 2 * k;
    region_content_ends(top, bottom, new_end);
    return;
  }
  for (std::uint64_t dst = new_end; dst > top + k;) {
    --dst;
    lines_[base + dst] = std::move(lines_[base + dst - k]);
  }
  for (std::uint64_t row = top; row < std::min(top + k, end); ++row)
    lines_[base + row] = ScreenLine{};
  row_work_ += sub_floor(new_end, top + k) + (std::min(top + k, end) - top);
  region_content_ends(top, bottom, new_end);
}

void TerminalScreen::erase_in_line(std::uint64_t mode, bool run_snapshot_rule) {
  touch();
  ScreenLine& line = cursor_line();
  if (mode == 0) {
    if (line.cells.size() > cursor_col_) {
      cells_ -= line.cells.size() - cursor_col_;
      line.cells.resize(cursor_col_);
    }
    if (line.transcribed.size() > cursor_col_) line.transcribed.resize(cursor_col_);
    line.wrapped = false;
    if (cursor_col_ == 0) line.line_break_written = false;
  } else if (mode == 1) {
    const std::size_t end = std::min<std::uint64_t>(cursor_col_ + 1, line.cells.size());
    std::fill_n(line.cells.begin(), end, U' ');
  } else {
    cells_ -= line.cells.size();
    line.cells.clear();
    line.transcribed.clear();
    line.wrapped = false;
    line.line_break_written = false;
  }
  if (run_snapshot_rule) snapshot_rule();
}

void TerminalScreen::erase_in_display(std::uint64_t mode) {
  touch();
  const std::size_t base = lines_.size() - rows_;
  // Rows from content_rows_ down are empty lines already.
  switch (mode) {
    case 0:
      erase_in_line(0, false);
      for (std::size_t i = base + cursor_row_ + 1; i < base + content_rows_; ++i)
        set_line(lines_[i], {});
      content_rows_ = std::min(content_rows_, cursor_row_ + 1);
      snapshot_rule();
      break;
    case 1:
      erase_in_line(1, false);
      for (std::size_t i = base; i < base + std::min(cursor_row_, content_rows_); ++i)
        set_line(lines_[i], {});
      snapshot_rule();
      break;
    case 2: {
      if (alternate_) {
        for (std::size_t i = base; i < base + content_rows_; ++i) set_line(lines_[i], {});
        content_rows_ = 0;
        break;
      }
      snapshot_.reset();
      // The blank rows at the end become the top of a fresh screen: the rows below them are
      // cleared and as many empty lines as the kept rows are appended.
      const std::size_t end = base + content_rows_;
      std::size_t keep = end;
      while (keep > base && screen_line_blank(lines_[keep - 1])) --keep;
      std::uint32_t mark = 0;
      for (std::size_t i = keep; i < end; ++i) {
        mark = std::max(mark, lines_[i].mark);
        cells_ -= lines_[i].cells.size();
        lines_[i] = ScreenLine{};
      }
      lines_.resize(lines_.size() + (keep - base));
      lines_[keep].mark = mark;
      content_rows_ = mark != 0 ? 1 : 0;
      cap_lines();
      compact_history();
      break;
    }
    case 3:
      commit_snapshot();
      break;
    default:
      break;
  }
}

void TerminalScreen::snapshot_rule() {
  if (!snapshot_ || alternate_) return;
  for (std::uint64_t row = 0; row < content_rows_; ++row)
    if (!screen_line_blank(visible_line(row))) return;
  commit_snapshot();
}

void TerminalScreen::take_snapshot_on_home() {
  if (cursor_row_ != 0 || cursor_col_ != 0 || alternate_) return;
  const auto visible = lines_.begin() + static_cast<std::ptrdiff_t>(lines_.size() - rows_);
  const auto content_end = visible + static_cast<std::ptrdiff_t>(content_rows_);
  // Homing again over rows that did not change since the copy would copy the same rows.
  if (snapshot_ && !visible_changed_) return;
  if (std::all_of(visible, content_end, screen_line_blank)) return;
  // The empty rows below the content would be dropped as blank when the copy is taken back.
  snapshot_.emplace(visible, content_end);
  visible_changed_ = false;
}

void TerminalScreen::commit_snapshot() {
  touch();
  if (!snapshot_) return;
  std::vector<ScreenLine> taken = std::move(*snapshot_);
  snapshot_.reset();
  while (!taken.empty() && screen_line_blank(taken.back())) taken.pop_back();
  const std::size_t base = lines_.size() - rows_;
  for (std::size_t i = base; i < base + content_rows_; ++i)
    if (screen_line_blank(lines_[i])) set_line(lines_[i], {});
  for (const auto& line : taken) cells_ += line.cells.size();
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(base),
                std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
  cap_lines();
  make_room(0);
  compact_history();
}

void TerminalScreen::switch_alternate(bool on) {
  touch();
  if (on && !alternate_) {
    alternate_.emplace(
        SavedMain{std::move(lines_), cursor_row_, cursor_col_, cells_, rows_, content_rows_});
    lines_ = std::deque<ScreenLine>(rows_);
    cells_ = 0;
    content_rows_ = 0;
  } else if (!on && alternate_) {
    lines_ = std::move(alternate_->lines);
    cells_ = alternate_->cells;
    cursor_row_ = alternate_->cursor_row;
    cursor_col_ = alternate_->cursor_col;
    const bool same_rows = alternate_->rows == rows_;
    content_rows_ = same_rows ? alternate_->content_rows : rows_;
    alternate_.reset();
    while (lines_.size() < rows_) lines_.emplace_back();
    if (!same_rows) trim_content_rows();
    clamp_cursor();
  }
  region_to_screen();
  pending_wrap_ = false;
}

void TerminalScreen::drop_oldest_lines(std::size_t count) {
  const std::size_t k = std::min(count, lines_.size());
  if (k == 0) return;
  kept_mark_index_ = kept_mark_index_ >= k ? kept_mark_index_ - k : 0;
  bool marked_left = false;
  for (std::size_t i = 0; i < k; ++i) {
    ScreenLine& line = lines_[i];
    const bool ends = ends_logical_line(line);
    if (line.mark != 0) {
      last_dropped_mark_ = line.mark;
      dropped_block_lines_ = line.elided_lines;
      marked_left = true;
      if (line.mark == kept_mark_) kept_mark_ = 0;
    }
    if (ends) {
      if (marked_left)
        marked_left = false;
      else
        ++dropped_block_lines_;
      if (transcript_on_) {
        transcribe_line(line, trimmed_length(line.cells));
        transcript_line_break_unless_written(line);
      }
    } else if (transcript_on_) {
      transcribe_line(line, line.cells.size());
    }
    cells_ -= line.cells.size();
  }
  lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(k));
  cap_transcript();
}

void TerminalScreen::compact_history() {
  if (kept_mark_ == 0 || alternate_) return;
  std::size_t kept = kept_mark_index_;
  if (kept >= lines_.size() || lines_[kept].mark != kept_mark_) {
    std::size_t i = lines_.size();
    while (i > 0 && lines_[i - 1].mark != kept_mark_) --i;
    if (i == 0) {
      kept_mark_ = 0;
      return;
    }
    kept = kept_mark_index_ = i - 1;
  }
  const std::size_t h = lines_.size() - rows_;
  if (kept + kScreenKeptHistoryLines + 1 >= h) return;
  std::size_t start = kept;
  while (start < h && !ends_logical_line(lines_[start])) ++start;
  ++start;
  if (start >= h - kScreenKeptHistoryLines) return;
  std::size_t end = h - kScreenKeptHistoryLines - 1;
  while (end < h && !ends_logical_line(lines_[end])) ++end;
  // History that never ends a line is left for the line cap: removing visible rows would break
  // the screen.
  if (end >= h) return;
  ++end;
  if (transcript_on_) {
    for (std::size_t i = 0; i < end; ++i) {
      ScreenLine& line = lines_[i];
      if (ends_logical_line(line)) {
        transcribe_line(line, trimmed_length(line.cells));
        transcript_line_break_unless_written(line);
      } else {
        transcribe_line(line, line.cells.size());
      }
      line.line_break_written = true;
    }
    cap_transcript();
  }
  std::uint64_t ended = 0;
  for (std::size_t i = start; i < end; ++i) {
    if (ends_logical_line(lines_[i])) ++ended;
    cells_ -= lines_[i].cells.size();
  }
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(start),
               lines_.begin() + static_cast<std::ptrdiff_t>(end));
  lines_[kept].elided_lines += ended;
}

void TerminalScreen::transcribe_line(ScreenLine& line, std::size_t length) {
  const std::size_t copied = trimmed_length(line.transcribed);
  auto cell = [&](std::size_t i) { return i < line.cells.size() ? line.cells[i] : U' '; };
  std::size_t start = line.transcribed.size();
  bool differs = false;
  for (std::size_t i = 0; i < copied; ++i) {
    if (cell(i) != line.transcribed[i]) {
      differs = true;
      break;
    }
  }
  if (differs) {
    line.transcribed.clear();
    line.line_break_written = false;
    const bool line_break =
        transcript_.empty() ? transcript_line_break_ : transcript_.back() != '\n';
    if (line_break) transcript_.push_back('\n');
    start = 0;
  } else {
    for (std::size_t i = copied; i < line.transcribed.size(); ++i) {
      if (cell(i) != U' ') {
        start = i;
        break;
      }
    }
  }
  if (start < length) {
    for (std::size_t i = start; i < length; ++i) base::utf8_append(transcript_, line.cells[i]);
    line.transcribed.assign(line.cells, 0, length);
  }
}

void TerminalScreen::transcript_line_break_unless_written(ScreenLine& line) {
  if (!line.line_break_written) transcript_.push_back('\n');
}

void TerminalScreen::cap_transcript() {
  if (transcript_.size() <= kScreenMaxTranscriptBytes) return;
  std::size_t cut = transcript_.size() - kScreenMaxTranscriptBytes;
  while (cut < transcript_.size() && (static_cast<unsigned char>(transcript_[cut]) & 0xC0) == 0x80)
    ++cut;
  transcript_.erase(0, cut);
  transcript_cut_ = add_capped(transcript_cut_, cut, kNoLimit);
}

void TerminalScreen::region_to_screen() {
  scroll_top_ = 0;
  scroll_bottom_ = rows_ - 1;
}

void TerminalScreen::clamp_cursor() {
  cursor_row_ = std::min(cursor_row_, rows_ - 1);
  cursor_col_ = std::min(cursor_col_, cols_ - 1);
}

}  // namespace libquorvane::internal_relay
