#include "libs/base/fs/read_jobs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "libs/base/fs/temp_tree_test_support.h"

namespace base::fs {
namespace {

namespace stdfs = std::filesystem;

// A folder of each test's own.
struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("read-jobs-") {}
};
using testing::write_file;

// Records what goes to the peer; "compresses" any input of two bytes or more to its first half.
class RecordingIo : public ReadJobsIo {
 public:
  Result<void> send(vqz::Message message) override {
    if (fail_sends) return make_error("connection reset");
    sent.push_back(std::move(message));
    return {};
  }
  std::vector<std::uint8_t> compress(std::span<const std::uint8_t> data) override {
    ++compress_calls;
    if (data.size() < 2) return {};
    return {data.begin(), data.begin() + static_cast<std::ptrdiff_t>(data.size() / 2)};
  }
  // One line per message: "block <id> <file_num> <size> <z|->", "digest <id> <file_num> <size>",
  // "error <id> <file_num> <text>", "done <id> <file_num>"; clears the record.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (const auto& m : sent) {
      const auto& r = m.file_response();
      if (r.has_block()) {
        out.push_back("block " + std::to_string(r.block().id) + " " +
                      std::to_string(r.block().file_num) + " " +
                      std::to_string(r.block().data.size()) + (r.block().compressed ? " z" : " -"));
      } else if (r.has_digest()) {
        out.push_back("digest " + std::to_string(r.digest().id) + " " +
                      std::to_string(r.digest().file_num) + " " +
                      std::to_string(r.digest().file_size));
      } else if (r.has_error()) {
        out.push_back("error " + std::to_string(r.error().id) + " " +
                      std::to_string(r.error().file_num) + " " + r.error().error);
      } else if (r.has_done()) {
        out.push_back("done " + std::to_string(r.done().id) + " " +
                      std::to_string(r.done().file_num));
      }
    }
    sent.clear();
    return out;
  }
  std::vector<vqz::Message> sent;
  bool fail_sends = false;
  int compress_calls = 0;
};

using Lines = std::vector<std::string>;

TransferJob read_job(std::int32_t id, const std::string& path, bool overwrite_detection,
                     bool show_hidden = false) {
  auto job = transfer_job_new_read(id, TransferJobType::Generic, "", LocalPath{path}, 0,
                                   show_hidden, false, overwrite_detection);
  EXPECT_TRUE(job) << job.error().message();
  return std::move(*job);
}

TEST(HandleReadJobs, ExactMultipleOfTheBlockSizeGivesTwoBlocksThenAnEmptyOneThenDone) {
  TempDir dir;
  write_file(dir / "data.gz", std::string(262144, 'a'));
  std::vector<TransferJob> jobs;
  jobs.push_back(read_job(1, dir / "data.gz", false));
  RecordingIo io;
  const Lines expected[] = {
      {"block 1 0 131072 -"}, {"block 1 0 131072 -"}, {"block 1 0 0 -"}, {"done 1 1"}};
  std::string status;
  for (const auto& step : expected) {
    auto result = handle_read_jobs(jobs, io);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(io.take(), step);
    status = *result;
  }
  EXPECT_TRUE(jobs.empty());
  const auto json = nlohmann::json::parse(status);
  EXPECT_EQ(json["done"], true);
  EXPECT_EQ(json["finishedSize"], 262144);
  EXPECT_EQ(json["transferred"], 262144);
}

// Hands out block storage that holds stale bytes, of sizes below, at and above a block's, as a
// pool of released blocks would; counts the blocks shared from it.
class ReusingIo : public RecordingIo {
 public:
  std::vector<std::uint8_t> take_block_storage() override {
    const std::size_t sizes[] = {0, 5, kBlockSize, 200000};
    std::vector<std::uint8_t> storage(sizes[taken++ % std::size(sizes)], 0xEE);
    storage.reserve(kBlockSize);
    return storage;
  }
  base::proto::Bytes share_block(std::vector<std::uint8_t>&& block) override {
    ++shared;
    return ReadJobsIo::share_block(std::move(block));
  }
  std::size_t taken = 0;
  std::size_t shared = 0;
};

