/*
 * Exercises RotatingFileSink on real files in a temporary folder. The fixture pins the time zone,
 * opens sinks on a fake clock and hands them records with chosen timestamps, so day changes and
 * file names are exact without waiting. The clock supplies the start time of the file made by
 * open(), while later files take theirs from the record that caused them. Tests then compare
 * directory listings, contents and modes with what the rotation rules predict.
 */
#include "libs/vqz_common/log/log_file_sink.h"

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "libs/vqz_common/log/log_format.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace vqz_common::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

// Builds a UTC time from a date and an offset into that day, which equals local time under the
// fixture's TZ.
Time at(int y, unsigned m, unsigned d, std::chrono::seconds s) {
  return Time(std::chrono::sys_days{std::chrono::year(y) / m / d} + s);
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A set, because directory iteration has no defined order.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Rotation follows local dates; pin them to UTC so that the expected names hold anywhere.
class LogFileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because the setenv below may invalidate the pointer. An empty optional
    // records that TZ was unset, so TearDown can restore that state too. tzset is called after
    // each change because localtime_r need not reread TZ by itself.
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_tz_)
      ::setenv("TZ", saved_tz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

  std::shared_ptr<RotatingFileSink> open(Time start, std::uint64_t max_bytes = kRotateBytes,
                                         std::size_t keep = kKeepRotated) {
    // The sink receives only a raw pointer, so the fixture owns the clock. A second call replaces
    // it, and the earlier clock is destroyed.
    clock_ = std::make_unique<base::FakeClock>(start);
    LogFileOptions options;
    options.folder = dir_.path() / "logs" / "server";
    options.base_name = "pelvantor";
    options.max_bytes = max_bytes;
    options.keep_rotated = keep;
    options.clock = clock_.get();
    auto sink = RotatingFileSink::open(options);
    EXPECT_TRUE(sink) << (sink ? "" : sink.error().message());
    // A failed open is reported above and yields null; a test that goes on to use the sink has to
    // check it first.
    return sink ? *sink : nullptr;
  }

  static void put(RotatingFileSink& sink, Time when, std::string_view text, int line = 7) {
    spdlog::details::log_msg msg(when, spdlog::source_loc{"f.cpp", line, nullptr}, "t",
                                 spdlog::level::info,
                                 spdlog::string_view_t(text.data(), text.size()));
    sink.log(msg);
  }

  fs::path folder() const { return dir_.path() / "logs" / "server"; }

  test_support::TempDir dir_;
  std::unique_ptr<base::FakeClock> clock_;
  std::optional<std::string> saved_tz_;
};

TEST_F(LogFileSinkTest, WritesTheCurrentFileInAFolderItCreates) {
  auto t = at(2026, 12, 31, 1h + 2min + 3s);
  auto sink = open(t);
  ASSERT_TRUE(sink);
  // The half second shows up as .500000, which proves that the fraction comes from the record and
  // is printed in microseconds.
  put(*sink, t + 500ms, "hello");
  EXPECT_EQ(sink->current_path(), folder() / "pelvantor_rCURRENT.log");
  EXPECT_EQ(names_in(folder()), std::set<std::string>{"pelvantor_rCURRENT.log"});
  EXPECT_EQ(read(sink->current_path()),
            "[2026-12-31 01:02:03.500000 +00:00] INFO [f.cpp:7] hello\n");
}

