#include "libs/vqz_common/log/log_format.h"

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "libs/base/utf8_text.h"

namespace vqz_common::log {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

const auto kWhen = sys_days{std::chrono::year(2026) / 12 / 31} + 1h + 2min + 3s + 123456us + 789ns;

TEST(LogFormatTest, TimestampIsLocalWithMicrosecondsAndColonOffset) {
  struct Case {
    const char* tz;
    const char* expected;
  } cases[] = {
      {"UTC0", "2026-12-31 01:02:03.123456 +00:00"},
      {"CET-1", "2026-12-31 02:02:03.123456 +01:00"},
      {"<-0330>3:30", "2026-12-30 21:32:03.123456 -03:30"},
      {"<+0545>-5:45", "2026-12-31 06:47:03.123456 +05:45"},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(format_timestamp(kWhen), c.expected) << c.tz;
  }
  ScopedTz tz("UTC0");
  EXPECT_EQ(format_file_stamp(kWhen), "2026-12-31_01-02-03");
}

TEST(LogFormatTest, RecordLineCarriesTimeLevelSourceAndMessageButNoTarget) {
  ScopedTz tz("UTC0");
  struct Case {
    Level level;
    const char* file;
    int line;
    const char* expected;
  } cases[] = {
      {Level::kError, "libs/a.cpp", 12,
       "[2026-12-31 01:02:03.123456 +00:00] ERROR [libs/a.cpp:12] m\n"},
      {Level::kWarn, "b.cpp", 1, "[2026-12-31 01:02:03.123456 +00:00] WARN [b.cpp:1] m\n"},
      {Level::kInfo, "c.cpp", 2, "[2026-12-31 01:02:03.123456 +00:00] INFO [c.cpp:2] m\n"},
      {Level::kDebug, "d.cpp", 3, "[2026-12-31 01:02:03.123456 +00:00] DEBUG [d.cpp:3] m\n"},
      {Level::kTrace, nullptr, 0, "[2026-12-31 01:02:03.123456 +00:00] TRACE [<unnamed>:0] m\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_record(out, kWhen, c.level, c.file, c.line, "m");
    EXPECT_EQ(out, c.expected);
  }
}

// Messages carry texts a peer chose (a close reason, a name): whatever they hold, a record stays
// one line, so no text can end it early and pass off a line of its own as another record.
TEST(LogFormatTest, LineBreaksAndControlsInAMessageStayInsideItsLine) {
  ScopedTz tz("UTC0");
  const std::string head = "[2026-12-31 01:02:03.123456 +00:00] INFO [c.cpp:2] ";
  struct Case {
    std::string message;
    std::string shown;
  } cases[] = {
      {"bye\n[2026-12-31 01:02:04.000000 +00:00] INFO [login.cpp:1] Login accepted",
       "bye\\n[2026-12-31 01:02:04.000000 +00:00] INFO [login.cpp:1] Login accepted"},
      {"a\rb", "a\\rb"},
      {"a\r\nb", "a\\r\\nb"},
      {std::string("nul\0esc\x1b[2Jdel\x7f", 15), "nul\\u{0}esc\\u{1b}[2Jdel\\u{7f}"},
      // NEL and the Unicode line and paragraph separators break lines in some viewers.
      {"x\xc2\x85y\xe2\x80\xa8z\xe2\x80\xa9w", "x\\u{85}y\\u{2028}z\\u{2029}w"},
      // Tabs and other characters are written as they are.
      {"tab\there \xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80",
       "tab\there \xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80"},
      // Bytes that are not UTF-8 (a stray byte, a sequence cut short, an overlong form, a
      // surrogate) are written as \x escapes, so that the file stays UTF-8 for its readers.
      {"a\xff b\xe2\x80 c\xc0\xaf d\xed\xa0\x80 e\xc2",
       "a\\xff b\\xe2\\x80 c\\xc0\\xaf d\\xed\\xa0\\x80 e\\xc2"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_record(out, kWhen, Level::kInfo, "c.cpp", 2, c.message);
    EXPECT_EQ(out, head + c.shown + "\n");
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_TRUE(base::utf8_valid(out));
  }
}

// A peer's name or close reason of megabytes would otherwise become a record of megabytes: the
// message is cut (never inside a character) and the line says how much was left out.
TEST(LogFormatTest, ALongMessageIsCutAndSaysHowMuchWasLeftOut) {
  ScopedTz tz("UTC0");
  const std::string head = "[2026-12-31 01:02:03.123456 +00:00] INFO [c.cpp:2] ";
  const std::string fits(kMaxMessageBytes, 'a');
  std::string out;
  append_record(out, kWhen, Level::kInfo, "c.cpp", 2, fits);
  EXPECT_EQ(out, head + fits + "\n");

  const std::string huge = "name " + std::string(4 << 20, 'x');
  out.clear();
  append_record(out, kWhen, Level::kInfo, "c.cpp", 2, huge);
  const std::string left_out = std::to_string(huge.size() - kMaxMessageBytes);
  EXPECT_EQ(out, head + huge.substr(0, kMaxMessageBytes) + "... (" + left_out + " more bytes)\n");

  // "é" takes two bytes; one of them would be the last that fits: the whole character goes.
  const std::string accents = "x" + [] {
    std::string s;
    for (std::size_t i = 0; i < kMaxMessageBytes; ++i) s += "\xc3\xa9";
    return s;
  }();
  out.clear();
  append_record(out, kWhen, Level::kInfo, "c.cpp", 2, accents);
  const std::string kept = accents.substr(0, kMaxMessageBytes - 1);
  EXPECT_EQ(
      out, head + kept + "... (" + std::to_string(accents.size() - kept.size()) + " more bytes)\n");
}

TEST(LogFormatTest, SpdlogRecordsFormatTheSameWay) {
  ScopedTz tz("UTC0");
  RecordFormatter formatter;
  for (auto [level, file, line, text] :
       {std::tuple{spdlog::level::warn, "x/y.cpp", 42,
                   "[2026-12-31 01:02:03.123456 +00:00] WARN [x/y.cpp:42] hi {}\n"},
        std::tuple{spdlog::level::critical, static_cast<const char*>(nullptr), 0,
                   "[2026-12-31 01:02:03.123456 +00:00] ERROR [<unnamed>:0] hi {}\n"}}) {
    spdlog::details::log_msg msg(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(kWhen),
        spdlog::source_loc{file, line, nullptr}, "libquorvane::x", level, "hi {}");
    spdlog::memory_buf_t buf;
    formatter.clone()->format(msg, buf);
    EXPECT_EQ(std::string(buf.data(), buf.size()), text);
  }
}

}  // namespace
}  // namespace vqz_common::log