TEST(HandleReadJobs, TreeOfFilesAroundTheBlockSizeArrivesWholeAndInOrder) {
  for (const bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "reused storage" : "fresh storage");
    RecordingIo fresh;
    ReusingIo reusing;
    RecordingIo& io = reuse ? reusing : fresh;
    TempDir dir;
    std::mt19937 random(42);
    const std::size_t sizes[] = {0, 1, 131071, 131072, 131073, 300000};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      std::string content(sizes[i], '\0');
      for (auto& c : content) c = static_cast<char>(random());
      write_file(dir / ("d" + std::to_string(i % 3) + "/sub/f" + std::to_string(i) + ".gz"),
                 content);
    }
    std::vector<TransferJob> jobs;
    jobs.push_back(read_job(5, dir.path(), false));
    const auto files = jobs.front().files;
    ASSERT_EQ(files.size(), std::size(sizes));
    std::vector<std::string> received(files.size());
    std::vector<int> ends(files.size(), 0);
    bool done = false;
    for (int step = 0; step < 100 && !done; ++step) {
      ASSERT_TRUE(handle_read_jobs(jobs, io));
      ASSERT_LE(io.sent.size(), 1u);
      for (const auto& m : io.sent) {
        const auto& r = m.file_response();
        if (r.has_done()) {
          done = true;
          EXPECT_EQ(r.done().file_num, static_cast<std::int32_t>(files.size()));
          continue;
        }
        ASSERT_TRUE(r.has_block());
        const auto& b = r.block();
        ASSERT_LT(static_cast<std::size_t>(b.file_num), files.size());
        ASSERT_LE(b.data.size(), kBlockSize);
        EXPECT_FALSE(b.compressed);
        EXPECT_EQ(ends[static_cast<std::size_t>(b.file_num)], 0) << "data after the end";
        if (b.data.size() == 0) ++ends[static_cast<std::size_t>(b.file_num)];
        received[static_cast<std::size_t>(b.file_num)].append(
            reinterpret_cast<const char*>(b.data.data()), b.data.size());
      }
      io.sent.clear();
    }
    ASSERT_TRUE(done);
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::ifstream in(dir / files[i].name, std::ios::binary);
      EXPECT_EQ(received[i], std::string(std::istreambuf_iterator<char>(in), {})) << files[i].name;
      EXPECT_EQ(ends[i], 1) << files[i].name;
    }
    if (reuse) {
      EXPECT_EQ(reusing.shared, 8u) << "every block with data is shared from the storage";
    }
  }
}

TEST(HandleReadJobs, CompressionFollowsTheTextAfterTheLastDotLetterCaseCounting) {
  const struct {
    std::string name;
    bool compressed;
  } cases[] = {{"photo.JPG", true}, {"photo.jpg", false}, {"archive.tar.gz", false},
               {"noext", true},     {".gz", false},       {"a.tgz", false},
               {"b.zip", false},    {"c.txt", true},      {"d.gz.txt", true}};
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / ("sub/" + c.name), "0123456789");
    std::vector<TransferJob> jobs;
    jobs.push_back(read_job(1, dir.path(), false, true));
    RecordingIo io;
    ASSERT_TRUE(handle_read_jobs(jobs, io));
    EXPECT_EQ(io.take(), Lines{std::string("block 1 0 ") + (c.compressed ? "5 z" : "10 -")})
        << c.name;
  }
  // A one-file job takes the extension from its own path.
  TempDir dir;
  write_file(dir / "picture.png", "0123456789");
  std::vector<TransferJob> jobs;
  jobs.push_back(read_job(2, dir / "picture.png", false));
  RecordingIo io;
  ASSERT_TRUE(handle_read_jobs(jobs, io));
  EXPECT_EQ(io.take(), Lines{"block 2 0 10 -"});
  EXPECT_EQ(io.compress_calls, 0);
}

TEST(HandleReadJobs, DigestsOfTwoJobsGoOutInOneCallAndBlocksWaitForTheAnswer) {
  TempDir dir;
  write_file(dir / "one/a", "aaaa");
  write_file(dir / "two/empty", "");
  std::vector<TransferJob> jobs;
  jobs.push_back(read_job(1, dir / "one", true));
  jobs.push_back(read_job(2, dir / "two", true));
  RecordingIo io;
  EXPECT_TRUE(read_jobs_ready(jobs));
  ASSERT_TRUE(handle_read_jobs(jobs, io));
  EXPECT_EQ(io.take(), (Lines{"digest 1 0 4", "digest 2 0 0"}));
  // Waiting: nothing more, and the digest is not sent again.
  EXPECT_FALSE(read_jobs_ready(jobs));
  ASSERT_TRUE(handle_read_jobs(jobs, io));
  EXPECT_EQ(io.take(), Lines{});

  // The answers arrive (both jobs); the second job reads only once the first has left.
  for (auto& job : jobs) job.file_confirmed = true;
  const Lines expected[] = {{"block 1 0 2 z"}, {"block 1 0 0 -"}, {"done 1 1"},
                            {"block 2 0 0 -"}, {"done 2 1"},      {}};
  for (const auto& step : expected) {
    EXPECT_EQ(read_jobs_ready(jobs), !step.empty());
    ASSERT_TRUE(handle_read_jobs(jobs, io));
    EXPECT_EQ(io.take(), step);
  }
  EXPECT_TRUE(jobs.empty());
}