// Keeps the permission bits and drops the file type. A file that cannot be examined gives 0, which
// matches none of the expected modes.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The records name peers, their addresses and IDs: every log file and the folders made for them
// are the owner's alone under any umask, and a folder or file an older build left readable to
// others is closed when the log opens.
TEST_F(LogFileSinkTest, FilesAndFoldersAreOwnerOnlyWhateverTheUmask) {
  // Mask 0 removes nothing from a requested mode, so any mode asked for too widely would show; 022
  // stands for a common setting.
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(dir_.path() / "logs");
    auto t = at(2026, 12, 31, 23h + 59min);
    {
      test_support::ScopedUmask umask(mask);
      auto sink = open(t);
      ASSERT_TRUE(sink);
      // The two records lie on either side of midnight, so both a rotated file and a fresh current
      // file are there to be checked.
      put(*sink, t, "old day");
      put(*sink, at(2027, 1, 1, 1s), "new day");
    }
    ASSERT_EQ(names_in(folder()).size(), 2u);
    for (const std::string& name : names_in(folder()))
      EXPECT_EQ(mode_of(folder() / name), 0600u) << name;
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(dir_.path() / "logs"), 0700u);
  }
  // Second case: the folder and a current file already exist with wider modes. They are set with
  // chmod because the umask would otherwise influence them. Opening renames the leftover and
  // creates a new file, hence two names, both expected at 0600.
  fs::remove_all(dir_.path() / "logs");
  fs::create_directories(folder());
  ::chmod(folder().c_str(), 0755);
  {
    std::ofstream(folder() / "pelvantor_rCURRENT.log") << "[2026-12-30 10:00:00.000000 +00:00] x\n";
  }
  ::chmod((folder() / "pelvantor_rCURRENT.log").c_str(), 0644);
  auto sink = open(at(2026, 12, 31, 10h));
  ASSERT_TRUE(sink);
  EXPECT_EQ(mode_of(folder()), 0700u);
  ASSERT_EQ(names_in(folder()).size(), 2u);
  for (const std::string& name : names_in(folder()))
    EXPECT_EQ(mode_of(folder() / name), 0600u) << name;
}

// A log folder that an older build or a loose umask left open to others may hold a link that
// another user put at the current file's name: the log writes, moves and closes only files of
// its own, and never writes, creates or changes modes through such a link.
TEST_F(LogFileSinkTest, LinkPlantedAtTheCurrentFileIsNotFollowed) {
  const fs::path outside = dir_.path() / "victim";
  fs::create_directories(outside);
  const fs::path existing = outside / "bashrc";
  const fs::path missing = outside / "authorized_keys";
  // An existing target reveals writes and mode changes made through the link; a missing one
  // reveals a file created through it.
  for (const fs::path& target : {existing, missing}) {
    SCOPED_TRACE(target.filename().string());
    fs::remove_all(dir_.path() / "logs");
    fs::create_directories(folder());
    ::chmod(folder().c_str(), 0777);
    if (target == existing) {
      std::ofstream(existing) << "untouched\n";
      ::chmod(existing.c_str(), 0644);
    }
    fs::create_symlink(target, folder() / "pelvantor_rCURRENT.log");
    auto t = at(2026, 12, 31, 10h);
    auto sink = open(t);
    ASSERT_TRUE(sink);
    put(*sink, t, "peer text");
    // Forces a rotation, so that renaming and reopening are covered as well as the first open.
    put(*sink, at(2027, 1, 1, 1s), "next day");
    if (target == existing) {
      EXPECT_EQ(read(existing), "untouched\n");
      EXPECT_EQ(mode_of(existing), 0644u);
    } else {
      EXPECT_FALSE(fs::exists(missing));
    }
    EXPECT_FALSE(fs::is_symlink(folder() / "pelvantor_rCURRENT.log"));
    EXPECT_NE(read(folder() / "pelvantor_rCURRENT.log").find("next day"), std::string::npos);
    for (const std::string& name : names_in(folder()))
      EXPECT_FALSE(fs::is_symlink(folder() / name)) << name;
  }
}

// The rotated name carries 23:59:58, when the file was opened, and not 23:59:59, the time of the
// record inside it.
TEST_F(LogFileSinkTest, FirstRecordAfterLocalMidnightStartsANewFile) {
  auto start = at(2026, 12, 31, 23h + 59min + 58s);
  auto sink = open(start);
  put(*sink, start + 1s, "old day");
  put(*sink, at(2027, 1, 1, 1s), "new day");
  EXPECT_EQ(names_in(folder()), (std::set<std::string>{"pelvantor_rCURRENT.log",
                                                       "pelvantor_r2026-12-31_23-59-58.log"}));
  EXPECT_EQ(read(folder() / "pelvantor_r2026-12-31_23-59-58.log"),
            "[2026-12-31 23:59:59.000000 +00:00] INFO [f.cpp:7] old day\n");
  EXPECT_EQ(read(sink->current_path()),
            "[2027-01-01 00:00:01.000000 +00:00] INFO [f.cpp:7] new day\n");
}

