#include "libs/base/fs/download/confirm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace base::fs::download {
namespace {

namespace stdfs = std::filesystem;

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
void record_line(LogLevel, std::string_view, std::string_view text) {
  std::lock_guard lock(g_lines_mutex);
  g_lines.emplace_back(text);
}
bool logged(std::string_view text) {
  std::lock_guard lock(g_lines_mutex);
  for (const auto& line : g_lines) {
    if (line == text) return true;
  }
  return false;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

vqz::FileTransferSendConfirmRequest answer(std::int32_t id, std::int32_t file_num) {
  vqz::FileTransferSendConfirmRequest a;
  a.id = id;
  a.file_num = file_num;
  return a;
}
vqz::FileTransferSendConfirmRequest skip(std::int32_t id, std::int32_t file_num, bool value) {
  auto a = answer(id, file_num);
  a.set_skip(value);
  return a;
}
vqz::FileTransferSendConfirmRequest offset(std::int32_t id, std::int32_t file_num,
                                           std::uint32_t bytes) {
  auto a = answer(id, file_num);
  a.set_offset_blk(bytes);
  return a;
}

class Confirm : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_hook(&record_line);
    {
      std::lock_guard lock(g_lines_mutex);
      g_lines.clear();
    }
    std::string pattern = (stdfs::temp_directory_path() / "confirm-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    stdfs::create_directories(root_ + "/send/sub");
    stdfs::create_directories(root_ + "/recv/sub");
    stdfs::create_directories(root_ + "/canary");
    big_.resize(2 * 1024 * 1024);
    for (std::size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>((i * 131) >> 7);
    std::ofstream(root_ + "/send/sub/big.bin", std::ios::binary) << big_;
    std::ofstream(root_ + "/send/small.txt") << "small";
    std::ofstream(root_ + "/canary/secret") << "canary";
  }
  void TearDown() override {
    set_log_hook(nullptr);
    stdfs::remove_all(root_);
  }

  TransferJob read_job() {
    auto job = transfer_job_new_read(7, TransferJobType::Generic, "/remote",
                                     LocalPath{root_ + "/send"}, 0, false, false, true);
    EXPECT_TRUE(job.has_value());
    return std::move(*job);
  }
  // A receiving job of the controlled side with the given entries.
  TransferJob write_job(std::vector<std::string> names) {
    auto job = transfer_job_new_write(9, TransferJobType::Generic, "/remote",
                                      LocalPath{root_ + "/recv"}, 0, false, false, true);
    for (auto& n : names) {
      vqz::FileEntry e;
      e.name = n;
      job.files.push_back(e);
    }
    return job;
  }
  std::size_t index_of(const TransferJob& job, std::string_view name) {
    for (std::size_t i = 0; i < job.files.size(); ++i) {
      if (job.files[i].name == name) return i;
    }
    ADD_FAILURE() << name;
    return 0;
  }
  void expect_canary_intact() {
    EXPECT_EQ(read_file(root_ + "/canary/secret"), "canary");
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& e : stdfs::recursive_directory_iterator(root_ + "/canary")) {
      ++count;
    }
    EXPECT_EQ(count, 1u);
  }

  std::string root_;
  std::string big_;
};

TEST_F(Confirm, SenderResumesAtAMebibyte) {
  auto job = read_job();
  job.file_num = static_cast<std::int32_t>(index_of(job, "sub/big.bin"));
  ASSERT_TRUE(transfer_job_confirm(job, offset(7, job.file_num, 1048576)));
  EXPECT_TRUE(job.file_confirmed);
  EXPECT_FALSE(job.file_skipped);
  EXPECT_EQ(job.finished_size, 1048576u);
  EXPECT_EQ(job.transferred, 1048576u);
  ASSERT_TRUE(job.stream.has_value());
  std::vector<std::uint8_t> block(131072);
  auto got = job.stream->read(block);
  ASSERT_TRUE(got);
  ASSERT_EQ(*got, block.size());
  EXPECT_EQ(0, std::memcmp(block.data(), big_.data() + 1048576, block.size()));
  EXPECT_TRUE(logged("id: 7, file_confirmed: true"));
}

TEST_F(Confirm, AnswersSetTheFileFlags) {
  struct Case {
    const char* what;
    vqz::FileTransferSendConfirmRequest answer;
    bool confirmed, skipped, waiting;
    std::int32_t file_num;
    bool stream_kept;
  };
  // The job starts on file 1, waiting, neither confirmed nor skipped, with an open stream.
  const Case cases[] = {
      {"skip", skip(7, 1, true), false, true, false, 2, false},
      {"send in full", skip(7, 1, false), true, false, true, 1, true},
      {"offset 0", offset(7, 1, 0), true, false, true, 1, true},
      {"neither member", answer(7, 1), false, false, true, 1, true},
      {"late answer", skip(7, 0, true), false, false, true, 1, true},
      {"answer ahead", offset(7, 2, 5), false, false, true, 1, true},
  };
  for (const auto& c : cases) {
    auto job = read_job();
    job.file_num = 1;
    job.file_is_waiting = true;
    job.stream = JobStream::memory(Bytes{{1, 2, 3}, 0});
    EXPECT_TRUE(transfer_job_confirm(job, c.answer)) << c.what;
    EXPECT_EQ(job.file_confirmed, c.confirmed) << c.what;
    EXPECT_EQ(job.file_skipped, c.skipped) << c.what;
    EXPECT_EQ(job.file_is_waiting, c.waiting) << c.what;
    EXPECT_EQ(job.file_num, c.file_num) << c.what;
    EXPECT_EQ(job.stream.has_value(), c.stream_kept) << c.what;
    EXPECT_EQ(job.finished_size, 0u) << c.what;
  }
  EXPECT_TRUE(logged("file num truncated, ignoring"));
  EXPECT_TRUE(logged("skip file 1 in job 7"));
}

TEST_F(Confirm, SkippingTheOnlyFileEndsTheJobSkipped) {
  auto job = transfer_job_new_read(3, TransferJobType::Generic, "/r",
                                   LocalPath{root_ + "/send/small.txt"}, 0, false, false, true);
  ASSERT_TRUE(job);
  ASSERT_TRUE(transfer_job_confirm(*job, skip(3, 0, true)));
  EXPECT_EQ(transfer_job_skipped_text(*job), "skipped");
}

TEST_F(Confirm, ReceiverResumesItsStagingFile) {
  auto job = write_job({"sub/part.bin"});
  std::ofstream(root_ + "/recv/sub/part.bin.download", std::ios::binary) << std::string(100, 'a');
  std::ofstream(root_ + "/recv/sub/part.bin.digest") << R"({"size":200,"modified":5})";
  ASSERT_TRUE(transfer_job_confirm(job, offset(9, 0, 100)));
  ASSERT_TRUE(job.stream.has_value());
  EXPECT_EQ(job.transferred, 100u);
  const std::string rest(100, 'b');
  ASSERT_TRUE(stream_write_all(
      *job.stream, std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size())));
  EXPECT_EQ(read_file(root_ + "/recv/sub/part.bin.download"),
            std::string(100, 'a') + std::string(100, 'b'));
}

