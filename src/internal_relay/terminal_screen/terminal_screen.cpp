/*
 * Turns a stream of characters into a terminal screen with history. feed runs one code point at a
 * time through a state machine that prints, moves the cursor or collects a sequence for dispatch.
 * lines_ holds the lines oldest first, the screen's rows last; one entry may stand for a run of
 * empty lines (run_at_, run_), and empty lines at the end are just a number (unstored_). Code that
 * changes lines_ must keep these, cells_ and kept_mark_index_ in step. drop_oldest_lines and
 * compact_history shrink the history and, when the transcript is on, write the text out before
 * removing it.
 */
#include "src/internal_relay/terminal_screen/terminal_screen.h"

#include <algorithm>
#include <limits>

#include "libs/base/utf8_text.h"

namespace libquorvane::internal_relay {
namespace {

constexpr char32_t kEsc = 0x1B;
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Never gives 0, so rows_ - 1 and cols_ - 1 cannot wrap anywhere below.
std::uint64_t clamp_size(std::uint64_t v) {
  return std::clamp<std::uint64_t>(v, 1, kScreenMaxSize);
}

// Compares before adding, so even the largest parameter cannot overflow: with max 23, 5 plus 2^64
// - 1 gives 23. Testing b first keeps max - b from wrapping.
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
  // Stricter than screen_line_blank, which accepts a line of spaces or one that carries a mark.
  // Only a line that passes this test may be replaced by a mere count, since nothing is lost with
  // it.
  return line.cells.empty() && line.transcribed.empty() && line.elided_lines == 0 && !line.time &&
         line.mark == 0 && !line.wrapped && !line.line_break_written;
}

}  // namespace

const ScreenLine& ScreenLines::empty_line() {
  static const ScreenLine empty;
  return empty;
}

bool screen_line_blank(const ScreenLine& line) {
  return std::all_of(line.cells.begin(), line.cells.end(), [](char32_t c) { return c == U' '; });
}

// Without wrap flags to go by, a full line is taken to run on unless it ends in a space: at 80
// columns, 80 cells ending in "a" continue on the next line, 79 cells do not.
bool screen_line_continues(const ScreenLine& line, std::uint64_t columns, bool own_wraps) {
  return line.wrapped || (!own_wraps && !line.cells.empty() && line.cells.size() >= columns &&
                          line.cells.back() != U' ');
}

// Splits the collected bytes at the semicolons, so there is always at least one value and dispatch
// may call front(). A piece that is empty, overflows or holds anything but digits after an
// optional plus counts as 0: "?25;" gives {25, 0} and is private, "2 " gives {0}.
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

// The screen starts with no stored line, just a count of rows_ empty ones. unstored_ and
// scroll_bottom_ read rows_, so rows_ must be declared before them.
TerminalScreen::TerminalScreen(std::uint64_t rows, std::uint64_t cols)
    : rows_(clamp_size(rows)),
      cols_(clamp_size(cols)),
      unstored_(rows_),
      scroll_bottom_(rows_ - 1) {}

void TerminalScreen::resize(std::uint64_t rows, std::uint64_t cols) {
  touch();
  rows_ = clamp_size(rows);
  cols_ = clamp_size(cols);
  // Keeps at least as many lines as rows: going from 24 lines to 40 rows adds 16 unstored ones. A
  // shorter screen removes nothing; its upper rows become history.
  if (line_count() < rows_) unstored_ += rows_ - line_count();
  region_to_screen();
  clamp_cursor();
  pending_wrap_ = false;
}

ScreenLine& TerminalScreen::stored_line(std::size_t index) {
  if (in_run(index)) store_run(index);
  if (const std::size_t stored = stored_count(); index >= stored) {
    const std::size_t empty = index - stored;
    if (empty >= kScreenMinEmptyRun && empty > run_) {
      // The empty lines above it become the run; those of a shorter one are stored instead.
      store_run(run_at_ + run_);
      run_at_ = stored;
      run_ = empty;
      lines_.resize(lines_.size() + 2);
      row_work_ += 2;
    } else {
      lines_.resize(lines_.size() + empty + 1);
      row_work_ += empty + 1;
    }
    unstored_ -= empty + 1;
  }
  return lines_[entry(index)];
}

// run_at_ must already point at the run's entry. A count of 0 removes that entry; 1 leaves it in
// place as an ordinary line.
void TerminalScreen::set_run(std::size_t count) {
  if (count == 0) lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(run_at_));
  // A single empty line is stored as it is.
  run_ = count >= 2 ? count : 0;
}

