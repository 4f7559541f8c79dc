#pragma once

// What a remote shell's terminal shows, rebuilt from its output for the host's views: the visible
// rows and the history above them, the time each line was written and the marks of the peer's
// inputs. The parser understands the cursor-movement and erase subset of the VT100/xterm language
// and drops everything else (colours included). Text that programs clear from the screen stays in
// the history. Pure: no locks, no clock; the terminal service owns each screen under its lock.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace libquorvane::internal_relay {

// Lines of history and visible rows together (more only while the screen itself is taller).
inline constexpr std::size_t kScreenMaxLines = 3000;
// History lines that compaction keeps below the marked line of a long-running command.
inline constexpr std::size_t kScreenKeptHistoryLines = 1000;
inline constexpr std::size_t kScreenMaxTranscriptBytes = 4'194'304;
// Rows and columns are the peer's 16-bit terminal size.
inline constexpr std::uint64_t kScreenMaxSize = 65535;
// Cells the lines of one screen may hold: past it the oldest history goes first, and a screen
// whose visible rows alone fill it stores no further cells (a peer's 65535 x 65535 terminal
// padded by cursor moves would otherwise take gigabytes). The saved main screen and the clear
// snapshot are copies of such lines, so one screen holds at most three budgets of cells.
inline constexpr std::size_t kScreenCellBudget = 2'097'152;
// Empty lines among the stored ones from which on they are counted, not stored.
inline constexpr std::size_t kScreenMinEmptyRun = 32;
// Parameter bytes kept of one control sequence; the rest of a longer one is dropped.
inline constexpr std::size_t kScreenMaxParameterBytes = 256;

// A local time of day.
struct ScreenTime {
  std::uint32_t seconds = 0;  // since local midnight
  std::uint32_t nanos = 0;
  bool operator==(const ScreenTime&) const = default;
};

struct ScreenLine {
  // From column 0; shorter than the screen when the rest is empty.
  std::u32string cells;
  // The cells as they were when the line last went to the transcript.
  std::u32string transcribed;
  // Lines that history compaction removed after this (marked) line.
  std::uint64_t elided_lines = 0;
  std::optional<ScreenTime> time;
  // The input entered on this line, 0 for none.
  std::uint32_t mark = 0;
  // Continues on the next line (set on auto-wrap).
  bool wrapped = false;
  bool line_break_written = false;
};

// Every cell is a space (an empty line is blank).
bool screen_line_blank(const ScreenLine& line);

// The line goes on in the next one: it is marked wrapped or, on a terminal whose own marks are not
// reliable (`own_wraps` false), it fills the width of `columns` and does not end in a space.
bool screen_line_continues(const ScreenLine& line, std::uint64_t columns, bool own_wraps);

enum class ScreenParserState {
  kGround,
  kEscape,
  kEscapeDesignation,
  kControlSequence,
  kString,
  kStringEscape,
};

// The parameters of a control sequence (the bytes between "ESC [" and the final byte).
struct ScreenCsiParams {
  bool is_private = false;
  std::vector<std::uint64_t> values;  // at least one
};
ScreenCsiParams screen_csi_params(std::string_view buffer);

// The lines of a screen, oldest first: those it stores, then the empty lines (ScreenLine{}) below
// its content down to the screen's bottom, which it never stores.
class ScreenLines {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = ScreenLine;
    using difference_type = std::ptrdiff_t;
    using pointer = const ScreenLine*;
    using reference = const ScreenLine&;

