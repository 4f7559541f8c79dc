/*
 * Tests the resume record in two steps: first the text alone, written and parsed in memory, then
 * files in a temporary folder. The file tests keep a second area outside the opened folder, which
 * shows whether a link or a ".." step leads out of it.
 */
#include "libs/base/fs/download/resume_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "libs/base/fs/download/beneath.h"

namespace base::fs::download {
namespace {

namespace stdfs = std::filesystem;

// Passes the bytes with their length, so a NUL inside the text reaches the parser code instead of
// ending the input.
std::optional<FileDigest> parse(std::string_view text) {
  return parse_resume_record(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(ResumeRecord, WrittenFormsAreCompactInBothKeyOrders) {
  EXPECT_EQ(resume_record_json(300, 1700000000).dump(), R"({"modified":1700000000,"size":300})");
  EXPECT_EQ(resume_record_text_size_first(300, 1700000000),
            R"({"size":300,"modified":1700000000})");
  // The largest 64-bit value has to survive the round trip exactly, which it would not as a
  // floating point number.
  EXPECT_EQ(parse(resume_record_json(18446744073709551615u, 0).dump()),
            (FileDigest{18446744073709551615u, 0}));
}

TEST(ResumeRecord, ReadsEveryValidFormAndRefusesTheRest) {
  const FileDigest want{300, 1700000000};
  struct Case {
    std::string text;
    bool usable;
  };
  // Usable texts all have to give the same digest, whatever their key order, spacing or extra
  // keys. The refused ones include a repeated key whose last value would be right, a size one
  // above the 64-bit maximum, and invalid UTF-8 in a key that is otherwise ignored.
  const Case cases[] = {
      {R"({"size":300,"modified":1700000000})", true},
      {R"({"modified":1700000000,"size":300})", true},
      {R"({"modified":1700000000,"name":"x","size":300,"extra":[1,2]})", true},
      {"[300,1700000000]", true},
      {" \n{\"size\" : 300 ,\t\"modified\":1700000000}\r\n  ", true},
      {R"({"size":300})", false},
      {R"({"modified":1700000000})", false},
      {R"({"size":300,"modified":1700000000}x)", false},
      {R"({"size":300,"modified":1700000000}{})", false},
      {R"({"size":300,"modified":1,"modified":1700000000})", false},
      {"[300]", false},
      {"[300,1700000000,0]", false},
      {"[]", false},
      {R"({"size":-300,"modified":1700000000})", false},
      {R"({"size":300.5,"modified":1700000000})", false},
      {R"({"size":"300","modified":1700000000})", false},
      {R"({"size":18446744073709551616,"modified":1700000000})", false},
      {"", false},
      {"null", false},
      {"300", false},
      {"{\"size\":300,\"modified\":1700000000,\"n\":\"\xff\xfe\"}", false},
      {std::string(R"({"size":300,"modified":1700000000})") + '\0', false},
  };
  for (const auto& c : cases) {
    const auto got = parse(c.text);
    EXPECT_EQ(got.has_value(), c.usable) << c.text;
    if (c.usable && got) {
      EXPECT_EQ(*got, want) << c.text;
    }
  }
}

TEST(ResumeRecord, DeepNestingIsRefusedWithoutCrashing) {
  // Exactly 4096 brackets, the largest length allowed, so the text passes the size check and the
  // parser itself has to cope with the depth.
  std::string deep(kResumeRecordMaxBytes, '[');
  EXPECT_FALSE(parse(deep));
  std::string nested =
      "{\"size\":1,\"modified\":2,\"x\":" + std::string(4000, '[') + std::string(4000, ']') + "}";
  EXPECT_FALSE(parse(nested));  // longer than a record may be
}

// The opened folder is "in", one level below root_. Files put directly into root_ are therefore
// outside what folder_ should reach, but are still removed with the rest.
class RecordFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (stdfs::temp_directory_path() / "resume-record-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    stdfs::create_directory(root_ + "/in");
    folder_ = UniqueFd(::open((root_ + "/in").c_str(), O_RDONLY | O_DIRECTORY));
  }
  void TearDown() override { stdfs::remove_all(root_); }
  void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  std::string root_;
  UniqueFd folder_;
};

TEST_F(RecordFiles, ReadsAtMostFourKibAndNeverThroughALink) {
  const std::string record = R"({"size":5,"modified":6})";
  put(root_ + "/in/a.digest", record);
  EXPECT_EQ(read_resume_record(folder_.get(), "a.digest"), (FileDigest{5, 6}));

  // Trailing spaces are valid after the value, so length alone decides: the 23-byte record is
  // padded to exactly 4096 bytes and accepted, while the next file has 4119 and is refused.
  put(root_ + "/in/padded.digest",
      record + std::string(kResumeRecordMaxBytes - record.size(), ' '));
  EXPECT_EQ(read_resume_record(folder_.get(), "padded.digest"), (FileDigest{5, 6}));
  put(root_ + "/in/long.digest", record + std::string(kResumeRecordMaxBytes, ' '));
  EXPECT_FALSE(read_resume_record(folder_.get(), "long.digest"));

  // The record outside is valid, so a result from either of the next two reads would prove that
  // the folder was left, by the link or by "..".
  put(root_ + "/outside.digest", record);
  stdfs::create_symlink(root_ + "/outside.digest", root_ + "/in/link.digest");
  EXPECT_FALSE(read_resume_record(folder_.get(), "link.digest"));
  EXPECT_FALSE(read_resume_record(folder_.get(), "../outside.digest"));
  ASSERT_EQ(::mkfifo((root_ + "/in/fifo.digest").c_str(), 0600), 0);
  EXPECT_FALSE(read_resume_record(folder_.get(), "fifo.digest"));  // and does not block
  stdfs::create_directory(root_ + "/in/dir.digest");
  EXPECT_FALSE(read_resume_record(folder_.get(), "dir.digest"));
  EXPECT_FALSE(read_resume_record(folder_.get(), "missing.digest"));
}

TEST_F(RecordFiles, WriteReplacesALinkWithANewPrivateFile) {
  // The canary is the target of the planted link. If the write followed the link, this text would
  // be replaced by the record.
  put(root_ + "/canary", "canary");
  stdfs::create_symlink(root_ + "/canary", root_ + "/in/a.digest");
  ASSERT_TRUE(write_resume_record(folder_.get(), "a.digest", R"({"size":1,"modified":2})"));
  EXPECT_EQ(read_resume_record(folder_.get(), "a.digest"), (FileDigest{1, 2}));
  std::ifstream canary(root_ + "/canary");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(canary), {}), "canary");
  struct stat st {};
  // lstat looks at the name itself, so a link left in place would not pass as the regular file it
  // points to.
  ASSERT_EQ(::lstat((root_ + "/in/a.digest").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Here the link is a directory on the way, not the last name. Both paths below would end up at
  // b.digest in root_, so one existence check covers the two.
  stdfs::create_symlink(root_, root_ + "/in/up");
  EXPECT_FALSE(write_resume_record(folder_.get(), "up/b.digest", "{}"));
  EXPECT_FALSE(write_resume_record(folder_.get(), "../b.digest", "{}"));
  EXPECT_FALSE(stdfs::exists(root_ + "/b.digest"));
}

}  // namespace
}  // namespace base::fs::download