void TerminalScreen::store_run(std::size_t index) {
  if (run_ == 0) return;
  const std::size_t end = run_at_ + run_;
  const auto at = lines_.begin() + static_cast<std::ptrdiff_t>(run_at_);
  if (!in_run(index)) {
    lines_.insert(at + 1, run_ - 1, ScreenLine{});
    row_work_ += run_ - 1 + std::min(run_at_, lines_.size() - run_at_);
    run_ = 0;
  } else if (index - run_at_ <= end - 1 - index) {
    // The lines down to `index` are stored; the rest stays a run below them.
    const std::size_t stored = index + 1 - run_at_;
    lines_.insert(at, stored, ScreenLine{});
    row_work_ += stored + std::min(run_at_, lines_.size() - run_at_);
    run_at_ += stored;
    set_run(end - run_at_);
  } else {
    const std::size_t stored = end - index;
    lines_.insert(at + 1, stored, ScreenLine{});
    row_work_ += stored + std::min(run_at_, lines_.size() - run_at_);
    set_run(index - run_at_);
  }
}

// Removes lines from the store and their cells from cells_, but leaves unstored_ alone: a caller
// that wants the number of lines unchanged has to add them back there or insert empty ones.
void TerminalScreen::erase_lines(std::size_t from, std::size_t to) {
  if (from >= to) return;
  // The stored lines of [from, to), the run's one among them only when the run goes with them.
  std::size_t first = entry(from), last = entry_end(to);
  if (run_ > 0 && to > run_at_ && from < run_at_ + run_) {
    const std::size_t left = run_ - (std::min(to, run_at_ + run_) - std::max(from, run_at_));
    if (left > 0) {
      // Lines of the run stay: erased around its stored line.
      const std::size_t before = run_at_ > from ? run_at_ - from : 0;
      for (std::size_t e = run_at_ + 1; e < last; ++e) cells_ -= lines_[e].cells.size();
      lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(run_at_ + 1),
                   lines_.begin() + static_cast<std::ptrdiff_t>(last));
      row_work_ += last - run_at_ - 1;
      set_run(left);
      last = run_at_;
      run_at_ -= before;
    } else {
      run_ = 0;
    }
  } else if (run_ > 0 && to <= run_at_) {
    run_at_ -= to - from;
  }
  for (std::size_t e = first; e < last; ++e) cells_ -= lines_[e].cells.size();
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(first),
               lines_.begin() + static_cast<std::ptrdiff_t>(last));
  row_work_ += last - first + std::min(first, lines_.size() - first);
}

void TerminalScreen::insert_empty_lines(std::size_t at, std::size_t count) {
  if (count == 0) return;
  // Inserting inside the run or at either end of it just makes it longer. As there can be one run
  // at a time, empty lines elsewhere become entries when a run exists already.
  if (run_ > 0 && at >= run_at_ && at <= run_at_ + run_) {
    run_ += count;
    ++row_work_;
    return;
  }
  const std::size_t e = at < stored_count() ? entry(at) : lines_.size();
  if (run_ == 0 && count >= kScreenMinEmptyRun) {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(e), ScreenLine{});
    run_at_ = at;
    run_ = count;
    row_work_ += 1 + std::min(e, lines_.size() - e);
    return;
  }
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(e), count, ScreenLine{});
  if (run_ > 0 && at < run_at_) run_at_ += count;
  row_work_ += count + std::min(e, lines_.size() - e);
}

// Not counted as row work: a line leaves the store at most once for every time it came in, which
// was counted.
void TerminalScreen::unstore_trailing_empty_lines() {
  while (!lines_.empty() && untouched_line(lines_.back())) {
    // Up to the run, entries and lines have the same numbers, so run_at_ is also the position of
    // the run's entry. Removing it moves run_ lines to unstored_ at once, and the number of lines
    // stays the same.
    if (run_ > 0 && lines_.size() - 1 == run_at_) {
      unstored_ += run_;
      run_ = 0;
    } else {
      ++unstored_;
    }
    lines_.pop_back();
  }
}

void TerminalScreen::stamp_cursor_line(std::uint32_t mark) {
  touch();
  cursor_line().mark = mark;
  kept_mark_ = mark;
  kept_mark_index_ = cursor_line_index();
}

void TerminalScreen::set_transcript(bool on, bool line_break) {
  // Affects lines that leave the history from now on. `line_break` says whether transcribe_line
  // starts with a line break while the transcript is empty.
  transcript_on_ = on;
  transcript_line_break_ = line_break;
}

