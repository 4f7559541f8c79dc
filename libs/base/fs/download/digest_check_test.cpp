/*
 * Builds real files in a temporary folder, sends digests for them to the check functions and
 * compares the answers as whole values. One helper makes the sender's question, another the digest
 * expected back. The simpler tests stop at the answer; the others also feed blocks to the job, so
 * that the state a digest leaves behind (current file number, open stream, kept size) shows in
 * what follows. Job, requests and blocks share the id 1, and a file number is an index into the
 * job's file list.
 */
#include "libs/base/fs/download/digest_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "libs/base/fs/download/block_writer.h"
#include "libs/base/fs/download/confirm.h"
#include "libs/base/fs/download/resume_record.h"

namespace base::fs::download {
namespace {

namespace stdfs = std::filesystem;

void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
// Sets access and modification time alike, on a link itself rather than its target. The
// nanoseconds let a test place a file just off a whole second. A failed ASSERT here leaves this
// helper, not the calling test.
void set_mtime(const std::string& path, time_t seconds, long nanos) {
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}
vqz::FileTransferDigest request(std::int32_t file_num, std::uint64_t size, std::uint64_t modified) {
  vqz::FileTransferDigest q;
  q.id = 1;
  q.file_num = file_num;
  q.file_size = size;
  q.last_modified = modified;
  return q;
}
// The expected reply for file number 0. Mind the order: the time comes before the size, the
// reverse of request(). So answer(77, 900, 500, true) means a 900-byte file of time 77 with 500
// bytes already staged.
vqz::FileTransferDigest answer(std::uint64_t modified, std::uint64_t size,
                               std::uint64_t transferred, bool identical) {
  vqz::FileTransferDigest d = request(0, size, modified);
  d.transferred_size = transferred;
  d.is_identical = identical;
  return d;
}

class DigestCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (stdfs::temp_directory_path() / "digest-check-XXXXXX").string();
    // mkdtemp writes the generated name over the X characters in place, hence the writable string
    // instead of a literal.
    root_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { stdfs::remove_all(root_); }
  // A job with two entries, so 0 and 1 are the valid file numbers. The list is filled by hand
  // because no peer sends one here.
  TransferJob download() {
    auto job = transfer_job_new_write(1, TransferJobType::Generic, "/r", LocalPath{root_}, 0, false,
                                      true, true);
    job.files.resize(2);
    job.files[0].name = "f";
    job.files[1].name = "g";
    job.is_resume = true;
    return job;
  }
  std::string root_;
};

TEST_F(DigestCheck, LocalFileIsIdenticalOnlyToTheWholeSecond) {
  put(root_ + "/f", "12345");
  set_mtime(root_ + "/f", 1700000000, 0);
  auto same = check_digest_at_path(root_ + "/f", false, request(0, 5, 1700000000));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, DigestCheckResult(NeedConfirm{answer(1700000000, 5, 0, true)}));
  // One nanosecond later the reported time is still 1700000000, the same as requested, yet the
  // file no longer counts as identical: the fraction is dropped from the digest but not from the
  // comparison.
  set_mtime(root_ + "/f", 1700000000, 1);
  EXPECT_EQ(*check_digest_at_path(root_ + "/f", false, request(0, 5, 1700000000)),
            DigestCheckResult(NeedConfirm{answer(1700000000, 5, 0, false)}));
  EXPECT_EQ(*check_digest_at_path(root_ + "/missing", false, request(0, 5, 1)),
            DigestCheckResult(NoSuchFile{}));
  // A directory at the path is answered like a missing file, not as a conflict.
  stdfs::create_directory(root_ + "/dir");
  EXPECT_EQ(*check_digest_at_path(root_ + "/dir", false, request(0, 5, 1)),
            DigestCheckResult(NoSuchFile{}));
  // A time before 1970 has no value in the unsigned time field, so the call yields an error
  // instead of an answer.
  set_mtime(root_ + "/f", -315619200, 0);  // 1960
  EXPECT_FALSE(check_digest_at_path(root_ + "/f", false, request(0, 5, 1)));
}