TEST_F(LogFileSinkTest, FileBeyondSixteenMebibytesRotatesOnTheNextRecordSameDay) {
  auto t = at(2026, 12, 31, 10h);
  auto sink = open(t);
  // A file of exactly the limit has not grown beyond it. A record holds at most
  // kMaxMessageBytes of its message, so the file is filled with many: full ones, then two that
  // share what is left.
  const std::string prefix = "[2026-12-31 10:00:00.000000 +00:00] INFO [f.cpp:7] ";
  // Size of the longest possible line: prefix, full message and the newline.
  const std::size_t full = prefix.size() + kMaxMessageBytes + 1;
  std::size_t left = kRotateBytes;
  // Stops with `left` at least `full` but below twice that, so each half fits in one record and
  // still has room for its prefix.
  for (; left >= 2 * full; left -= full) put(*sink, t, std::string(kMaxMessageBytes, 'x'));
  put(*sink, t, std::string(left / 2 - prefix.size() - 1, 'x'));
  // Subtracting the first half instead of halving again keeps an odd byte: 101 would split into 50
  // and 51.
  put(*sink, t, std::string(left - left / 2 - prefix.size() - 1, 'x'));
  ASSERT_EQ(fs::file_size(sink->current_path()), kRotateBytes);
  // The size equals the limit, so this record still goes into the same file and takes it past the
  // limit; the next one, "b", rotates.
  put(*sink, t + 1s, "a");
  EXPECT_EQ(names_in(folder()).size(), 1u);
  put(*sink, t + 2s, "b");
  EXPECT_EQ(names_in(folder()), (std::set<std::string>{"pelvantor_rCURRENT.log",
                                                       "pelvantor_r2026-12-31_10-00-00.log"}));
  // The 2 is the letter "a" and its newline.
  EXPECT_EQ(fs::file_size(folder() / "pelvantor_r2026-12-31_10-00-00.log"),
            kRotateBytes + prefix.size() + 2);
  EXPECT_EQ(read(sink->current_path()), "[2026-12-31 10:00:02.000000 +00:00] INFO [f.cpp:7] b\n");
}

TEST_F(LogFileSinkTest, TakenRotatedNamesGetARestartCounter) {
  auto t = at(2026, 12, 31, 10h);
  // Every line is longer than 10 bytes, so each record after the first rotates. All files start at
  // the same second: record 0 gets the plain name, records 1 and 2 get counters 0001 and 0002, and
  // record 3 stays current.
  auto sink = open(t, /*max_bytes=*/10);
  for (int i = 0; i < 4; ++i) put(*sink, t, "record " + std::to_string(i));
  EXPECT_EQ(names_in(folder()), (std::set<std::string>{
                                    "pelvantor_rCURRENT.log",
                                    "pelvantor_r2026-12-31_10-00-00.log",
                                    "pelvantor_r2026-12-31_10-00-00.restart-0001.log",
                                    "pelvantor_r2026-12-31_10-00-00.restart-0002.log",
                                }));
  EXPECT_NE(read(folder() / "pelvantor_r2026-12-31_10-00-00.restart-0002.log").find("record 2"),
            std::string::npos);
  EXPECT_NE(read(sink->current_path()).find("record 3"), std::string::npos);
}

TEST_F(LogFileSinkTest, CurrentFileOfAnEarlierProcessIsKeptUnderItsOwnName) {
  fs::create_directories(folder());
  { std::ofstream(folder() / "pelvantor_rCURRENT.log") << "earlier run\n"; }
  auto sink = open(at(2026, 12, 31, 10h));
  put(*sink, at(2026, 12, 31, 10h), "this run");
  // The leftover file is named after its real birth or change time, not the fake clock, so the
  // test checks the form of the name instead of its exact text.
  auto names = names_in(folder());
  ASSERT_EQ(names.size(), 2u);
  names.erase("pelvantor_rCURRENT.log");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(RotatingFileSink::is_rotated_name(*names.begin(), "pelvantor", "log"));
  EXPECT_EQ(read(folder() / *names.begin()), "earlier run\n");
  EXPECT_EQ(read(sink->current_path()).find("earlier"), std::string::npos);
}