    const_iterator() = default;
    const_iterator(const ScreenLines* lines, std::size_t at)
        : stored_(lines->stored_), run_at_(lines->run_at_), run_(lines->run_), at_(at) {}
    reference operator*() const { return line(*stored_, run_at_, run_, at_); }
    pointer operator->() const { return &**this; }
    reference operator[](difference_type n) const { return *(*this + n); }
    const_iterator& operator++() { return *this += 1; }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    const_iterator& operator--() { return *this -= 1; }
    const_iterator operator--(int) {
      const_iterator was = *this;
      --*this;
      return was;
    }
    const_iterator& operator+=(difference_type n) {
      at_ = static_cast<std::size_t>(static_cast<difference_type>(at_) + n);
      return *this;
    }
    const_iterator& operator-=(difference_type n) { return *this += -n; }
    friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
    friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
    friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.at_ == b.at_;
    }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) {
      return a.at_ <=> b.at_;
    }

   private:
    const std::deque<ScreenLine>* stored_ = nullptr;
    std::size_t run_at_ = 0, run_ = 0;
    std::size_t at_ = 0;
  };
  using iterator = const_iterator;

  // `run` empty lines from index `run_at` on are stored as the one empty line stored[run_at]
  // (none when `run` is 0).
  ScreenLines(const std::deque<ScreenLine>& stored, std::size_t run_at, std::size_t run,
              std::size_t size)
      : stored_(&stored), run_at_(run_at), run_(run), size_(size) {}
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const ScreenLine& operator[](std::size_t i) const { return line(*stored_, run_at_, run_, i); }
  const ScreenLine& front() const { return (*this)[0]; }
  const ScreenLine& back() const { return (*this)[size_ - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }
  // The lines stored: all of them but the empty ones at the end, a long run of empty lines among
  // them stored as one.
  const std::deque<ScreenLine>& stored() const { return *stored_; }

  // The line the screen holds where it stores none.
  static const ScreenLine& empty_line();

 private:
  static const ScreenLine& line(const std::deque<ScreenLine>& stored, std::size_t run_at,
                                std::size_t run, std::size_t i) {
    const std::size_t at = run == 0 || i <= run_at ? i : i < run_at + run ? run_at : i - run + 1;
    return at < stored.size() ? stored[at] : empty_line();
  }

  const std::deque<ScreenLine>* stored_;
  std::size_t run_at_, run_;
  std::size_t size_;
};

class TerminalScreen {
 public:
  // Rows and columns are clamped to 1 .. kScreenMaxSize.
  TerminalScreen(std::uint64_t rows, std::uint64_t cols);

  // Lines are never removed or shortened; the region becomes the whole screen and the cursor is
  // clamped.
  void resize(std::uint64_t rows, std::uint64_t cols);
  // Stamped on every line that receives a character from now on.
  void set_time_stamp(std::optional<ScreenTime> time) { time_stamp_ = time; }
  // Marks the line under the cursor as the one where input `mark` was entered; compaction keeps
  // that line.
  void stamp_cursor_line(std::uint32_t mark);
  // Lines leaving the buffer are appended to the transcript from now on (with `line_break`, a
  // line re-emitted into an empty transcript is preceded by a line break).
  void set_transcript(bool on, bool line_break);