TEST_F(DigestCheck, DownloadOffersAResumeOnlyForAMatchingRecord) {
  struct Case {
    const char* what;
    std::string record;
    std::string staging;
    DigestCheckResult want;
  };
  // The conflict answer for staging data that can't be resumed: size, time and offset are all
  // zero, so nothing of the stale record reaches the peer.
  const NeedConfirm leftover{answer(0, 0, 0, false)};
  // All cases face a request for size 900 and time 77. The offered offset is the length of the
  // staging file, 500, not a number from the record. In the last case the record matches but there
  // is no staged byte to continue from, so it is a conflict too.
  const Case cases[] = {
      {"size first", R"({"size":900,"modified":77})", std::string(500, 's'),
       NeedConfirm{answer(77, 900, 500, true)}},
      {"modified first", R"({"modified":77,"size":900})", std::string(500, 's'),
       NeedConfirm{answer(77, 900, 500, true)}},
      {"other size", R"({"size":901,"modified":77})", std::string(500, 's'), leftover},
      {"unparsable", R"({"size":900,"modified":77}x)", std::string(500, 's'), leftover},
      {"empty staging", R"({"size":900,"modified":77})", "", leftover},
  };
  for (const auto& c : cases) {
    // Starts from an empty folder, so that no staging file or record of the case before can
    // influence the answer.
    stdfs::remove_all(root_);
    stdfs::create_directories(root_);
    put(root_ + "/f.digest", c.record);
    put(root_ + "/f.download", c.staging);
    auto job = download();
    auto got = download_check_digest(job, true, request(0, 900, 77));
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
  // Resume not allowed by the peer's version: the leftover is a conflict.
  auto job = download();
  // The files on disk are those of the last case above: a matching record and an empty staging
  // file.
  EXPECT_EQ(*download_check_digest(job, false, request(0, 900, 77)), DigestCheckResult(leftover));
  stdfs::remove(root_ + "/f.download");
  stdfs::remove(root_ + "/f.digest");
  // With staging file and record both gone, the same job and request now find nothing in the way.
  EXPECT_EQ(*download_check_digest(job, true, request(0, 900, 77)),
            DigestCheckResult(NoSuchFile{}));
  EXPECT_EQ(download_check_digest(job, true, request(-1, 900, 77)).error().message(),
            "Wrong file number");
}

TEST_F(DigestCheck, DigestOfTheNextFileFinishesTheOpenOne) {
  auto job = download();
  vqz::FileTransferBlock b;
  b.id = 1;
  b.file_num = 0;
  b.data = base::proto::Bytes(std::vector<std::uint8_t>{'h', 'i'});
  // This block leaves file 0 open, and no later call in the test ends it explicitly. The digest
  // for file 1 alone has to close the stream and move the staged bytes to the final name.
  ASSERT_TRUE(download_job_run(job, b, nullptr));
  ASSERT_TRUE(download_check_digest(job, true, request(1, 3, 4)));
  EXPECT_FALSE(job.stream.has_value());
  EXPECT_TRUE(stdfs::exists(root_ + "/f"));
  EXPECT_FALSE(stdfs::exists(root_ + "/f.download"));
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// An empty string gives a block without data, which the upload test sends after the content of a
// file.
vqz::FileTransferBlock block_of(std::int32_t file_num, const std::string& data) {
  vqz::FileTransferBlock b;
  b.id = 1;
  b.file_num = file_num;
  b.data = base::proto::Bytes(std::vector<std::uint8_t>(data.begin(), data.end()));
  return b;
}

// An upload received by the ordinary branch, taken up again by a new job: the files before the
// interrupted one were written by this job, or passed over by the sender (kept as they were, of
// which the receiver hears nothing), and the interrupted one resumes at its staging size. The
// answer for it must apply to it: written from byte 0 its rest would replace the staged part.
TEST_F(DigestCheck, AnUploadResumesItsStagingFileWhateverCameBefore) {
  const std::string first = "first file";
  std::string second(300'000, '\0');
  // The bytes depend on their position, so misplaced data shows up in the comparison. The i / 251
  // term keeps the pattern from repeating every 256 bytes: byte 0 is 0, byte 256 is 1792 + 1,
  // which is 1 after the cast.
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<char>(i * 7 + i / 251);
  const std::size_t staged = 131'072;
  struct Case {
    const char* what;
    bool first_written;
  };
  for (const Case c : {Case{"first written", true}, Case{"first passed over", false}}) {
    stdfs::remove_all(root_);
    stdfs::create_directories(root_ + "/sub");
    put(root_ + "/sub/g.download", second.substr(0, staged));
    // The record carries the full size, 300,000, and not the 131,072 staged bytes: it identifies
    // the sender's file, while the staging file's own length tells the progress.
    put(root_ + "/sub/g.digest", resume_record_json(second.size(), 1'650'000'000).dump());
    auto job = transfer_job_new_write(1, TransferJobType::Generic, "", LocalPath{root_}, 0, false,
                                      false, true);
    job.files.resize(2);
    job.files[0].name = "f";
    job.files[0].modified_time = 1'000'000'000;
    job.files[1].name = "sub/g";
    job.files[1].modified_time = 1'650'000'000;

    // Sent in both cases, so file 0 is the current one before the digest for file 1 arrives,
    // whether or not blocks follow.
    auto got = write_job_check_digest(job, true, request(0, first.size(), 1'000'000'000));
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, DigestCheckResult(NoSuchFile{})) << c.what;
    if (c.first_written) {
      ASSERT_TRUE(download_job_run(job, block_of(0, first), nullptr)) << c.what;
      ASSERT_TRUE(download_job_run(job, block_of(0, ""), nullptr)) << c.what;
    }

    got = write_job_check_digest(job, true, request(1, second.size(), 1'650'000'000));
    ASSERT_TRUE(got) << c.what;
    const auto* offer = std::get_if<NeedConfirm>(&*got);
    ASSERT_NE(offer, nullptr) << c.what;
    EXPECT_EQ(offer->digest.transferred_size, staged) << c.what;
    EXPECT_TRUE(offer->digest.is_identical) << c.what;
    // The current file has to change with the digest already. The confirmation below sets its
    // offset on the current file, and with file 0 still selected the resume would miss the staged
    // part of file 1.
    EXPECT_EQ(job.file_num, 1) << c.what;
    EXPECT_FALSE(job.stream.has_value()) << c.what;
    // A file that was passed over must not appear as an empty file either.
    EXPECT_EQ(stdfs::exists(root_ + "/f"), c.first_written) << c.what;
    if (c.first_written) {
      EXPECT_EQ(read_all(root_ + "/f"), first) << c.what;
    }

    vqz::FileTransferSendConfirmRequest resume;
    resume.id = 1;
    resume.file_num = 1;
    // The offset is a byte count, here the staging size 131,072, and the block sent next starts at
    // exactly that byte.
    resume.set_offset_blk(staged);
    ASSERT_TRUE(transfer_job_confirm(job, resume)) << c.what;
    ASSERT_TRUE(job.stream.has_value()) << c.what;
    // The total covers the whole job: 131,072 resumed bytes, plus the 10 bytes of "first file" if
    // it was written, so 131,082 or 131,072.
    EXPECT_EQ(job.transferred, staged + (c.first_written ? first.size() : 0)) << c.what;
    ASSERT_TRUE(download_job_run(job, block_of(1, second.substr(staged)), nullptr)) << c.what;
    ASSERT_TRUE(download_job_run(job, block_of(1, ""), nullptr)) << c.what;
    ASSERT_TRUE(finish_current_file(job)) << c.what;
    EXPECT_EQ(read_all(root_ + "/sub/g"), second) << c.what;
    EXPECT_FALSE(stdfs::exists(root_ + "/sub/g.download")) << c.what;
    EXPECT_FALSE(stdfs::exists(root_ + "/sub/g.digest")) << c.what;
    struct stat st {};
    ASSERT_EQ(::stat((root_ + "/sub/g").c_str(), &st), 0);
    // The finished file has the sender's time, which is what a later digest check compares with.
    EXPECT_EQ(st.st_mtim.tv_sec, 1'650'000'000) << c.what;
  }
}

// Without the resume flag, or with a record of another file, the staging file is no offer; a
// digest outside the list, or of a name the checks refuse, leaves the job as it was.
TEST_F(DigestCheck, AnUploadDigestOffersNoResumeForAStaleRecordAndRefusesBadFiles) {
  put(root_ + "/g.download", "12345");
  put(root_ + "/g.digest", resume_record_json(900, 77).dump());
  auto job = transfer_job_new_write(1, TransferJobType::Generic, "", LocalPath{root_}, 0, false,
                                    false, true);
  job.files.resize(2);
  job.files[0].name = "f";
  job.files[1].name = "g";
  // The record matches here, but resuming is not allowed. Unlike in the download check, the
  // leftover staging file is then no conflict.
  EXPECT_EQ(*write_job_check_digest(job, false, request(1, 900, 77)),
            DigestCheckResult(NoSuchFile{}));
  EXPECT_EQ(*write_job_check_digest(job, true, request(1, 901, 77)),
            DigestCheckResult(NoSuchFile{}));
  // The size comes from the latest request, not from the record on disk, and is kept although no
  // resume was offered.
  EXPECT_EQ(job.digest_size, 901u);
  // The values just outside the valid range 0 to 1.
  for (const std::int32_t bad : {-1, 2}) {
    EXPECT_EQ(write_job_check_digest(job, true, request(bad, 1, 1)).error().message(),
              "Wrong file number");
  }
  job.files[0].name = "../f";
  EXPECT_EQ(write_job_check_digest(job, true, request(0, 5, 6)).error().message(),
            "Invalid file name");
  // Still the state of the last accepted digest. Had the refused one been applied before its name
  // was checked, these would be 0 and 5.
  EXPECT_EQ(job.file_num, 1);
  EXPECT_EQ(job.digest_size, 901u);
}

}  // namespace
}  // namespace base::fs::download
