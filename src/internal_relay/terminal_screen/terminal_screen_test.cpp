#include "src/internal_relay/terminal_screen/terminal_screen.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "libs/base/utf8_text.h"

namespace libquorvane::internal_relay {
namespace {

void feed(TerminalScreen& screen, std::string_view utf8) {
  for (char32_t c : base::utf8_code_points(utf8)) terminal_screen_feed(screen, c);
}

std::string text(const ScreenLine& line) {
  std::string out;
  for (char32_t c : line.cells) base::utf8_append(out, c);
  return out;
}

template <class Lines>
std::vector<std::string> all_lines(const Lines& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(text(l));
  return out;
}

std::vector<std::string> visible(const TerminalScreen& s) {
  const auto all = all_lines(s.lines());
  return {all.end() - static_cast<std::ptrdiff_t>(s.rows()), all.end()};
}

std::vector<std::string> history(const TerminalScreen& s) {
  const auto all = all_lines(s.lines());
  return {all.begin(), all.end() - static_cast<std::ptrdiff_t>(s.rows())};
}

// What the model promises whatever it was fed.
void expect_bounded(const TerminalScreen& s) {
  EXPECT_GE(s.lines().size(), s.rows());
  EXPECT_LE(s.lines().size(), std::max<std::size_t>(kScreenMaxLines, s.rows()));
  EXPECT_LT(s.cursor_row(), s.rows());
  EXPECT_LT(s.cursor_col(), s.cols());
  EXPECT_LE(s.scroll_top(), s.scroll_bottom());
  EXPECT_LT(s.scroll_bottom(), s.rows());
  EXPECT_LE(s.cells(), kScreenCellBudget);
  std::size_t cells = 0;
  for (const auto& l : s.lines()) cells += l.cells.size();
  EXPECT_EQ(cells, s.cells());
  EXPECT_LE(s.transcript().size(), kScreenMaxTranscriptBytes);
  EXPECT_LE(s.content_rows(), s.rows());
  const auto below = s.lines().end() - static_cast<std::ptrdiff_t>(s.rows() - s.content_rows());
  EXPECT_TRUE(std::all_of(below, s.lines().end(), [](const ScreenLine& l) {
    return l.cells.empty() && l.transcribed.empty() && l.elided_lines == 0 && !l.time &&
           l.mark == 0 && !l.wrapped && !l.line_break_written;
  }));
}

struct ScreenCase {
  const char* name;
  std::uint64_t rows, cols;
  std::string input;
  std::vector<std::string> visible;
  std::uint64_t row, col;
};

TEST(TerminalScreen, SequencesMoveAndEditAsATerminalDoes) {
  const std::string big = "18446744073709551615";
  const std::string overflow = "99999999999999999999999";
  const ScreenCase cases[] = {
      {"plain text and CR LF", 3, 10, "ab\r\ncd", {"ab", "cd", ""}, 1, 2},
      {"LF keeps the column", 3, 10, "ab\ncd", {"ab", "  cd", ""}, 1, 4},
      {"backspace overwrites", 2, 10, "abc\b\bX", {"aXc", ""}, 0, 2},
      {"backspace stops at 0", 2, 10, "\b\ba", {"a", ""}, 0, 1},
      {"tab at 77 of 80 goes to 79",
       1,
       80,
       std::string(77, 'x') + "\tY",
       {std::string(77, 'x') + "  Y"},
       0,
       79},
      {"tab to the next stop", 1, 20, "a\tb", {"a       b"}, 0, 9},
      {"colours are dropped", 1, 20, "\x1b[1;31mred\x1b[0m!", {"red!"}, 0, 4},
      {"BEL title leaves no trace",
       1,
       20,
       "a\x1b]0;title\x07"
       "b",
       {"ab"},
       0,
       2},
      {"ESC-backslash title leaves no trace", 1, 20, "a\x1b]2;t\x1b\\b", {"ab"}, 0, 2},
      {"designations swallow one character", 1, 20, "a\x1b(Bb\x1b#8c", {"abc"}, 0, 3},
      {"controls and DEL are ignored",
       1,
       20,
       std::string("a\x01\x7f\x00"
                   "b",
                   5),
       {"ab"},
       0,
       2},
      {"CUP with a malformed column", 4, 10, "\x1b[3;-1Hz\x1b[4;2:Hy", {"", "", "z", "y"}, 3, 1},
      // A letter ends the sequence: "ESC [ 3 ; x" is one of its own, ignored.
      {"a letter is a final byte", 4, 10, "\x1b[3;xHz", {"Hz", "", "", ""}, 0, 2},
      {"CUP past the edges", 3, 5, "\x1b[99;99Hz", {"", "", "    z"}, 2, 4},
      {"huge counts stop at the edges",
       3,
       5,
       "\x1b[" + big + "C\x1b[" + big + "Bz\x1b[" + big + "A\x1b[" + big + "Dq",
       {"q", "", "    z"},
       0,
       1},
      {"an overflowing count is 0, read as 1",
       3,
       5,
       "\x1b[" + overflow + "Bz",
       {"", "z", ""},
       1,
       1},
      {"CHA and VPA are 1-based", 3, 10, "\x1b[3Gx\x1b[2dy", {"  x", "   y", ""}, 1, 4},
      {"CNL and CPL go to column 0", 3, 10, "abc\x1b[2Ex\x1b[Fy", {"abc", "y", "x"}, 1, 1},
      {"erase to the end of the line", 1, 10, "abcdef\x1b[3D\x1b[K", {"abc"}, 0, 3},
      {"erase to the cursor", 1, 10, "abcdef\x1b[3D\x1b[1K", {"    ef"}, 0, 3},
      {"erase the whole line", 1, 10, "abcdef\x1b[2K", {""}, 0, 6},
      {"insert characters", 1, 6, "abcdef\x1b[3G\x1b[2@", {"ab  cd"}, 0, 2},
      {"insert a huge count", 1, 6, "abcdef\x1b[3G\x1b[" + big + "@", {"ab    "}, 0, 2},
      {"delete characters", 1, 10, "abcdef\x1b[2G\x1b[2P", {"adef"}, 0, 1},
      {"delete a huge count", 1, 10, "abcdef\x1b[2G\x1b[" + big + "P", {"a"}, 0, 1},
      {"erase characters", 1, 10, "abcdef\x1b[2G\x1b[" + big + "X", {"a     "}, 0, 1},
      {"insert lines in the region",
       4,
       5,
       "a\r\nb\r\nc\r\nd\x1b[2;1H\x1b[L",
       {"a", "", "b", "c"},
       1,
       0},
      {"delete a huge count of lines",
       4,
       5,
       "a\r\nb\r\nc\r\nd\x1b[2;1H\x1b[" + big + "M",
       {"a", "", "", ""},
       1,
       0},
      {"scroll down", 3, 5, "a\r\nb\r\nc\x1b[T", {"", "a", "b"}, 2, 1},
      {"reverse index at the top scrolls down", 2, 5, "a\x1bMb", {" b", "a"}, 0, 2},
      {"save and restore the cursor",
       2,
       10,
       "ab\x1b"
       "7\r\ncd\x1b"
       "8e\x1b[sx\x1b[uy",
       {"abey", "cd"},
       0,
       4},
      {"wide text overwrites per code point",
       1,
       6,
       "\xE4\xB8\xAD\xE6\x96\x87\r\xF0\x9F\x98\x80",
       {"\xF0\x9F\x98\x80\xE6\x96\x87"},
       0,
       1},
      {"private modes are not DECSTBM or save",
       3,
       5,
       "ab\x1b[?1;2r\x1b[?s\r\nc\x1b[?u",
       {"ab", "c", ""},
       1,
       1},
  };
  for (const auto& c : cases) {
    TerminalScreen screen(c.rows, c.cols);
    feed(screen, c.input);
    EXPECT_EQ(visible(screen), c.visible) << c.name;
    EXPECT_EQ(screen.cursor_row(), c.row) << c.name;
    EXPECT_EQ(screen.cursor_col(), c.col) << c.name;
    expect_bounded(screen);
  }
}

TEST(TerminalScreen, AutoWrapMarksTheLineOnlyWhenTheTextRunsOn) {
  TerminalScreen exact(3, 80);
  feed(exact, std::string(80, 'x'));
  EXPECT_TRUE(exact.pending_wrap());
  EXPECT_EQ(exact.cursor_row(), 0u);
  EXPECT_EQ(exact.cursor_col(), 79u);
  EXPECT_FALSE(exact.explicit_wraps());

  TerminalScreen over(3, 80);
  feed(over, std::string(81, 'x'));
  EXPECT_EQ(visible(over), (std::vector<std::string>{std::string(80, 'x'), "x", ""}));
  EXPECT_TRUE(over.lines()[0].wrapped);
  EXPECT_TRUE(over.explicit_wraps());
  EXPECT_EQ(over.cursor_col(), 1u);

  TerminalScreen spaces(3, 80);
  feed(spaces, std::string(78, 'x') + "  y");
  EXPECT_FALSE(spaces.lines()[0].wrapped);
  EXPECT_FALSE(spaces.explicit_wraps());
  EXPECT_EQ(text(spaces.lines()[1]), "y");

  // A cursor move clears the pending wrap; bracketed paste turns explicit wraps on.
  TerminalScreen moved(3, 5);
  feed(moved, "abcde\x1b[1Gz\x1b[?2004h");
  EXPECT_EQ(visible(moved), (std::vector<std::string>{"zbcde", "", ""}));
  EXPECT_TRUE(moved.explicit_wraps());
}

TEST(TerminalScreen, ScrollRegionsAreSetOnlyWhenValid) {
  TerminalScreen s(24, 80);
  feed(s, "\x1b[3;7H\x1b[5;10r");
  EXPECT_EQ(s.scroll_top(), 4u);
  EXPECT_EQ(s.scroll_bottom(), 9u);
  EXPECT_EQ(s.cursor_row(), 0u);
  EXPECT_EQ(s.cursor_col(), 0u);
  feed(s, "\x1b[3;7H\x1b[10;5r\x1b[7;7r");
  EXPECT_EQ(s.scroll_top(), 4u);
  EXPECT_EQ(s.scroll_bottom(), 9u);
  EXPECT_EQ(s.cursor_row(), 2u);

  // Scrolling inside the region leaves the rows around it and the history alone.
  TerminalScreen r(5, 5);
  feed(r,
       "a\r\nb\r\nc\r\nd\r\ne\x1b[2;4r\x1b[4;1Hx\n\ny\x1b["
       "18446744073709551615S");
  EXPECT_EQ(visible(r), (std::vector<std::string>{"a", "", "", "", "e"}));
  EXPECT_TRUE(history(r).empty());
  expect_bounded(r);
}

TEST(TerminalScreen, ClearingKeepsTheTextInTheHistory) {
  TerminalScreen full(3, 10);
  feed(full, "one\r\ntwo\r\nthree\x1b[2J");
  EXPECT_EQ(history(full), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(visible(full), (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(full.cursor_row(), 2u);
  EXPECT_EQ(full.cursor_col(), 5u);

  // Only the rows down to the last written one move up.
  TerminalScreen part(4, 10);
  feed(part, "one\r\ntwo\x1b[2J");
  EXPECT_EQ(history(part), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(visible(part), (std::vector<std::string>(4, "")));

  // Home then erase below: the screen as it was goes above the now blank rows.
  TerminalScreen home(4, 10);
  feed(home, "one\r\ntwo\x1b[H");
  EXPECT_TRUE(home.has_clear_snapshot());
  feed(home, "\x1b[J");
  EXPECT_FALSE(home.has_clear_snapshot());
  EXPECT_EQ(history(home), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(visible(home), (std::vector<std::string>(4, "")));

  // Home over a blank screen takes no snapshot; redrawing over it keeps nothing twice.
  TerminalScreen blank(2, 10);
  feed(blank, "\x1b[H\x1b[J");
  EXPECT_FALSE(blank.has_clear_snapshot());
  EXPECT_TRUE(history(blank).empty());
  TerminalScreen redraw(2, 10);
  feed(redraw, "abc\x1b[Hxyz");
  EXPECT_TRUE(history(redraw).empty());
  EXPECT_EQ(visible(redraw), (std::vector<std::string>{"xyz", ""}));

  // "clear": home, erase the screen, erase the scroll-back.
  TerminalScreen clear(3, 10);
  feed(clear, "$ ls\r\na b\r\n$ clear\x1b[H\x1b[2J\x1b[3J$ ");
  EXPECT_EQ(history(clear), (std::vector<std::string>{"$ ls", "a b", "$ clear"}));
  EXPECT_EQ(visible(clear), (std::vector<std::string>{"$ ", "", ""}));
  expect_bounded(clear);

  // A reset keeps the text as well, and forgets the cursor and region.
  TerminalScreen reset(3, 10);
  feed(reset,
       "abc\x1b[2;3r\x1b"
       "c");
  EXPECT_EQ(history(reset), (std::vector<std::string>{"abc"}));
  EXPECT_EQ(reset.cursor_row(), 0u);
  EXPECT_EQ(reset.scroll_bottom(), 2u);
}

TEST(TerminalScreen, TheAlternateScreenLeavesTheMainOneAsItWas) {
  for (const char* mode : {"1049", "1047", "47"}) {
    TerminalScreen s(3, 10);
    feed(s, "one\r\ntwo");
    const auto before = all_lines(s.lines());
    const auto stored = all_lines(s.normal_lines());
    feed(s, std::string("\x1b[?") + mode + "h");
    EXPECT_TRUE(s.alternate_active());
    EXPECT_EQ(all_lines(s.normal_lines()), stored);
    feed(s, "\x1b[Hfull\r\nscreen\r\napp\r\nscrolls\x1b[2J\x1b[3;3H");
    feed(s, std::string("\x1b[?") + mode + "l");
    EXPECT_FALSE(s.alternate_active());
    EXPECT_EQ(all_lines(s.lines()), before) << mode;
    EXPECT_EQ(s.cursor_row(), 1u);
    EXPECT_EQ(s.cursor_col(), 3u);
    expect_bounded(s);
  }
  // Resized while away: the main screen comes back with the new size.
  TerminalScreen r(2, 10);
  feed(r, "one\r\ntwo\x1b[?1049h");
  r.resize(4, 2);
  feed(r, "\x1b[?1049l");
  EXPECT_EQ(r.lines().size(), 4u);
  EXPECT_EQ(r.cursor_row(), 1u);
  EXPECT_EQ(r.cursor_col(), 1u);
  expect_bounded(r);
}

TEST(TerminalScreen, ResizeKeepsLinesAndClampsToSixteenBits) {
  TerminalScreen s(3, 10);
  feed(s, "one\r\ntwo\r\nthree\x1b[2;3r\x1b[3;6H");
  s.resize(2, 2);
  EXPECT_EQ(s.lines().size(), 3u);
  EXPECT_EQ(text(s.lines()[2]), "three");
  EXPECT_EQ(s.cursor_row(), 1u);
  EXPECT_EQ(s.cursor_col(), 1u);
  EXPECT_EQ(s.scroll_bottom(), 1u);
  s.resize(0, 0);
  EXPECT_EQ(s.rows(), 1u);
  EXPECT_EQ(s.cols(), 1u);
  s.resize(5, 10);
  EXPECT_EQ(s.lines().size(), 5u);
  feed(s, "x");
  expect_bounded(s);
  TerminalScreen huge(0, 1'000'000);
  EXPECT_EQ(huge.rows(), 1u);
  EXPECT_EQ(huge.cols(), kScreenMaxSize);
}

TEST(TerminalScreen, ScrollingThousandsOfTimesStaysBounded) {
  TerminalScreen s(24, 80);
  s.set_transcript(true, false);
  for (int i = 0; i < 20'000; ++i) feed(s, "line " + std::to_string(i) + "\r\n");
  EXPECT_EQ(s.lines().size(), kScreenMaxLines);
  EXPECT_EQ(text(s.lines().back()), "");
  EXPECT_EQ(text(s.lines()[s.lines().size() - 2]), "line 19999");
  // What left the buffer is in the transcript, in order.
  const std::string& t = s.transcript();
  EXPECT_EQ(t.substr(0, 14), "line 0\nline 1\n");
  EXPECT_NE(t.find("line 17000\n"), std::string::npos);
  EXPECT_EQ(t.find("line 17001\n"), std::string::npos);
  expect_bounded(s);

  // A huge scroll count ends at once with empty rows.
  feed(s, "\x1b[18446744073709551615S");
  EXPECT_EQ(s.lines().size(), kScreenMaxLines);
  EXPECT_TRUE(std::all_of(s.lines().begin(), s.lines().end(), screen_line_blank));
  EXPECT_GT(s.transcript_cut(), 18'000'000'000'000'000'000ull);
  expect_bounded(s);
}

// A scroll by a count ends as that many single scrolls do, however large the count.
TEST(TerminalScreen, ACountedScrollEqualsSingleScrolls) {
  for (const bool marked : {false, true}) {
    for (const std::uint64_t n : {1u, 7u, 1500u, 2999u, 3000u, 3001u, 7000u}) {
      auto make = [&] {
        TerminalScreen s(5, 10);
        s.set_transcript(true, false);
        feed(s, "one\r\ntwo\r\n$ ");
        if (marked) s.stamp_cursor_line(3);
        feed(s, "cmd\r\nout");
        return s;
      };
      TerminalScreen counted = make();
      feed(counted, "\x1b[" + std::to_string(n) + "S");
      TerminalScreen single = make();
      for (std::uint64_t i = 0; i < n; ++i) feed(single, "\x1b[S");
      const std::string name = std::to_string(n) + (marked ? " marked" : "");
      EXPECT_EQ(all_lines(counted.lines()), all_lines(single.lines())) << name;
      ASSERT_EQ(counted.lines().size(), single.lines().size()) << name;
      for (std::size_t i = 0; i < counted.lines().size(); ++i) {
        EXPECT_EQ(counted.lines()[i].mark, single.lines()[i].mark) << name;
        EXPECT_EQ(counted.lines()[i].elided_lines, single.lines()[i].elided_lines) << name << i;
      }
      EXPECT_EQ(counted.dropped_block_lines(), single.dropped_block_lines()) << name;
      EXPECT_EQ(counted.last_dropped_mark(), single.last_dropped_mark()) << name;
      EXPECT_EQ(counted.kept_mark(), single.kept_mark()) << name;
      EXPECT_TRUE(counted.transcript() == single.transcript()) << name;
      // Scrolling on by a huge count keeps the marked line and stays bounded.
      feed(counted, "\x1b[18446744073709551615S\x1b[18446744073709551615S");
      EXPECT_EQ(counted.kept_mark(), single.kept_mark()) << name;
      EXPECT_TRUE(
          std::all_of(counted.lines().end() - 1000, counted.lines().end(), screen_line_blank));
      expect_bounded(counted);
    }
  }
}

TEST(TerminalScreen, CellsStayWithinTheBudget) {
  // A tall, wide terminal padded by cursor moves.
  TerminalScreen tall(kScreenMaxSize, kScreenMaxSize);
  for (int row = 1; row <= 200; ++row) feed(tall, "\x1b[" + std::to_string(row) + ";65535Hx");
  EXPECT_EQ(tall.cursor_row(), 199u);
  EXPECT_LE(tall.cells(), kScreenCellBudget);
  EXPECT_EQ(text(tall.lines()[0]).size(), kScreenMaxSize);
  expect_bounded(tall);

  // Wide lines in the history: the oldest go first, the newest stay.
  TerminalScreen wide(24, 60'000);
  for (int i = 0; i < 200; ++i) feed(wide, "\x1b[59990G" + std::to_string(i) + "\r\n");
  EXPECT_LE(wide.cells(), kScreenCellBudget);
  EXPECT_LT(wide.lines().size(), 60u);
  EXPECT_EQ(text(wide.lines()[wide.lines().size() - 2]).substr(59989), "199");
  expect_bounded(wide);
}

TEST(TerminalScreen, CompactionKeepsTheMarkedLineOfALongCommand) {
  TerminalScreen s(24, 80);
  feed(s, "older\r\nuser@host:~$ ");
  s.stamp_cursor_line(7);
  EXPECT_EQ(s.cursor_line_text(), "user@host:~$");
  feed(s, "find /\r\n");
  for (int i = 0; i < 5000; ++i) feed(s, "/path/" + std::to_string(i) + "\r\n");
  const auto& lines = s.lines();
  const auto kept =
      std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.mark == 7; });
  ASSERT_NE(kept, lines.end());
  EXPECT_EQ(text(*kept), "user@host:~$ find /");
  EXPECT_EQ(kept->elided_lines + (lines.size() - 1 - (kept - lines.begin())), 5001u);
  EXPECT_EQ(text(lines[lines.size() - 2]), "/path/4999");
  EXPECT_LE(lines.size() - s.rows(), kScreenKeptHistoryLines + 2 + 1);
  expect_bounded(s);

  // A newer input's mark is kept instead; the old one leaves with its block.
  // Each newer input's block stays in the history above it; the oldest leave the buffer first.
  for (std::uint32_t mark = 8; mark <= 12; ++mark) {
    feed(s, "user@host:~$ ");
    s.stamp_cursor_line(mark);
    for (int i = 0; i < 1500; ++i) feed(s, "more\r\n");
  }
  EXPECT_GE(s.last_dropped_mark(), 7u);
  EXPECT_GT(s.dropped_block_lines(), 0u);
  EXPECT_EQ(s.kept_mark(), 12u);
  expect_bounded(s);
}

TEST(TerminalScreen, SplitFeedsGiveTheSameScreen) {
  const std::string input =
      "a\x1b[1;31mb\x1b]0;t\x1b\\c\x1b[2;3Hd\x1bP1$r\x07\x1b(0e\x1b[?1049h\x1b[?1049lf\x1b[K";
  const auto code_points = base::utf8_code_points(input);
  TerminalScreen whole(3, 8);
  for (char32_t c : code_points) terminal_screen_feed(whole, c);
  for (std::size_t cut = 0; cut <= code_points.size(); ++cut) {
    TerminalScreen split(3, 8);
    for (std::size_t i = 0; i < cut; ++i) terminal_screen_feed(split, code_points[i]);
    for (std::size_t i = cut; i < code_points.size(); ++i)
      terminal_screen_feed(split, code_points[i]);
    EXPECT_EQ(all_lines(split.lines()), all_lines(whole.lines())) << cut;
    EXPECT_EQ(split.cursor_col(), whole.cursor_col()) << cut;
  }
  EXPECT_EQ(visible(whole), (std::vector<std::string>{"abc", "  def", ""}));
}

TEST(TerminalScreen, LongParameterRunsAreCutAndLinesGetTheTimeStamp) {
  TerminalScreen s(2, 10);
  feed(s, "\x1b[" + std::string(100'000, '1') + "Cx");
  // The count kept overflows: read as 1.
  EXPECT_EQ(s.cursor_col(), 2u);
  s.set_time_stamp(ScreenTime{3600, 5});
  feed(s, "\r\ny");
  EXPECT_FALSE(s.lines()[0].time.has_value());
  EXPECT_EQ(s.lines()[1].time, (ScreenTime{3600, 5}));
  EXPECT_EQ(s.parser_state(), ScreenParserState::kGround);
}

// The visible rows as a plain list of texts, for the line insertions, deletions and scrolls.
class RowsModel {
 public:
  RowsModel(std::uint64_t rows, std::uint64_t cols)
      : rows_(rows, std::string{}), cols_(cols), bottom_(rows - 1) {}

  void move_to(std::uint64_t row, std::uint64_t col) { row_ = row, col_ = col; }
  void print(char c) {
    auto& line = rows_[row_];
    if (line.size() <= col_) line.resize(col_ + 1, ' ');
    line[col_] = c;
    col_ = std::min(col_ + 1, cols_ - 1);
  }
  void insert_lines(std::uint64_t n) {
    if (row_ < top_ || row_ > bottom_) return;
    rotate_down(row_, std::min(n, bottom_ - row_ + 1));
  }
  void delete_lines(std::uint64_t n) {
    if (row_ < top_ || row_ > bottom_) return;
    rotate_up(row_, std::min(n, bottom_ - row_ + 1));
  }
  void scroll_up(std::uint64_t n) { rotate_up(top_, std::min(n, bottom_ - top_ + 1)); }
  void scroll_down(std::uint64_t n) { rotate_down(top_, std::min(n, bottom_ - top_ + 1)); }
  void region(std::uint64_t top, std::uint64_t bottom) {
    if (top + 1 >= bottom) return;
    top_ = top, bottom_ = bottom - 1, row_ = col_ = 0;
  }
  void erase_below() {
    if (rows_[row_].size() > col_) rows_[row_].resize(col_);
    for (auto r = row_ + 1; r < rows_.size(); ++r) rows_[r].clear();
  }
  const std::vector<std::string>& rows() const { return rows_; }

 private:
  void rotate_up(std::uint64_t from, std::uint64_t k) {
    const auto first = rows_.begin() + static_cast<std::ptrdiff_t>(from);
    const auto last = rows_.begin() + static_cast<std::ptrdiff_t>(bottom_ + 1);
    std::rotate(first, first + static_cast<std::ptrdiff_t>(k), last);
    std::fill(last - static_cast<std::ptrdiff_t>(k), last, std::string{});
  }
  void rotate_down(std::uint64_t from, std::uint64_t k) {
    const auto first = rows_.begin() + static_cast<std::ptrdiff_t>(from);
    const auto last = rows_.begin() + static_cast<std::ptrdiff_t>(bottom_ + 1);
    std::rotate(first, last - static_cast<std::ptrdiff_t>(k), last);
    std::fill(first, first + static_cast<std::ptrdiff_t>(k), std::string{});
  }

  std::vector<std::string> rows_;
  std::uint64_t cols_, row_ = 0, col_ = 0, top_ = 0, bottom_;
};

TEST(TerminalScreen, LineInsertionsAndDeletionsMatchPlainRows) {
  // Short screens with history and a tall one without: both ways a rotation is done.
  for (const auto& [rows, cols] :
       {std::pair<std::uint64_t, std::uint64_t>{7, 12}, {40, 9}, {3100, 6}}) {
    std::mt19937 random(static_cast<unsigned>(rows));
    auto below = [&](std::uint64_t n) {
      return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random);
    };
    TerminalScreen screen(rows, cols);
    RowsModel model(rows, cols);
    // Enough history for the short screens to shift it.
    for (std::uint64_t i = 0; i < rows + 5; ++i) feed(screen, "h\r\n");
    feed(screen, "\x1b[2J\x1b[H");
    for (int step = 0; step < 6000; ++step) {
      // Counts now and then past the region, rows mostly near the content.
      const std::uint64_t n = below(8) == 0 ? rows + below(3) : below(4);
      const std::uint64_t near = std::min<std::uint64_t>(rows, 30);
      const std::uint64_t row = below(4) == 0 ? below(rows) : below(near);
      std::string sequence;
      switch (below(9)) {
        case 0:
        case 1: {
          const std::uint64_t col = below(cols - 1);
          sequence = "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H" +
                     static_cast<char>('a' + below(26));
          model.move_to(row, col);
          model.print(sequence.back());
          break;
        }
        case 2:
          sequence = "\x1b[" + std::to_string(n) + "L";
          model.insert_lines(n == 0 ? 1 : n);
          break;
        case 3:
          sequence = "\x1b[" + std::to_string(n) + "M";
          model.delete_lines(n == 0 ? 1 : n);
          break;
        case 4:
          sequence = "\x1b[" + std::to_string(row + 1) + "H";
          model.move_to(row, 0);
          break;
        case 5: {
          // Scrolling the whole screen sends its top row to the history: the plain rows are
          // the visible ones only.
          const std::uint64_t top = below(4) == 0 ? 0 : below(near);
          const std::uint64_t bottom = below(3) == 0 ? rows : top + 2 + below(near);
          sequence = "\x1b[" + std::to_string(top + 1) + ";" + std::to_string(bottom) + "r";
          model.region(top, std::min(bottom, rows));
          break;
        }
        case 6:
          sequence = "\x1b[" + std::to_string(n) + (below(2) ? "S" : "T");
          if (sequence.back() == 'S')
            model.scroll_up(n == 0 ? 1 : n);
          else
            model.scroll_down(n == 0 ? 1 : n);
          break;
        case 7:
          sequence = "\x1bM";
          if (screen.cursor_row() == screen.scroll_top())
            model.scroll_down(1);
          else if (screen.cursor_row() > 0)
            model.move_to(screen.cursor_row() - 1, screen.cursor_col());
          break;
        default:
          sequence = "\x1b[J";
          model.erase_below();
          break;
      }
      feed(screen, sequence);
      ASSERT_EQ(visible(screen), model.rows()) << rows << " rows, step " << step;
    }
    expect_bounded(screen);
  }
}

TEST(TerminalScreen, LineInsertionsOnATallScreenCostWhatItsContentHolds) {
  // A peer's 65,535-row terminal fed 4 MiB of line insertions and deletions, at rows all over the
  // screen, between a few lines of text: each one looks at, moves and clears at most three times
  // the rows between the cursor and the last row that holds something.
  TerminalScreen tall(kScreenMaxSize, 80);
  std::mt19937 random(7);
  std::size_t fed = 0, sequences = 0;
  while (fed < 4 * 1024 * 1024) {
    const unsigned pick = random() % 64;
    std::string sequence;
    if (pick < 4)
      sequence = "\x1b[" + std::to_string(1 + random() % 20) + "Hline " + std::to_string(pick);
    else if (pick < 12)
      sequence = "\x1b[" + std::to_string(1 + random() % kScreenMaxSize) + "H";
    else if (pick == 12)
      sequence = "\x1b[65535L";
    else if (pick < 16)
      sequence = "\x1b[H";
    else
      sequence = pick < 32 ? "\x1b[L" : "\x1b[M";
    const std::uint64_t content = tall.content_rows(), row = tall.cursor_row();
    const std::uint64_t work = tall.row_work();
    feed(tall, sequence);
    // Text written below the content stores the rows down to it.
    const std::uint64_t grown = tall.content_rows() > content ? tall.content_rows() - content : 0;
    ASSERT_LE(tall.row_work() - work, 3 * (content > row ? content - row : 0) + grown) << sequence;
    fed += sequence.size();
    ++sequences;
  }
  EXPECT_GT(sequences, 1'000'000u);
  expect_bounded(tall);

  // From the top of the screen, one line pushed down the whole screen, then pulled up again:
  // each step costs a few rows, not the rows above the line.
  TerminalScreen pushed(kScreenMaxSize, 80);
  feed(pushed, "text");
  std::string down;
  for (std::uint64_t i = 0; i < kScreenMaxSize - 1; ++i) down += "\x1b[L";
  feed(pushed, down);
  EXPECT_EQ(text(pushed.lines().back()), "text");
  std::string up;
  for (std::uint64_t i = 0; i < kScreenMaxSize - 1; ++i) up += "\x1b[M";
  feed(pushed, up);
  EXPECT_EQ(text(pushed.lines().front()), "text");
  EXPECT_EQ(pushed.content_rows(), 1u);
  EXPECT_LE(pushed.row_work(), 8 * kScreenMaxSize);
  expect_bounded(pushed);
}

// Whole-screen operations on a peer's 65,535-row terminal, 100,000 times each: they cost what the
// screen holds, not its height (the rows below the content are never stored).
TEST(TerminalScreen, WholeScreenOperationsOnATallScreenCostWhatItsContentHolds) {
  struct Case {
    const char* name;
    std::string content;  // fed first
    std::function<void(TerminalScreen&)> step;
    std::string top_row;  // the first visible row afterwards
  };
  const auto fed = [](std::string sequence) {
    return [sequence](TerminalScreen& s) { feed(s, sequence); };
  };
  const std::string prompt = "one\r\ntwo\r\nuser@host:~$ ";
  const Case cases[] = {
      {"alternate screen on and off", prompt, fed("\x1b[?1049happ\x1b[?1049l"), "one"},
      {"alternate screen over a full-height main screen", "top\x1b[65535Hbottom",
       fed("\x1b[?1047h\x1b[H\x1b[2Japp\x1b[65535H\x1b[?1047l"), "top"},
      {"alternate screen switched on twice, then reset", prompt,
       fed("\x1b[?47h\x1b[?47hx\x1b"
           "c"),
       ""},
      {"resized short and back", prompt,
       [](TerminalScreen& s) {
         s.resize(24, 80);
         s.resize(kScreenMaxSize, 80);
       },
       "one"},
      {"resized short, switched and cleared, back", prompt,
       [](TerminalScreen& s) {
         s.resize(24, 80);
         feed(s, "\x1b[?1049hx\x1b[?1049l\x1b[H\x1b[2J");
         s.resize(kScreenMaxSize, 80);
       },
       ""},
      {"erase in display, all modes", prompt,
       fed("\x1b[20Hz\x1b[2J\x1b[3Jy\x1b[1J\x1b[J\x1b[H\x1b[J"), ""},
      {"cleared from home after output", prompt, fed("\x1b[Hnew\x1b[H\x1b[J"), ""},
      {"whole-screen scrolls by the screen's height", prompt,
       fed("\x1b[Hx\x1b[65535S\x1b[65535T\x1b[65535;1H\x1b[65535L\x1b[65535M"), ""},
      {"edits on a row below the content", prompt,
       fed("\x1b[60000H\x1b[@\x1b[P\x1b[X\x1b[K\x1b[1K\x1b[2K\x1b[H"), "one"},
      // The old height's empty lines become history above the short screen's rows.
      {"written after a shrinking resize, resized back", prompt,
       [](TerminalScreen& s) {
         s.resize(24, 80);
         s.stamp_cursor_line(5);
         feed(s, "x\x1b[2;5Hy");
         s.resize(kScreenMaxSize, 80);
       },
       "one"},
      {"written far below the content, then cleared", prompt,
       fed("\x1b[60000Hx\x1b[2J\x1b[60000Hx\x1b[H\x1b[J\x1b[60000Hx\x1b[H\x1b[2J\x1b[3J"), ""},
      {"written far below the content, then erased, deleted and inserted", prompt,
       fed("\x1b[60000Hx\x1b[2K\x1b[60000Hy\x1b[M\x1b[60000Hz\x1b[2H\x1b[L\x1b[2H\x1b[M"
           "\x1b[60000H\x1b[2K"),
       "one"},
      {"written far below the content around the alternate screen", prompt,
       fed("\x1b[60000Hx\x1b[?1049h\x1b[60000Hy\x1b[?1049l\x1b[60000H\x1b[2K"), "one"},
      {"index and reverse index at the bottom and the top", prompt,
       fed("\x1b[65535H\x1b"
           "D\x1b"
           "M\x1b[H\x1b"
           "M"),
       ""},
      {"a scroll region at the bottom, written below the content", prompt,
       fed("\x1b[60000;65535r\x1b[65535Hz\n\x1b[r"), "one"},
  };
  for (const auto& c : cases) {
    TerminalScreen tall(kScreenMaxSize, 80);
    feed(tall, c.content);
    const std::uint64_t set_up = tall.row_work();
    for (int i = 0; i < 100'000; ++i) c.step(tall);
    // A few dozen rows a step, where the screen is 65,535 rows tall.
    EXPECT_LE(tall.row_work() - set_up, 128u * 100'000) << c.name;
    EXPECT_LE(tall.lines().stored().size(), std::max<std::size_t>(16, tall.content_rows()))
        << c.name;
    EXPECT_EQ(text(tall.lines()[tall.cursor_line_index() - tall.cursor_row()]), c.top_row)
        << c.name;
    expect_bounded(tall);
  }
}

// The counted empty lines read as the stored ones would: a write after a shrinking resize lands
// below the old height's empty history, and one far below the content below its empty rows.
TEST(TerminalScreen, CountedEmptyLinesReadAsStoredOnes) {
  TerminalScreen s(kScreenMaxSize, 80);
  feed(s, "one\r\ntwo");
  s.resize(24, 80);
  feed(s, "\x1b[2;1Hx\x1b[60000Hz");
  const std::size_t history = kScreenMaxSize - 24;
  ASSERT_EQ(s.lines().size(), kScreenMaxSize);
  EXPECT_EQ(s.cursor_line_index(), history + 23);
  EXPECT_EQ(text(s.lines()[1]), "two");
  EXPECT_EQ(text(s.lines()[history + 1]), "x");
  EXPECT_EQ(text(s.lines()[history + 23]), "z");
  EXPECT_EQ(std::count_if(s.lines().begin(), s.lines().end(),
                          [](const ScreenLine& l) { return !l.cells.empty(); }),
            4);
  EXPECT_LE(s.lines().stored().size(), 30u);
  s.resize(kScreenMaxSize, 80);
  // A write into the counted lines stores those between it and their nearer end, 213 here.
  feed(s, "\x1b[65300Hy\x1b[3H\x1b[2L");
  EXPECT_EQ(text(s.lines()[history + 3]), "x");
  EXPECT_EQ(text(s.lines()[65301]), "y");
  EXPECT_EQ(text(s.lines().back()), "");
  EXPECT_LE(s.row_work(), 400u);
  expect_bounded(s);
}

TEST(TerminalScreen, CsiParametersParseAsTheyShould) {
  struct Case {
    const char* buffer;
    bool is_private;
    std::vector<std::uint64_t> values;
  };
  const Case cases[] = {
      {"", false, {0}},
      {"5;10", false, {5, 10}},
      {"?1049", true, {1049}},
      {">?=<4", false, {4}},
      {"+3;-4;+;-;3x;;", false, {3, 0, 0, 0, 0, 0, 0}},
      {"18446744073709551615", false, {18446744073709551615ull}},
      {"18446744073709551616", false, {0}},
  };
  for (const auto& c : cases) {
    const auto p = screen_csi_params(c.buffer);
    EXPECT_EQ(p.is_private, c.is_private) << c.buffer;
    EXPECT_EQ(p.values, c.values) << c.buffer;
  }
}

}  // namespace
}  // namespace libquorvane::internal_relay