std::string TerminalScreen::cursor_line_text() const {
  const auto& cells = visible_line(cursor_row_).cells;
  std::string out;
  for (char32_t c : cells) base::utf8_append(out, c);
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

void terminal_screen_feed(TerminalScreen& screen, char32_t c) { screen.feed(c); }

// The state survives between calls, so a sequence may arrive in pieces. The contents of a string
// sequence are discarded until BEL or ESC followed by a backslash; after ESC another character
// leads back into the string.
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
      // Moves to the next multiple of 8, from column 3 to 8 and from 8 to 16, but not past the
      // last column. No cells are written.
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

// The wrap is put off: a character in the last column just sets pending_wrap_, and the next one
// printed moves to a new row. A line of exactly cols_ characters followed by CR and LF therefore
// leaves no empty row behind.
void TerminalScreen::print(char32_t c) {
  touch();
  if (pending_wrap_) {
    ScreenLine& line = cursor_line();
    const auto& cells = line.cells;
    const std::size_t n = cells.size();
    // A row that ends in two spaces is taken as padded rather than continued. The first real wrap
    // sets explicit_wraps_, after which ends_logical_line relies on the flags alone.
    line.wrapped = n < 2 || !(cells[n - 1] == U' ' && cells[n - 2] == U' ');
    if (line.wrapped) explicit_wraps_ = true;
    cursor_col_ = 0;
    pending_wrap_ = false;
    index();
  }
  const std::size_t size = visible_line(cursor_row_).cells.size();
  // Counts the gap as well as the character: at column 10 of a row with 4 cells it is 7. If
  // make_room finds no place for them the character is not stored, but the cursor still moves on.
  const std::size_t growth = cursor_col_ < size ? 0 : cursor_col_ + 1 - size;
  const bool room = growth == 0 || make_room(growth);
  // A row below the content that gets neither the character nor a time stays an empty line.
  if (room || time_stamp_ || cursor_row_ < content_rows()) {
    ScreenLine& line = cursor_line();
    if (cursor_col_ < line.cells.size()) {
      line.cells[cursor_col_] = c;
    } else if (room) {
      line.cells.resize(cursor_col_, U' ');
      line.cells.push_back(c);
      cells_ += growth;
    }
    line.time = time_stamp_;
  }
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

// Control characters inside a sequence act at once and the sequence goes on, while ESC abandons it
// and starts another. Parameter bytes past the limit are dropped, but the final byte still ends
// the sequence.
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
  // For counts and positions, 0 or a missing parameter means 1. The erase sequences use `first`
  // instead, because 0 is a mode of its own there.
  const std::uint64_t n = first == 0 ? 1 : first;
  const std::uint64_t p1 = n - 1;
  const std::uint64_t p2 = (v.size() > 1 && v[1] != 0 ? v[1] : 1) - 1;
  // These sequences leave a put-off wrap standing. Without that, a colour change after the last
  // column would make the next character overwrite it.
  if (std::u32string_view(U"chlmnqt").find(final_byte) == std::u32string_view::npos)
    pending_wrap_ = false;
  switch (final_byte) {
    case U'@': {
      touch();
      const std::size_t size = visible_line(cursor_row_).cells.size();
      if (cursor_col_ >= size) break;
      const std::size_t k = std::min<std::uint64_t>(n, cols_ - std::min(cols_, cursor_col_));
      // With 10 cells, the cursor at 4 and n = 3, the row grows to 13 cells. It is cut at cols_,
      // or at its old size when make_room fails, so cells pushed past that end are lost.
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
      if (cursor_col_ >= visible_line(cursor_row_).cells.size()) break;
      ScreenLine& line = cursor_line();
      const std::size_t k = std::min<std::uint64_t>(n, line.cells.size() - cursor_col_);
      line.cells.erase(cursor_col_, k);
      cells_ -= k;
      // Keeps the record of what the transcript already holds from being longer than the row.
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
      if (cursor_col_ >= visible_line(cursor_row_).cells.size()) break;
      ScreenLine& line = cursor_line();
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
      // Either mode, set or reset, turns off the guess that a full line continues.
      if (std::any_of(v.begin(), v.end(), [](std::uint64_t p) { return p == 2004 || p == 9001; }))
        explicit_wraps_ = true;
      break;
    }
    case U'r': {
      if (params.is_private) break;
      const std::uint64_t top = p1;
      const std::uint64_t bottom = v.size() > 1 && v[1] != 0 ? std::min(v[1], rows_) : rows_;
      // A region needs at least two rows: "2;10" gives rows 1 to 9 counted from 0, while "5;5" is
      // ignored and leaves the cursor where it was.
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

// Frees cells by dropping the oldest history lines, as few as will do, and never a row of the
// screen. If the budget were 100 with 95 in use, a growth of 10 would drop lines of 3 and 4 cells
// and stop. The result is false when even an empty history is not enough. Fetch line references
// after this call, since it can erase entries.
bool TerminalScreen::make_room(std::size_t growth) {
  if (cells_ + growth <= kScreenCellBudget) return true;
  const std::size_t history = history_lines();
  const std::size_t stored = std::min(history, stored_count());
  std::size_t freed = 0, count = 0;
  while (count < stored && cells_ - freed + growth > kScreenCellBudget) {
    // The run's lines free nothing.
    if (in_run(count)) {
      count = std::min(run_at_ + run_, stored);
      continue;
    }
    freed += lines_[entry(count++)].cells.size();
  }
  // The history's empty lines free nothing: without room all of it goes.
  if (cells_ - freed + growth > kScreenCellBudget) count = history;
  drop_oldest_lines(count);
  return cells_ + growth <= kScreenCellBudget;
}

void TerminalScreen::set_line(ScreenLine& line, ScreenLine replacement) {
  touch();
  cells_ = cells_ - line.cells.size() + replacement.cells.size();
  line = std::move(replacement);
}

void TerminalScreen::cap_lines() {
  if (line_count() > line_cap()) drop_oldest_lines(line_count() - line_cap());
}

void TerminalScreen::index() {
  pending_wrap_ = false;
  // A cursor below the scroll region stops at the last row without scrolling.
  if (cursor_row_ == scroll_bottom_)
    scroll_up();
  else if (cursor_row_ + 1 < rows_)
    ++cursor_row_;
}

void TerminalScreen::reset() {
  pending_wrap_ = false;
  cursor_row_ = cursor_col_ = saved_row_ = saved_col_ = 0;
  region_to_screen();
  // Has to be cleared before erase_in_display(2) below, which only clears rows while alternate_ is
  // set.
  alternate_.reset();
  snapshot_.reset();
  params_.clear();
  erase_in_display(2);
}

void TerminalScreen::scroll_up() {
  touch();
  if (scroll_top_ == 0 && scroll_bottom_ == rows_ - 1 && !alternate_) {
    // The rows themselves are about to become history, so committing a copy of them later would
    // put them there twice.
    snapshot_.reset();
    ++unstored_;
    cap_lines();
    compact_history();
  } else {
    rotate_up(scroll_top_, scroll_bottom_, 1);
  }
}

// A parameter can be as large as 2^64 - 1, so the work is bounded by the line cap. If that were
// 10,000, scrolling by 1,000,000 would add 10,000 empty lines and just count the other 990,000.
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
    unstored_ += fresh;
    compact_history();
    cap_lines();
    rest -= fresh;
    if (rest == 0) return;
    // Without a kept line, nothing but empty lines is left at this point, so a later call can go
    // straight to counting while the flag holds.
    all_fresh_ = kept_mark_ == 0;
  }
  // Every line in the buffer but the kept one and the history above it is one that scrolling
  // brought: each further scroll takes one such empty line out, counted, not done. Without a
  // kept line it leaves the buffer; below the kept line compaction elides it.
  if (all_fresh_) {
    dropped_block_lines_ = add_capped(dropped_block_lines_, rest, kNoLimit);
  } else {
    auto& elided = lines_[entry(kept_mark_index_)].elided_lines;
    elided = add_capped(elided, rest, kNoLimit);
  }
  if (transcript_on_) {
    append_line_breaks(rest);
    cap_transcript();
  }
}

void TerminalScreen::scroll_down_times(std::uint64_t n) {
  rotate_down(scroll_top_, scroll_bottom_, std::min(n, scroll_bottom_ - scroll_top_ + 1));
}

// Rows at and below the content's end are empty lines that are not stored: a rotation moves and
// clears only the stored rows of its region, so inserting and deleting lines on a tall screen
// costs what its content holds. A region that reaches the end of the stored rows hands its lines
// to the buffer or takes them from it, which shifts the shorter side of the buffer.
std::uint64_t TerminalScreen::content_end_within(std::uint64_t top, std::uint64_t bottom) {
  // Gives the row after the last one in the region that holds something. The result can be at or
  // above `top` when the region has no content, which the callers test with end <= top.
  std::uint64_t end = std::min(bottom + 1, content_rows());
  const std::size_t base = history_lines();
  while (end > top && untouched_line(visible_line(end - 1))) {
    // The run is passed at once.
    end = in_run(base + end - 1) ? std::max<std::uint64_t>(top, sub_floor(run_at_, base)) : end - 1;
    ++row_work_;
  }
  return end;
}

// Takes k lines out at the top of the region and moves the others up. The lines that leave are
// lost, not added to the history; scroll_up handles that case itself.
void TerminalScreen::rotate_up(std::uint64_t top, std::uint64_t bottom, std::uint64_t k) {
  touch();
  if (k == 0 || top > bottom) return;
  const std::uint64_t end = content_end_within(top, bottom);
  if (end <= top) return;
  const std::uint64_t stored = content_rows();
  const std::size_t base = history_lines();
  const std::uint64_t gone = std::min(k, end - top);
  if (run_ > 0 && run_at_ + run_ > base + top && run_at_ <= base + bottom) {
    // The run lies in the region: lines leave and come around it.
    erase_lines(base + top, base + top + gone);
    // When the stored rows end inside the region, empty lines at the very end make up for the
    // loss. Otherwise they go in right after the content that moved, so rows below the region stay
    // where they are.
    if (bottom + 1 >= stored)
      unstored_ += gone;
    else
      insert_empty_lines(base + end - gone, gone);
    unstore_trailing_empty_lines();
    return;
  }
  // The region's lines are stored one by one, from `first` on.
  const std::size_t first = entry(base + top);
  for (std::uint64_t i = 0; i < gone; ++i) cells_ -= lines_[first + i].cells.size();
  if (bottom + 1 >= stored) {
    const auto at = lines_.begin() + static_cast<std::ptrdiff_t>(first);
    lines_.erase(at, at + static_cast<std::ptrdiff_t>(gone));
    unstored_ += gone;
    row_work_ += gone + std::min<std::uint64_t>(first, stored - top - gone);
  } else {
    std::uint64_t i = 0;
    // With top 2, end 10 and k 3, rows 5 to 9 move to 2 to 6, and rows 7 to 9 are then made empty.
    for (; top + i + k < end; ++i) lines_[first + i] = std::move(lines_[first + i + k]);
    for (; top + i < end; ++i) lines_[first + i] = ScreenLine{};
    row_work_ += end - top;
  }
  unstore_trailing_empty_lines();
}

// k must not exceed the height of the region, or bottom + 1 - k falls above `top`; both callers
// limit it.
void TerminalScreen::rotate_down(std::uint64_t top, std::uint64_t bottom, std::uint64_t k) {
  touch();
  if (k == 0 || top > bottom) return;
  const std::uint64_t end = content_end_within(top, bottom);
  if (end <= top) return;
  const std::uint64_t stored = content_rows();
  const std::size_t base = history_lines();
  // Rows [top, moved_end) move k down; those below them leave at the region's bottom.
  const std::uint64_t moved_end = std::min(end, bottom + 1 - k);
  if (run_ > 0 && run_at_ + run_ > base + top && run_at_ <= base + bottom) {
    // The run lies in the region: lines leave and come around it.
    const std::size_t total = line_count();
    if (bottom + 1 >= stored) {
      erase_lines(base + moved_end, base + stored);
      if (moved_end > top) insert_empty_lines(base + top, k);
      unstored_ = total - stored_count();
    } else {
      erase_lines(base + moved_end, base + end);
      insert_empty_lines(base + top, k);
      // The insertion pushed this many empty rows out past the bottom. With rows 0 to 9, content
      // up to row 7 and k = 3, one line was erased and three inserted, so two have to go.
      const std::uint64_t extra = k - (end - moved_end);
      erase_lines(base + bottom + 1, base + bottom + 1 + extra);
    }
    unstore_trailing_empty_lines();
    return;
  }
  // The region's lines are stored one by one, from `first` on.
  const std::size_t first = entry(base + top);
  for (std::uint64_t row = moved_end; row < end; ++row)
    cells_ -= lines_[first + row - top].cells.size();
  if (bottom + 1 >= stored) {
    lines_.resize(first + moved_end - top);
    unstored_ += stored - moved_end;
    row_work_ += stored - moved_end;
    if (moved_end > top) {
      lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(first), k, ScreenLine{});
      // There are enough of them: the moved rows and the k new ones fit in the region, which lies
      // within rows_.
      unstored_ -= k;
      row_work_ += k + std::min<std::uint64_t>(first, moved_end - top);
    }
  } else {
    const std::uint64_t new_end = std::min(end + k, bottom + 1);
    // Runs from the bottom up, so that a row is moved before another is written over it.
    for (std::uint64_t dst = new_end; dst > top + k;) {
      --dst;
      lines_[first + dst - top] = std::move(lines_[first + dst - top - k]);
    }
    for (std::uint64_t row = top; row < std::min(top + k, end); ++row)
      lines_[first + row - top] = ScreenLine{};
    row_work_ += sub_floor(new_end, top + k) + (std::min(top + k, end) - top);
  }
  unstore_trailing_empty_lines();
}

// Mode 0 cuts the row at the cursor, mode 1 blanks it up to and including the cursor without
// shortening it, and other modes empty it. Cutting also shortens `transcribed`, so new text there
// is written out again. erase_in_display passes false to have snapshot_rule run once, after the
// rest is erased.
void TerminalScreen::erase_in_line(std::uint64_t mode, bool run_snapshot_rule) {
  touch();
  // A row below the content stays an empty line.
  if (cursor_row_ < content_rows()) {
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
    unstore_trailing_empty_lines();
  }
  if (run_snapshot_rule) snapshot_rule();
}

void TerminalScreen::erase_in_display(std::uint64_t mode) {
  touch();
  // Rows that become empty lines are no longer stored.
  const auto unstore_rows_from = [this](std::uint64_t row) {
    const std::size_t from = history_lines() + row;
    if (row >= content_rows()) return;
    const std::size_t stored = stored_count();
    erase_lines(from, stored);
    // The erased rows come back as unstored ones, so the number of lines and the start of the
    // screen do not move.
    unstored_ += stored - from;
  };
  switch (mode) {
    case 0:
      erase_in_line(0, false);
      unstore_rows_from(cursor_row_ + 1);
      unstore_trailing_empty_lines();
      snapshot_rule();
      break;
    case 1: {
      erase_in_line(1, false);
      const std::size_t base = history_lines();
      const std::uint64_t above = std::min(cursor_row_, content_rows());
      for (std::size_t e = entry(base); e < entry_end(base + above); ++e) {
        set_line(lines_[e], {});
        ++row_work_;
      }
      unstore_trailing_empty_lines();
      snapshot_rule();
      break;
    }
    case 2: {
      if (alternate_) {
        unstore_rows_from(0);
        break;
      }
      snapshot_.reset();
      // The blank rows at the end become the top of a fresh screen: the rows below them are
      // cleared and as many empty lines as the kept rows are appended.
      const std::size_t base = history_lines();
      const std::uint64_t stored = content_rows();
      const std::size_t end = base + stored;
      // Clearing the main screen moves its content into the history. If 10 of 24 rows hold text,
      // the rows below them are cleared and 10 empty lines appended, which leaves 24 blank rows on
      // the screen.
      std::size_t keep = end;
      while (keep > base && screen_line_blank(line_at(keep - 1))) {
        keep = in_run(keep - 1) ? std::max(base, run_at_) : keep - 1;
        ++row_work_;
      }
      // A mark on a row about to be cleared would be lost, so the highest one moves to the first
      // row of the fresh screen. This must be read before the rows go and set before
      // compact_history looks for the kept mark.
      std::uint32_t mark = 0;
      for (std::size_t e = entry_end(keep); e < entry_end(end); ++e)
        mark = std::max(mark, lines_[e].mark);
      unstore_rows_from(keep - base);
      unstored_ += keep - base;
      if (mark != 0) stored_line(keep).mark = mark;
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

// Some programs go to the top left and then blank the screen bit by bit. Once no visible row shows
// text, the copy made by take_snapshot_on_home goes into the history.
void TerminalScreen::snapshot_rule() {
  if (!snapshot_ || alternate_) return;
  const std::size_t base = history_lines();
  for (std::size_t e = entry(base); e < entry_end(base + content_rows()); ++e)
    if (!screen_line_blank(lines_[e])) return;
  commit_snapshot();
}

void TerminalScreen::take_snapshot_on_home() {
  if (cursor_row_ != 0 || cursor_col_ != 0 || alternate_) return;
  // Homing again over rows that did not change since the copy would copy the same rows.
  if (snapshot_ && !visible_changed_) return;
  if (content_rows() == 0) return;
  // The rows below the content are not copied: they would be dropped as blank when the copy is
  // taken back.
  const std::size_t base = history_lines();
  const auto visible = lines_.begin() + static_cast<std::ptrdiff_t>(entry(base));
  if (std::all_of(visible, lines_.end(), screen_line_blank)) return;
  Snapshot copy{{visible, lines_.end()}};
  // The run's lines among the rows are copied as the run.
  if (run_ > 0 && run_at_ + run_ > base) {
    copy.run_at = sub_floor(run_at_, base);
    copy.run = run_at_ + run_ - std::max(run_at_, base);
    if (copy.run < 2) copy.run = 0;
  }
  snapshot_ = std::move(copy);
  visible_changed_ = false;
}

// Inserts the copy between the history and the visible rows. The number of lines grows by the
// copied ones, so they become history and the screen keeps its rows.
void TerminalScreen::commit_snapshot() {
  touch();
  if (!snapshot_) return;
  Snapshot taken = std::move(*snapshot_);
  // Moving the content out does not empty the optional itself, so it is cleared here, before the
  // steps that follow.
  snapshot_.reset();
  while (!taken.lines.empty() && screen_line_blank(taken.lines.back())) {
    if (taken.run > 0 && taken.lines.size() - 1 == taken.run_at) taken.run = 0;
    taken.lines.pop_back();
  }
  const std::size_t visible = history_lines();
  for (std::size_t e = entry(visible); e < entry_end(visible + content_rows()); ++e)
    if (screen_line_blank(lines_[e])) set_line(lines_[e], {});
  if (!taken.lines.empty()) {
    // Lines of the copy, its run counted in full.
    const std::size_t copied = taken.lines.size() + (taken.run > 0 ? taken.run - 1 : 0);
    std::size_t base = history_lines();
    if (stored_count() < base) {
      // History that is not stored (a resize made the screen shorter) is stored for the copy to
      // go below it, once the oldest lines the line cap drops afterwards have gone.
      const std::size_t after = line_count() + copied;
      if (after > line_cap()) drop_oldest_lines(std::min(after - line_cap(), base));
      base = history_lines();
      if (stored_count() < base) stored_line(base - 1);
    }
    // One run only: the copy goes in beside the screen's run, or brings its own.
    if (run_ > 0 && run_at_ < base && base < run_at_ + run_) store_run(base);
    // Just one run can be described, so when the screen has its own the copy's run is written out
    // as single entries.
    if (taken.run > 0 && run_ > 0) {
      const auto at = taken.lines.begin() + static_cast<std::ptrdiff_t>(taken.run_at);
      taken.lines.insert(at + 1, taken.run - 1, ScreenLine{});
      row_work_ += taken.run - 1;
      taken.run = 0;
    }
    for (const auto& line : taken.lines) cells_ += line.cells.size();
    const std::size_t at = base < stored_count() ? entry(base) : lines_.size();
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at),
                  std::make_move_iterator(taken.lines.begin()),
                  std::make_move_iterator(taken.lines.end()));
    if (run_ > 0 && run_at_ >= base) run_at_ += copied;
    if (taken.run > 0) {
      run_at_ = base + taken.run_at;
      run_ = taken.run;
    }
    row_work_ += taken.lines.size();
  }
  unstore_trailing_empty_lines();
  cap_lines();
  // The copy's cells were added without asking for room, so the budget is enforced afterwards.
  make_room(0);
  compact_history();
}

// The whole main buffer, with its run, counts and cursor, is moved aside, and the alternate screen
// starts with rows_ unstored lines and a cell count of its own. Switching to the screen already in
// use just resets the scroll region and the pending wrap.
void TerminalScreen::switch_alternate(bool on) {
  touch();
  if (on && !alternate_) {
    alternate_.emplace(
        SavedMain{std::move(lines_), run_at_, run_, unstored_, cursor_row_, cursor_col_, cells_});
    lines_.clear();
    run_ = 0;
    unstored_ = rows_;
    cells_ = 0;
  } else if (!on && alternate_) {
    row_work_ += lines_.size();
    lines_ = std::move(alternate_->lines);
    run_at_ = alternate_->run_at;
    run_ = alternate_->run;
    unstored_ = alternate_->unstored;
    cells_ = alternate_->cells;
    cursor_row_ = alternate_->cursor_row;
    cursor_col_ = alternate_->cursor_col;
    alternate_.reset();
    // The screen may have been resized in the meantime, which did not touch the saved lines.
    if (line_count() < rows_) unstored_ += rows_ - line_count();
    clamp_cursor();
  }
  region_to_screen();
  pending_wrap_ = false;
}

// Drops history lines, never visible ones. dropped_block_lines_ counts logical lines since the
// last dropped mark, without the marked line itself: after a marked line that wraps onto a second
// row, two more lines make it 2. `marked_left` stays set until the marked logical line has ended.
void TerminalScreen::drop_oldest_lines(std::size_t count) {
  const std::size_t k = std::min(count, history_lines());
  if (k == 0) return;
  kept_mark_index_ = kept_mark_index_ >= k ? kept_mark_index_ - k : 0;
  bool marked_left = false;
  const std::size_t stored = std::min(k, stored_count());
  // Empty lines each end a logical line.
  const auto drop_empty = [&](std::size_t empty) {
    if (empty == 0) return;
    // The first empty line ends a marked line that is still open, so of 5 only 4 are counted.
    dropped_block_lines_ += marked_left ? empty - 1 : empty;
    marked_left = false;
    if (transcript_on_) append_line_breaks(empty);
    ++row_work_;
  };
  for (std::size_t i = 0; i < stored;) {
    if (in_run(i)) {
      const std::size_t empty = std::min(run_at_ + run_, stored) - i;
      drop_empty(empty);
      i += empty;
      continue;
    }
    ScreenLine& line = lines_[entry(i++)];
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
        // The end of a logical line loses its trailing spaces and gets a line break. A row that
        // wraps is written in full without one, so the transcript joins the pieces.
        transcribe_line(line, trimmed_length(line.cells));
        transcript_line_break_unless_written(line);
      }
    } else if (transcript_on_) {
      transcribe_line(line, line.cells.size());
    }
    ++row_work_;
  }
  erase_lines(0, stored);
  // The rest are empty lines that are not stored.
  unstored_ -= k - stored;
  drop_empty(k - stored);
  cap_transcript();
}