TEST_F(LogFileSinkTest, KeepsOnlyTheNewestRotatedFilesAndNothingElseIsTouched) {
  fs::create_directories(folder());
  std::vector<std::string> rotated;
  // 28 days with 4 files each make 112; the two restart names below bring the total to 114.
  for (int day = 1; day <= 28; ++day)
    for (int hour : {1, 2, 3, 4})
      rotated.push_back(fmt::format("pelvantor_r2026-02-{:02}_{:02}-00-00.log", day, hour));
  rotated.push_back("pelvantor_r2026-02-28_04-00-00.restart-0002.log");
  rotated.push_back("pelvantor_r2026-02-28_04-00-00.restart-0010.log");
  ASSERT_EQ(rotated.size(), 114u);
  // Each name breaks the grammar in one place: another base, another extension, a stamp without a
  // time, an empty counter, a counter that is no number, and no rotated form at all.
  const std::vector<std::string> foreign = {"other_r2020-01-01_00-00-00.log",
                                            "pelvantor_r2020-01-01_00-00-00.txt",
                                            "pelvantor_r2020-01-01.log",
                                            "pelvantor_r2020-01-01_00-00-00.restart-.log",
                                            "pelvantor_r2020-01-01_00-00-00.restart-x.log",
                                            "notes.log"};
  for (const auto& n : rotated) std::ofstream(folder() / n) << n;
  for (const auto& n : foreign) std::ofstream(folder() / n) << n;

  auto start = at(2026, 12, 31, 10h);
  // No current file exists yet, so open() skips cleanup and all 114 files are still there when the
  // second record rotates.
  auto sink = open(start, /*max_bytes=*/1);
  put(*sink, start, "one");
  put(*sink, start + 1s, "two");  // rotates: 115 rotated files, the 25 oldest go

  auto names = names_in(folder());
  for (const auto& n : foreign) EXPECT_TRUE(names.count(n)) << n;
  std::vector<std::string> left;
  for (const auto& n : names)
    if (RotatingFileSink::is_rotated_name(n, "pelvantor", "log")) left.push_back(n);
  ASSERT_EQ(left.size(), kKeepRotated);
  EXPECT_TRUE(names.count("pelvantor_r2026-12-31_10-00-00.log"));
  EXPECT_TRUE(names.count("pelvantor_r2026-02-28_04-00-00.restart-0010.log"));
  // The first six days hold 24 files, so the 25th and last to go is 02-07 at 01:00, and the one at
  // 02:00 is the oldest survivor.
  EXPECT_TRUE(names.count("pelvantor_r2026-02-07_02-00-00.log"));
  EXPECT_FALSE(names.count("pelvantor_r2026-02-07_01-00-00.log"));
  EXPECT_TRUE(names.count("pelvantor_rCURRENT.log"));
}

TEST_F(LogFileSinkTest, ConcurrentWritersNeverSplitOrLoseARecord) {
  auto t = at(2026, 12, 31, 10h);
  // The small limit causes many rotations while threads are writing. Some 170 KB in 8 KB files
  // makes roughly twenty, far below the 1000 kept, so cleanup cannot remove a record the test
  // looks for.
  auto sink = open(t, /*max_bytes=*/8192, /*keep=*/1000);
  constexpr int kThreads = 8, kRecords = 300;
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th)
    threads.emplace_back([&, th] {
      for (int i = 0; i < kRecords; ++i)
        put(*sink, t + std::chrono::milliseconds(i), fmt::format("thread {} record {}", th, i));
    });
  for (auto& th : threads) th.join();

  std::regex shape(
      R"(\[2026-12-31 10:00:00\.\d{6} \+00:00\] INFO \[f\.cpp:7\] thread \d record \d+)");
  std::set<std::string> seen;
  for (const auto& e : fs::directory_iterator(folder())) {
    std::istringstream lines(read(e.path()));
    for (std::string line; std::getline(lines, line);) {
      // Two records mixed within a line, or one cut in half, would not match the whole pattern.
      EXPECT_TRUE(std::regex_match(line, shape)) << line;
      seen.insert(line.substr(line.find("thread")));
    }
  }
  // Thread and record number make each text unique, so 8 times 300 gives 2400 entries, and one
  // lost record lowers the count.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
}

TEST_F(LogFileSinkTest, FolderThatCannotBeCreatedFailsToOpen) {
  // The temporary stream closes at the end of this statement, leaving a regular file where the
  // sink needs a parent folder. open() fails at creating the folder, before it needs a clock, so
  // none is set.
  std::ofstream(dir_.path() / "logs") << "a file, not a folder";
  LogFileOptions options;
  options.folder = dir_.path() / "logs" / "server";
  options.base_name = "pelvantor";
  auto sink = RotatingFileSink::open(options);
  ASSERT_FALSE(sink);
  EXPECT_EQ(sink.error().kind(), base::ErrorKind::kIo);
}

}  // namespace
}  // namespace vqz_common::log