// A file takes its answer once: a repeated resume (or a resume after "send in full") for the file
// already confirmed leaves its stream where the blocks have brought it. Seeking back would send,
// or write, the bytes after the offset a second time, and count them again.
TEST_F(Confirm, AFileAlreadyConfirmedIsNotResumedAgain) {
  for (const auto first : {offset(7, 0, 1048576), skip(7, 0, false)}) {
    auto job = read_job();
    job.file_num = static_cast<std::int32_t>(index_of(job, "sub/big.bin"));
    auto at = first;
    at.file_num = job.file_num;
    ASSERT_TRUE(transfer_job_confirm(job, at));
    if (!job.stream) job.stream = JobStream::file(::open((root_ + "/send/sub/big.bin").c_str(), 0));
    const std::size_t start = at.has_offset_blk() ? 1048576 : 0;
    std::vector<std::uint8_t> block(131072);
    ASSERT_EQ(job.stream->read(block).value_or(0), block.size());
    const auto finished = job.finished_size;
    ASSERT_TRUE(transfer_job_confirm(job, offset(7, job.file_num, 1048576)));
    EXPECT_EQ(job.finished_size, finished);
    EXPECT_EQ(job.transferred, finished);
    ASSERT_EQ(job.stream->read(block).value_or(0), block.size());
    EXPECT_EQ(0, std::memcmp(block.data(), big_.data() + start + block.size(), block.size()));
  }

  auto job = write_job({"sub/part.bin"});
  std::ofstream(root_ + "/recv/sub/part.bin.download", std::ios::binary) << std::string(100, 'a');
  std::ofstream(root_ + "/recv/sub/part.bin.digest") << R"({"size":300,"modified":5})";
  ASSERT_TRUE(transfer_job_confirm(job, offset(9, 0, 100)));
  const auto write = [&](char c) {
    const std::string part(100, c);
    ASSERT_TRUE(stream_write_all(
        *job.stream, std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size())));
  };
  write('b');
  ASSERT_TRUE(transfer_job_confirm(job, offset(9, 0, 100)));
  EXPECT_EQ(job.transferred, 100u);
  write('c');
  EXPECT_EQ(read_file(root_ + "/recv/sub/part.bin.download"),
            std::string(100, 'a') + std::string(100, 'b') + std::string(100, 'c'));
}