TEST(HandleReadJobs, FileThatCannotBeOpenedIsReportedAndTheRestIsStillSent) {
  TempDir outside;
  write_file(outside / "secret", "SECRET");
  for (const bool overwrite_detection : {true, false}) {
    TempDir dir;
    write_file(dir / "a", "first");
    write_file(dir / "b", "second");
    auto job = read_job(1, dir.path(), overwrite_detection);
    // After the listing, each file is swapped for a link out of the folder.
    std::vector<std::string> order;
    for (const auto& f : job.files) order.push_back(f.name);
    ASSERT_EQ(order.size(), 2u);
    stdfs::remove(dir / order[0]);
    stdfs::create_symlink(outside / "secret", dir / order[0]);
    std::vector<TransferJob> jobs;
    jobs.push_back(std::move(job));
    RecordingIo io;

    ASSERT_TRUE(handle_read_jobs(jobs, io));
    const auto first = io.take();
    ASSERT_EQ(first.size(), 1u) << overwrite_detection;
    EXPECT_EQ(first[0].rfind("error 1 1 ", 0), 0u) << first[0];
    ASSERT_EQ(jobs.size(), 1u);

    ASSERT_TRUE(handle_read_jobs(jobs, io));
    if (overwrite_detection) {
      EXPECT_EQ(io.take(), Lines{"digest 1 1 " + std::to_string(order[1] == "a" ? 5 : 6)});
      jobs.front().file_confirmed = true;
      ASSERT_TRUE(handle_read_jobs(jobs, io));
    }
    auto block = io.sent.front().file_response().block();
    EXPECT_EQ(block.file_num, 1);
    io.take();
    ASSERT_TRUE(handle_read_jobs(jobs, io));
    EXPECT_EQ(io.take(), Lines{"block 1 1 0 -"});
    ASSERT_TRUE(handle_read_jobs(jobs, io));
    EXPECT_EQ(io.take(), Lines{"done 1 2"});
    EXPECT_TRUE(jobs.empty());
  }
}

TEST(HandleReadJobs, FileDatedBefore1970IsSentDatedZeroAndALinkedTopFileIsSent) {
  TempDir dir;
  write_file(dir / "files/a", "old");
  write_file(dir / "files/b", "new");
  struct timespec times[2] = {{0, UTIME_OMIT}, {-315619200, 0}};  // 1960-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "files/a").c_str(), times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "files/b").c_str(), times, 0), 0);
  std::vector<TransferJob> jobs;
  jobs.push_back(read_job(1, dir / "files", false));
  RecordingIo io;
  Lines sent;
  for (int i = 0; i < 10 && !jobs.empty(); ++i) {
    ASSERT_TRUE(handle_read_jobs(jobs, io));
    for (auto& line : io.take()) sent.push_back(std::move(line));
  }
  EXPECT_EQ(sent, (Lines{"block 1 0 1 z", "block 1 0 0 -", "block 1 1 1 z", "block 1 1 0 -",
                         "done 1 2"}));
  // The digest a peer compares against dates the file at 0, as the listing does.
  TransferJob digest_job = read_job(3, dir / "files/a", true);
  ASSERT_TRUE(handle_read_jobs(jobs, io));
  jobs.push_back(std::move(digest_job));
  ASSERT_TRUE(handle_read_jobs(jobs, io));
  EXPECT_EQ(io.take(), Lines{"digest 3 0 3"});
  ASSERT_TRUE(jobs.front().stream);
  auto digest = transfer_job_file_digest(jobs.front(), io);
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(digest->first, 0u);
  EXPECT_EQ(digest->second, 3u);
  jobs.clear();

  // The job's own path may be a link (it was chosen as such); it is read as the file it names.
  write_file(dir / "target.txt", "linked");
  stdfs::create_symlink(dir / "target.txt", dir / "link.txt");
  jobs.push_back(read_job(2, dir / "link.txt", false));
  ASSERT_TRUE(handle_read_jobs(jobs, io));
  EXPECT_EQ(io.take(), Lines{"block 2 0 3 z"});
}

