#include "src/server/terminal_service/output_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace libquorvane::server::terminal_service {
namespace {

std::size_t sum(const OutputBuffer& b) {
  std::size_t n = 0;
  for (const auto& l : b.lines) n += l.size();
  return n;
}

TEST(OutputBuffer, LinesTotalsAndTrimming) {
  struct Case {
    const char* name;
    std::vector<std::string> appends;
    std::size_t lines;
    std::size_t total;
    bool incomplete;
  };
  const std::string two_mib(2 * 1024 * 1024, 'x');
  const std::vector<Case> cases = {
      {"unfinished line", {"abc"}, 1, 3, true},
      {"completed then new unfinished", {"abc", "def\nghi"}, 2, 10, true},
      {"two line feeds", {"\n\n"}, 2, 2, false},
      {"empty chunk", {""}, 0, 0, false},
      {"2 MiB without line feed keeps its tail", {two_mib}, 1, 524'288, true},
      {"2 MiB ending in a line feed is dropped", {two_mib + "\n"}, 0, 0, false},
  };
  for (const auto& c : cases) {
    OutputBuffer b;
    for (const auto& a : c.appends) output_buffer_append(b, a);
    EXPECT_EQ(b.lines.size(), c.lines) << c.name;
    EXPECT_EQ(b.total_size, c.total) << c.name;
    EXPECT_EQ(b.total_size, sum(b)) << c.name;
    EXPECT_EQ(b.last_line_incomplete, c.incomplete) << c.name;
  }
  OutputBuffer b;
  output_buffer_append(b, "abc");
  output_buffer_append(b, "def\nghi");
  EXPECT_EQ(b.lines[0], "abcdef\n");
  EXPECT_EQ(b.lines[1], "ghi");
}

TEST(OutputBuffer, KeepsTheNewestTenThousandLines) {
  OutputBuffer b;
  for (int i = 0; i <= 10'000; ++i) output_buffer_append(b, std::to_string(i % 10) + "\n");
  EXPECT_EQ(b.lines.size(), 10'000u);
  EXPECT_EQ(b.lines.front(), "1\n");
  EXPECT_EQ(b.total_size, sum(b));
}

TEST(OutputBuffer, SnapshotTakesWholeNewestLinesOrACharacterAlignedTail) {
  OutputBuffer empty;
  EXPECT_EQ(recent_output_text(empty), "");

  OutputBuffer two;
  output_buffer_append(two, std::string(4999, 'a') + "\n");
  output_buffer_append(two, std::string(3999, 'b') + "\n");
  EXPECT_EQ(recent_output_text(two), std::string(3999, 'b') + "\n");

  // A 10,000-byte newest line cut inside a character of every length starts at its boundary.
  for (int shift = 0; shift < 4; ++shift) {
    std::string line(10'000 - 8192 - shift, 'p');
    const std::string euro = "\xE2\x82\xAC";  // 3 bytes
    while (line.size() < 10'000) line += euro;
    line.resize(10'000);
    OutputBuffer b;
    output_buffer_append(b, line);
    const std::string snap = recent_output_text(b);
    ASSERT_LE(snap.size(), 8192u);
    ASSERT_GE(snap.size(), 8189u);
    const auto first = static_cast<unsigned char>(snap[0]);
    EXPECT_FALSE(first >= 0x80 && first <= 0xBF) << shift;
    EXPECT_EQ(line.substr(line.size() - snap.size()), snap);
  }
}

}  // namespace
}  // namespace libquorvane::server::terminal_service
