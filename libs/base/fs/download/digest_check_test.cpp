#include "libs/base/fs/download/digest_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "libs/base/fs/download/block_writer.h"

namespace base::fs::download {
namespace {

namespace stdfs = std::filesystem;

void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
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
    root_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { stdfs::remove_all(root_); }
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
  set_mtime(root_ + "/f", 1700000000, 1);
  EXPECT_EQ(*check_digest_at_path(root_ + "/f", false, request(0, 5, 1700000000)),
            DigestCheckResult(NeedConfirm{answer(1700000000, 5, 0, false)}));
  EXPECT_EQ(*check_digest_at_path(root_ + "/missing", false, request(0, 5, 1)),
            DigestCheckResult(NoSuchFile{}));
  stdfs::create_directory(root_ + "/dir");
  EXPECT_EQ(*check_digest_at_path(root_ + "/dir", false, request(0, 5, 1)),
            DigestCheckResult(NoSuchFile{}));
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
  const NeedConfirm leftover{answer(0, 0, 0, false)};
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
  EXPECT_EQ(*download_check_digest(job, false, request(0, 900, 77)), DigestCheckResult(leftover));
  stdfs::remove(root_ + "/f.download");
  stdfs::remove(root_ + "/f.digest");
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
  ASSERT_TRUE(download_job_run(job, b, nullptr));
  ASSERT_TRUE(download_check_digest(job, true, request(1, 3, 4)));
  EXPECT_FALSE(job.stream.has_value());
  EXPECT_TRUE(stdfs::exists(root_ + "/f"));
  EXPECT_FALSE(stdfs::exists(root_ + "/f.download"));
}

}  // namespace
}  // namespace base::fs::download