  std::uint64_t rows() const { return rows_; }
  std::uint64_t cols() const { return cols_; }
  std::uint64_t cursor_row() const { return cursor_row_; }
  std::uint64_t cursor_col() const { return cursor_col_; }
  std::uint64_t scroll_top() const { return scroll_top_; }
  std::uint64_t scroll_bottom() const { return scroll_bottom_; }
  bool pending_wrap() const { return pending_wrap_; }
  ScreenParserState parser_state() const { return state_; }
  // History followed by the visible rows (the last rows() lines).
  ScreenLines lines() const { return {lines_, run_at_, run_, line_count()}; }
  // The normal screen's stored lines: those of lines() or, while a program uses the alternate
  // screen, of the lines saved for it; the empty lines below their content are not stored, and a
  // long run of empty lines among them is stored as one.
  const std::deque<ScreenLine>& normal_lines() const {
    return alternate_ ? alternate_->lines : lines_;
  }
  bool alternate_active() const { return alternate_.has_value(); }
  bool has_clear_snapshot() const { return snapshot_.has_value(); }
  // The rows carry reliable wrap marks (an auto-wrap marked one, or the program uses bracketed
  // paste or mode 9001).
  bool explicit_wraps() const { return explicit_wraps_; }
  // Index in lines() of the line under the cursor.
  std::size_t cursor_line_index() const { return history_lines() + cursor_row_; }
  // The text of that line, trailing blanks removed.
  std::string cursor_line_text() const;
  std::uint32_t kept_mark() const { return kept_mark_; }
  // The newest marked line that left the buffer and how many lines of its block left with it.
  std::uint32_t last_dropped_mark() const { return last_dropped_mark_; }
  std::uint64_t dropped_block_lines() const { return dropped_block_lines_; }
  const std::string& transcript() const { return transcript_; }
  std::uint64_t transcript_cut() const { return transcript_cut_; }
  // Cells held by lines() (at most kScreenCellBudget).
  std::size_t cells() const { return cells_; }
  // Visible rows from this one down are empty lines (ScreenLine{}) that are not stored; it may lie
  // below the last row that holds something, never above it.
  std::uint64_t content_rows() const {
    const std::size_t history = history_lines();
    return stored_count() > history ? stored_count() - history : 0;
  }
  // Lines that were stored, dropped, moved, cleared or looked at by everything but writing text
  // into rows that hold some already, so far: work follows the rows that hold content, not the
  // height of the screen.
  std::uint64_t row_work() const { return row_work_; }

 private:
  friend void terminal_screen_feed(TerminalScreen& screen, char32_t c);

  struct SavedMain {
    std::deque<ScreenLine> lines;
    std::size_t run_at = 0, run = 0;
    std::size_t unstored = 0;
    std::uint64_t cursor_row = 0, cursor_col = 0;
    std::size_t cells = 0;
  };

  void feed(char32_t c);
  void feed_ground(char32_t c);
  void feed_escape(char32_t c);
  void feed_control_sequence(char32_t c);
  void dispatch(char32_t final_byte);
  bool control_in_ground(char32_t c);
  void print(char32_t c);

  // The visible rows from the clear snapshot, with the run of empty lines among them.
  struct Snapshot {
    std::vector<ScreenLine> lines;
    std::size_t run_at = 0, run = 0;
  };

  // Lines of history and screen together, stored or not.
  std::size_t line_count() const { return stored_count() + unstored_; }
  std::size_t history_lines() const { return line_count() - rows_; }
  // Lines down to the last stored one, the run counted in full.
  std::size_t stored_count() const { return lines_.size() + (run_ > 0 ? run_ - 1 : 0); }
  bool in_run(std::size_t index) const {
    return run_ > 0 && index >= run_at_ && index < run_at_ + run_;
  }
  // Where line `index` (below stored_count()) is stored; the run's lines share one.
  std::size_t entry(std::size_t index) const {
    return run_ == 0 || index <= run_at_ ? index
           : index < run_at_ + run_      ? run_at_
                                         : index - run_ + 1;
  }
  // One past where the lines before `end` are stored.
  std::size_t entry_end(std::size_t end) const { return end == 0 ? 0 : entry(end - 1) + 1; }
  const ScreenLine& line_at(std::size_t index) const {
    return index < stored_count() ? lines_[entry(index)] : ScreenLines::empty_line();
  }
  // Handed out for writing: the line and those above it are stored from now on.
  ScreenLine& stored_line(std::size_t index);
  ScreenLine& line_at_row(std::uint64_t row) { return stored_line(history_lines() + row); }
  const ScreenLine& visible_line(std::uint64_t row) const { return line_at(history_lines() + row); }
  ScreenLine& cursor_line() { return line_at_row(cursor_row_); }
  // Stores no more the empty lines at the end.
  void unstore_trailing_empty_lines();
  // Lines [from, to) (below stored_count()) leave the store, their cells with them.
  void erase_lines(std::size_t from, std::size_t to);
  // `count` empty lines come in before line `at` (at most stored_count()).
  void insert_empty_lines(std::size_t at, std::size_t count);
  // Stores each line of the run; `index`, when it lies in it, from its nearer end.
  void store_run(std::size_t index);
  // The run becomes `count` lines long (its stored line goes when 0).
  void set_run(std::size_t count);
  bool ends_logical_line(const ScreenLine& line) const;
  std::size_t line_cap() const;
  // Makes room for `growth` more cells, dropping history; false when there is none.
  bool make_room(std::size_t growth);
  void set_line(ScreenLine& line, ScreenLine replacement);
  void cap_lines();