void TerminalScreen::compact_history() {
  if (kept_mark_ == 0 || alternate_) return;
  std::size_t kept = kept_mark_index_;
  // Erasing a screen can move or remove the mark, so the index is checked before use and the mark
  // is searched for from the newest entry if it is wrong.
  if (kept >= stored_count() || line_at(kept).mark != kept_mark_) {
    std::size_t e = lines_.size();
    while (e > 0 && lines_[e - 1].mark != kept_mark_) --e;
    if (e == 0) {
      kept_mark_ = 0;
      return;
    }
    // The run's stored line holds no mark.
    kept = kept_mark_index_ = run_ > 0 && e - 1 > run_at_ ? e - 1 + run_ - 1 : e - 1;
  }
  const std::size_t h = history_lines();
  if (kept + kScreenKeptHistoryLines + 1 >= h) return;
  std::size_t start = kept;
  while (start < h && !ends_logical_line(line_at(start))) ++start;
  ++start;
  if (start >= h - kScreenKeptHistoryLines) return;
  // Moves down to the end of a logical line, as `start` did, so that the removal never cuts a
  // wrapped line in two.
  std::size_t end = h - kScreenKeptHistoryLines - 1;
  while (end < h && !ends_logical_line(line_at(end))) ++end;
  // History that never ends a line is left for the line cap: removing visible rows would break
  // the screen.
  if (end >= h) return;
  ++end;
  if (transcript_on_) {
    // The lines that stay are marked as written, an empty one that is not stored included: those
    // of the run are stored for it.
    if (start > stored_count()) stored_line(start - 1);
    if (run_ > 0 && run_at_ < start) store_run(run_at_ + 1 == start ? run_at_ : run_at_ + run_);
    const std::size_t stored_end = std::min(end, stored_count());
    for (std::size_t i = 0; i < stored_end;) {
      if (in_run(i)) {
        const std::size_t empty = std::min(run_at_ + run_, stored_end) - i;
        append_line_breaks(empty);
        i += empty;
        continue;
      }
      ScreenLine& line = lines_[entry(i++)];
      if (ends_logical_line(line)) {
        transcribe_line(line, trimmed_length(line.cells));
        transcript_line_break_unless_written(line);
      } else {
        transcribe_line(line, line.cells.size());
      }
      // The lines above `start` stay in the buffer. When drop_oldest_lines takes them later, this
      // keeps it from writing their line breaks a second time.
      line.line_break_written = true;
    }
    append_line_breaks(end - stored_end);
    cap_transcript();
  }
  const std::size_t stored_start = std::min(start, stored_count());
  const std::size_t stored_end = std::min(end, stored_count());
  // Removed empty lines that are not stored each end a logical line, as those of the run do.
  const std::size_t unstored = (end - start) - (stored_end - stored_start);
  std::uint64_t ended = unstored;
  for (std::size_t i = stored_start; i < stored_end;) {
    if (in_run(i)) {
      const std::size_t empty = std::min(run_at_ + run_, stored_end) - i;
      ended += empty;
      i += empty;
      continue;
    }
    if (ends_logical_line(lines_[entry(i++)])) ++ended;
  }
  erase_lines(stored_start, stored_end);
  unstored_ -= unstored;
  row_work_ += unstored > 0 ? 1 : 0;
  // Counts logical lines, not rows, and adds to what earlier compactions removed.
  lines_[entry(kept)].elided_lines += ended;
}

// Writes just what the transcript does not hold yet: if "ab" was written and the row now reads
// "abcd", "cd" is appended. If the written part has changed, the row is written again in full on a
// new line. `length` must not exceed the number of cells.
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
    // Trailing spaces were written but do not count as a difference. If text has appeared among
    // them since, writing resumes at its first character.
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

// Past the transcript's cap the line breaks are counted as cut at once: the cap that follows
// would cut them anyway.
void TerminalScreen::append_line_breaks(std::uint64_t count) {
  const std::uint64_t breaks = std::min<std::uint64_t>(count, kScreenMaxTranscriptBytes);
  transcript_.append(breaks, '\n');
  transcript_cut_ = add_capped(transcript_cut_, count - breaks, kNoLimit);
}

void TerminalScreen::cap_transcript() {
  if (transcript_.size() <= kScreenMaxTranscriptBytes) return;
  std::size_t cut = transcript_.size() - kScreenMaxTranscriptBytes;
  // Bytes of the form 10xxxxxx continue a UTF-8 character. Skipping them makes the transcript
  // start with a whole character, so it may end up a few bytes under the cap.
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