TEST(HandleReadJobs, PrinterJobSendsItsBufferUncompressedAndEndsWithoutAnEmptyBlock) {
  auto job =
      transfer_job_new_read(9, TransferJobType::Printer, "", Bytes{{}}, 3, false, false, true);
  ASSERT_TRUE(job);
  std::get<Bytes>(job->data_source).data.assign(200000, 'p');
  std::vector<TransferJob> jobs;
  jobs.push_back(std::move(*job));
  RecordingIo io;
  const Lines expected[] = {{"block 9 3 131072 -"}, {"block 9 3 68928 -"}, {"done 9 3"}};
  for (const auto& step : expected) {
    auto status = handle_read_jobs(jobs, io);
    ASSERT_TRUE(status);
    EXPECT_EQ(io.take(), step);
  }
  EXPECT_EQ(io.compress_calls, 0);
  EXPECT_TRUE(jobs.empty());
}

TEST(HandleReadJobs, SkippedOnlyFileEndsWithSkippedAndFailedSendsKeepTheJob) {
  TempDir dir;
  write_file(dir / "f", "content");
  std::vector<TransferJob> jobs;
  jobs.push_back(read_job(4, dir / "f", true));
  RecordingIo io;
  ASSERT_TRUE(handle_read_jobs(jobs, io));
  EXPECT_EQ(io.take(), Lines{"digest 4 0 7"});
  // The receiver skips it, as applying its answer does.
  jobs.front().file_skipped = true;
  jobs.front().file_num = 1;
  jobs.front().stream.reset();
  jobs.front().file_is_waiting = false;

  io.fail_sends = true;
  auto failed = handle_read_jobs(jobs, io);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "connection reset");
  EXPECT_EQ(jobs.size(), 1u);

  io.fail_sends = false;
  auto status = handle_read_jobs(jobs, io);
  ASSERT_TRUE(status);
  EXPECT_EQ(io.take(), Lines{"error 4 1 skipped"});
  const auto json = nlohmann::json::parse(*status);
  EXPECT_EQ(json["done"], false);
  EXPECT_EQ(json["error"], "skipped");
  EXPECT_TRUE(jobs.empty());
}

// The step's io keeps what the step sends in order for the caller and compresses with the
// compressor it was given (here: the first half of the input).
TEST(CollectingReadJobsIo, KeepsTheMessagesInOrderAndCompressesWithTheGivenCompressor) {
  TempDir dir;
  write_file(dir / "a.txt", "0123456789");
  std::vector<TransferJob> jobs;
  jobs.push_back(read_job(1, dir / "a.txt", false));
  std::vector<vqz::Message> out;
  CollectingReadJobsIo io(out, [](std::span<const std::uint8_t> data) {
    return std::vector<std::uint8_t>(data.begin(),
                                     data.begin() + static_cast<std::ptrdiff_t>(data.size() / 2));
  });
  for (int step = 0; step < 8 && !jobs.empty(); ++step) {
    ASSERT_TRUE(handle_read_jobs(jobs, io));
  }
  RecordingIo record;
  record.sent = std::move(out);
  EXPECT_EQ(record.take(), (Lines{"block 1 0 5 z", "block 1 0 0 -", "done 1 1"}));
}

TEST(RemoveJob, TakesOnlyTheFirstMatchKeepingTheOrder) {
  std::vector<TransferJob> jobs(4);
  const int ids[] = {1, 2, 1, 3};
  for (int i = 0; i < 4; ++i) jobs[static_cast<std::size_t>(i)].id = ids[i];
  jobs[0].remote = "first";
  EXPECT_FALSE(remove_job(7, jobs));
  EXPECT_EQ(jobs.size(), 4u);
  auto taken = remove_job(1, jobs);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->remote, "first");
  std::vector<int> left;
  for (const auto& j : jobs) left.push_back(j.id);
  EXPECT_EQ(left, (std::vector<int>{2, 1, 3}));
}

TEST(TransferJobFileDigest, RefusesMissingAndInMemoryStreams) {
  RecordingIo io;
  TransferJob job;
  EXPECT_EQ(transfer_job_file_digest(job, io).error().message(), "file is None");
  job.stream = JobStream::memory({});
  EXPECT_EQ(transfer_job_file_digest(job, io).error().message(), "No digest for buf stream");
  job.data_source = LocalPath{"/nonexistent"};
  job.stream.reset();
  job.files.resize(1);
  EXPECT_EQ(transfer_job_read_block(job, io).error().message(), "data stream is None");
}

}  // namespace
}  // namespace base::fs