  void index();
  void reset();
  void scroll_up();
  void scroll_up_times(std::uint64_t n);
  void scroll_down_times(std::uint64_t n);
  // Within rows [top, bottom]: k lines leave at the top and k empty ones come at the bottom, or
  // the other way round.
  void rotate_up(std::uint64_t top, std::uint64_t bottom, std::uint64_t k);
  void rotate_down(std::uint64_t top, std::uint64_t bottom, std::uint64_t k);
  // The first row of [top, bottom + 1] from which the rows down to `bottom` are empty lines (at
  // most top when none of them is stored).
  std::uint64_t content_end_within(std::uint64_t top, std::uint64_t bottom);
  void erase_in_line(std::uint64_t mode, bool snapshot_rule);
  void erase_in_display(std::uint64_t mode);
  void snapshot_rule();
  void commit_snapshot();
  void take_snapshot_on_home();
  void switch_alternate(bool on);
  void drop_oldest_lines(std::size_t count);
  void compact_history();
  void transcribe_line(ScreenLine& line, std::size_t length);
  void transcript_line_break_unless_written(ScreenLine& line);
  void append_line_breaks(std::uint64_t count);
  void cap_transcript();
  // Any change of the lines.
  void touch() {
    visible_changed_ = true;
    all_fresh_ = false;
  }
  void region_to_screen();
  void clamp_cursor();

  std::uint64_t rows_, cols_;
  // The lines from the oldest down to the last one that holds content, and the number of empty
  // lines below them that make up the rest of the screen (and, after a resize made it shorter,
  // the end of the history).
  std::deque<ScreenLine> lines_;
  // A run of at least kScreenMinEmptyRun empty lines among the stored ones, from line run_at_ on,
  // stored as the one empty line lines_[run_at_] (no run when run_ is 0): a write far below the
  // content, or into a screen that a resize made shorter below unstored rows, stores two lines
  // instead of every empty one above it.
  std::size_t run_at_ = 0, run_ = 0;
  std::size_t unstored_ = 0;
  std::size_t cells_ = 0;
  std::uint64_t row_work_ = 0;
  std::uint64_t cursor_row_ = 0, cursor_col_ = 0;
  std::uint64_t scroll_top_ = 0, scroll_bottom_ = 0;
  std::uint64_t saved_row_ = 0, saved_col_ = 0;
  bool pending_wrap_ = false;
  ScreenParserState state_ = ScreenParserState::kGround;
  std::string params_;
  std::optional<SavedMain> alternate_;
  std::optional<Snapshot> snapshot_;
  // The visible rows may differ from the clear snapshot.
  bool visible_changed_ = true;
  // Every line is an empty one that a scroll brought (nothing changed since).
  bool all_fresh_ = false;
  bool explicit_wraps_ = false;
  std::optional<ScreenTime> time_stamp_;
  std::uint32_t kept_mark_ = 0;
  std::size_t kept_mark_index_ = 0;
  std::uint32_t last_dropped_mark_ = 0;
  std::uint64_t dropped_block_lines_ = 0;
  bool transcript_on_ = false;
  bool transcript_line_break_ = false;
  std::string transcript_;
  std::uint64_t transcript_cut_ = 0;
};

// Applies one character of the terminal's output, printable text and control sequences alike.
void terminal_screen_feed(TerminalScreen& screen, char32_t c);

}  // namespace libquorvane::internal_relay