// A resume that cannot be carried out must not let the file flow from byte 0 into a receiver
// that writes at the offset: the file is dropped with an error for the caller to report.
TEST_F(Confirm, ResumeThatCannotBeCarriedOutFailsTheFile) {
  stdfs::create_symlink(root_ + "/canary/secret", root_ + "/recv/linked");
  stdfs::create_symlink(root_ + "/canary", root_ + "/recv/up");
  std::ofstream(root_ + "/recv/staged.download") << "x";
  stdfs::create_symlink(root_ + "/canary/secret", root_ + "/recv/staged.digest");
  std::ofstream(root_ + "/recv/planted.digest") << R"({"size":1,"modified":1})";
  stdfs::create_symlink(root_ + "/canary/secret", root_ + "/recv/planted.download");
  ASSERT_EQ(::mkfifo((root_ + "/recv/fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
  };
  const Case cases[] = {{"missing"},     {"linked"},  {"up/secret"}, {"../canary/secret"},
                        {"/etc/passwd"}, {"planted"}, {"fifo"},      {std::string("a\0b", 3)}};
  for (const auto& c : cases) {
    auto job = write_job({c.name, "next"});
    job.file_is_waiting = true;
    auto result = transfer_job_confirm(job, offset(9, 0, 1));
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().message().find("Failed to resume file 0 at offset 1"),
              std::string::npos)
        << result.error().message();
    EXPECT_FALSE(job.stream.has_value()) << c.name;
    EXPECT_FALSE(job.file_confirmed) << c.name;
    EXPECT_TRUE(job.file_skipped) << c.name;
    EXPECT_EQ(job.file_num, 1) << c.name;
    EXPECT_EQ(job.transferred, 0u) << c.name;
  }
  EXPECT_TRUE(logged("File " + root_ + "/recv/missing not found, cannot seek to offset 1"));
  expect_canary_intact();

  // A resume record that is a link does not count: no target either, so the file fails.
  auto job = write_job({"staged"});
  EXPECT_FALSE(transfer_job_confirm(job, offset(9, 0, 1)));
  EXPECT_EQ(read_file(root_ + "/recv/staged.download"), "x");
  expect_canary_intact();
}

// Every descriptor in use: the resume fails as an error of its file. Runs in a child process, so
// the limit stays there.
void resume_without_descriptors(TransferJob& job, std::uint32_t at) {
  const int free_fd = ::dup(0);
  rlimit limit{};
  limit.rlim_cur = static_cast<rlim_t>(free_fd);
  limit.rlim_max = static_cast<rlim_t>(free_fd);
  ::close(free_fd);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  auto result = transfer_job_confirm(job, offset(7, job.file_num, at));
  std::_Exit(!result && !job.stream && job.file_skipped && job.transferred == 0 ? 0 : 1);
}

TEST_F(Confirm, ResumeWithoutFreeDescriptorsFailsTheFile) {
  auto job = read_job();
  job.file_num = static_cast<std::int32_t>(index_of(job, "sub/big.bin"));
  EXPECT_EXIT(resume_without_descriptors(job, 1048576), ::testing::ExitedWithCode(0), "");
}

TEST_F(Confirm, DownloadRecordsItsConfirmationAndLeavesResumeToTheWriter) {
  struct Case {
    const char* what;
    vqz::FileTransferSendConfirmRequest answer;
    DownloadConfirmation want;
    bool confirmed;
  };
  const Case cases[] = {
      {"skip", skip(4, 0, true), Unconfirmed{}, false},
      {"full", skip(4, 0, false), Confirmed{0, 0}, true},
      {"offset 0", offset(4, 0, 0), Confirmed{0, 0}, true},
      {"resume", offset(4, 0, 1048576), Confirmed{0, 1048576}, false},
      {"neither", answer(4, 0), Unconfirmed{}, false},
      {"outside", skip(4, 2, false), Unconfirmed{}, false},
      {"negative", offset(4, -1, 0), Unconfirmed{}, false},
      {"other job", skip(5, 0, false), Confirmed{1, 9}, true},
  };
  for (const auto& c : cases) {
    auto job = transfer_job_new_write(4, TransferJobType::Generic, "/r", LocalPath{root_ + "/recv"},
                                      0, false, true, true);
    job.files.resize(2);
    job.download_confirmation = Confirmed{1, 9};
    EXPECT_TRUE(transfer_job_confirm(job, c.answer)) << c.what;
    EXPECT_EQ(job.download_confirmation, c.want) << c.what;
    EXPECT_EQ(job.file_confirmed, c.confirmed) << c.what;
    EXPECT_FALSE(job.stream.has_value()) << c.what;
    EXPECT_EQ(job.transferred, 0u) << c.what;
  }
}

TEST(StreamWriteAll, MemoryFillsTheGapBeforeItsCursor) {
  auto stream = JobStream::memory(Bytes{{1, 2}, 5});
  const std::uint8_t data[] = {9, 9};
  ASSERT_TRUE(stream_write_all(stream, data));
  EXPECT_EQ(stream.memory_bytes().data, (std::vector<std::uint8_t>{1, 2, 0, 0, 0, 9, 9}));
}

TEST(StreamWriteAll, FullDeviceIsAnError) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  auto stream = JobStream::file(fd);
  const std::uint8_t data[] = {1};
  EXPECT_FALSE(stream_write_all(stream, data));
}

TEST(EntryNames, BackslashesBecomeSlashes) {
  std::vector<vqz::FileEntry> entries(2);
  entries[0].name = "a\\b\\c.txt";
  entries[1].name = "plain";
  entry_names_to_slashes(entries);
  EXPECT_EQ(entries[0].name, "a/b/c.txt");
  EXPECT_EQ(entries[1].name, "plain");
  EXPECT_TRUE(path_exists("/"));
  EXPECT_FALSE(path_exists("/nonexistent-path-for-test"));
}

}  // namespace
}  // namespace base::fs::download
