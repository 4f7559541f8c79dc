#include "libs/base/fs/download/block_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "libs/base/fs/download/beneath.h"

namespace base::fs::download {
namespace {

namespace stdfs = std::filesystem;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

vqz::FileTransferBlock block(std::int32_t id, std::int32_t file_num, std::string data,
                             bool compressed = false) {
  vqz::FileTransferBlock b;
  b.id = id;
  b.file_num = file_num;
  b.data = base::proto::Bytes(std::vector<std::uint8_t>(data.begin(), data.end()));
  b.compressed = compressed;
  return b;
}

// "Compression" for the tests: each byte doubled; anything of odd length does not decompress.
Result<std::vector<std::uint8_t>> undouble(std::span<const std::uint8_t> data) {
  if (data.size() % 2 != 0) return make_error("bad data");
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < data.size(); i += 2) out.push_back(data[i]);
  return out;
}

class BlockWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (stdfs::temp_directory_path() / "block-writer-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    stdfs::create_directories(root_ + "/dl");
    stdfs::create_directories(root_ + "/canary/sub");
    put(root_ + "/canary/x", "canary x");
    put(root_ + "/canary/sub/y", "canary y");
  }
  void TearDown() override { stdfs::remove_all(root_); }

  TransferJob download(std::vector<std::string> names, std::string dest = "") {
    auto job = transfer_job_new_write(1, TransferJobType::Generic, "/remote",
                                      LocalPath{dest.empty() ? root_ + "/dl" : dest}, 0, false,
                                      true, true);
    for (auto& n : names) {
      vqz::FileEntry e;
      e.name = n;
      e.modified_time = 1000000000;
      job.files.push_back(e);
    }
    job.digest_size = 5;
    job.digest_modified = 1700000000;
    return job;
  }
  TransferJob upload(std::vector<std::string> names) {
    auto job = download(std::move(names));
    job.download_confirmation = NotDownload{};
    return job;
  }
  std::map<std::string, std::string> canary() {
    std::map<std::string, std::string> tree;
    for (const auto& e : stdfs::recursive_directory_iterator(root_ + "/canary")) {
      tree[e.path().string()] = e.is_regular_file() ? read_file(e.path()) : "<dir>";
    }
    return tree;
  }
  std::string dl(const std::string& name) { return root_ + "/dl/" + name; }

  std::string root_;
};

TEST_F(BlockWriter, FreshDownloadStagesRecordsAndFinishes) {
  auto job = download({"a/b.txt", "c.txt"});
  ASSERT_TRUE(download_job_run(job, block(1, 0, "hel"), undouble));
  ASSERT_TRUE(download_job_run(job, block(1, 0, "lloo", true), undouble));
  EXPECT_EQ(read_file(dl("a/b.txt.download")), "hello");
  EXPECT_EQ(read_file(dl("a/b.txt.digest")), R"({"size":5,"modified":1700000000})");
  EXPECT_EQ(mode_of(dl("a/b.txt.download")), 0600u);
  EXPECT_EQ(mode_of(dl("a/b.txt.digest")), 0600u);
  EXPECT_EQ(job.finished_size, 5u);
  EXPECT_EQ(job.transferred, 7u);

  // The empty block of the next file finishes this one.
  ASSERT_TRUE(download_job_run(job, block(1, 1, ""), undouble));
  EXPECT_EQ(read_file(dl("a/b.txt")), "hello");
  EXPECT_EQ(mode_of(dl("a/b.txt")), 0666u & ~current_umask());
  EXPECT_FALSE(stdfs::exists(dl("a/b.txt.download")));
  EXPECT_FALSE(stdfs::exists(dl("a/b.txt.digest")));
  EXPECT_EQ(stdfs::last_write_time(dl("a/b.txt")).time_since_epoch().count() != 0, true);
  ASSERT_TRUE(finish_current_file(job));
  EXPECT_EQ(read_file(dl("c.txt")), "");
}

TEST_F(BlockWriter, AnUploadFileTheDiskDidNotTakeIsAFailure) {
  // A stream whose sync fails (a pipe's, here): the file is finished as far as it goes, and the
  // failure is the file's and the job's.
  auto job = upload({"a.txt"});
  put(dl("a.txt.download"), "data");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  job.stream = JobStream::file(fds[1]);
  job.file_num = 0;
  auto finished = finish_current_file(job);
  ::close(fds[0]);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), system_error_text(EINVAL).message());
  EXPECT_EQ(read_file(dl("a.txt")), "data");
  auto ended = finish_write_job(job);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), finished.error().message());
}

TEST_F(BlockWriter, OneFileDownloadWritesTheDestinationItself) {
  auto job = download({""}, root_ + "/dl/new/single.bin");
  ASSERT_TRUE(download_job_run(job, block(1, 0, "data"), undouble));
  EXPECT_EQ(read_file(dl("new/single.bin.download")), "data");
  EXPECT_TRUE(stdfs::exists(dl("new/single.bin.digest")));
  ASSERT_TRUE(finish_current_file(job));
  EXPECT_EQ(read_file(dl("new/single.bin")), "data");
}

TEST_F(BlockWriter, ExistingFilesNeedAConfirmationOfThisFile) {
  struct Case {
    const char* what;
    std::vector<std::string> present;
    DownloadConfirmation confirmation;
    bool refused;
  };
  const Case cases[] = {
      {"target", {"f"}, Unconfirmed{}, true},
      {"staging", {"f.download"}, Unconfirmed{}, true},
      {"record", {"f.digest"}, Unconfirmed{}, true},
      {"target, other file confirmed", {"f"}, Confirmed{1, 0}, true},
      {"all, overwrite confirmed", {"f", "f.download", "f.digest"}, Confirmed{0, 0}, false},
      {"nothing", {}, Unconfirmed{}, false},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(root_ + "/dl");
    stdfs::create_directories(root_ + "/dl");
    for (const auto& p : c.present) put(dl(p), "old " + p);
    auto job = download({"f", "g"});
    job.download_confirmation = c.confirmation;
    auto result = download_job_run(job, block(1, 0, "new"), undouble);
    EXPECT_EQ(!result, c.refused) << c.what;
    if (c.refused) {
      EXPECT_EQ(result.error().message(), "download overwrite requires confirmation") << c.what;
      EXPECT_FALSE(job.stream.has_value()) << c.what;
      for (const auto& p : c.present) EXPECT_EQ(read_file(dl(p)), "old " + p) << c.what;
    } else {
      EXPECT_EQ(read_file(dl("f.download")), "new") << c.what;
      EXPECT_EQ(read_file(dl("f.digest")), R"({"size":5,"modified":1700000000})") << c.what;
      ASSERT_TRUE(finish_current_file(job)) << c.what;
      EXPECT_EQ(read_file(dl("f")), "new") << c.what;
    }
  }
}

TEST_F(BlockWriter, ResumeChecksStagingRecordAndOffset) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string error;  // empty: resumes
  };
  const std::string s = dl("f.download"), r = dl("f.digest");
  const Case cases[] = {
      {"exact", [&] { put(s, "12345"), put(r, "{}"); }, ""},
      {"one more", [&] { put(s, "123456"), put(r, "{}"); },
       "download resume offset does not match staging file size"},
      {"hard link",
       [&] {
         put(s, "12345"), put(r, "{}");
         stdfs::create_hard_link(s, dl("other"));
       },
       "hard-linked download resume staging file is not allowed"},
      {"record is a folder", [&] { put(s, "12345"), stdfs::create_directory(r); },
       "download resume metadata is not a regular file"},
      {"staging is a folder", [&] { stdfs::create_directory(s), put(r, "{}"); },
       "download resume staging path is not a regular file"},
      {"target exists", [&] { put(s, "12345"), put(r, "{}"), put(dl("f"), "t"); },
       "download overwrite requires confirmation"},
      {"record missing", [&] { put(s, "12345"); }, "No such file or directory"},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(root_ + "/dl");
    stdfs::create_directories(root_ + "/dl");
    c.prepare();
    auto job = download({"f"});
    job.download_confirmation = Confirmed{0, 5};
    auto result = download_job_run(job, block(1, 0, "678"), undouble);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.what << ": " << result.error().message();
      EXPECT_EQ(read_file(s), "12345678");
      EXPECT_EQ(read_file(r), "{}");
      EXPECT_EQ(job.finished_size, 8u);
      EXPECT_EQ(job.transferred, 8u);
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().message(), c.error) << c.what;
      EXPECT_FALSE(job.stream.has_value()) << c.what;
      EXPECT_EQ(job.transferred, 0u) << c.what;
    }
  }
}

TEST_F(BlockWriter, ResumesAMebibyteStagingFileWithFullSizeBlocks) {
  std::string head(1048576, '\0');
  for (std::size_t i = 0; i < head.size(); ++i) head[i] = static_cast<char>(i * 7);
  put(dl("big.download"), head);
  put(dl("big.digest"), R"({"size":1310720,"modified":3})");
  auto job = download({"big"});
  job.download_confirmation = Confirmed{0, 1048576};
  std::string tail(131072, '\0');
  for (std::size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<char>(i * 13 + 1);
  std::string doubled;
  for (char c : tail) doubled += std::string(2, c);
  ASSERT_TRUE(download_job_run(job, block(1, 0, tail), undouble));
  ASSERT_TRUE(download_job_run(job, block(1, 0, doubled, true), undouble));
  EXPECT_EQ(job.finished_size, 1048576u + 2 * 131072u);
  EXPECT_EQ(job.transferred, 1048576u + 3 * 131072u);
  EXPECT_EQ(read_file(dl("big.download")), head + tail + tail);
}

// Names from a hostile peer and links planted in the folder: every write stays inside, the tree
// outside stays byte-identical and the refusal carries its text.
TEST_F(BlockWriter, HostileNamesAndPlantedLinksNeverReachOutside) {
  const auto before = canary();
  stdfs::create_symlink(root_ + "/canary/x", dl("out"));
  stdfs::create_symlink(root_ + "/canary/x", dl("staged.download"));
  stdfs::create_symlink(root_ + "/canary/x", dl("recorded.digest"));
  stdfs::create_directory_symlink(root_ + "/canary/sub", dl("parent"));
  const std::string names[] = {"../canary/x", "/etc/x",   std::string("a\0b", 3), "out",
                               "staged",      "parent/y", "parent/new",           "../canary/new"};
  for (const bool is_download : {true, false}) {
    for (const auto& name : names) {
      auto job = is_download ? download({name}) : upload({name});
      auto result = download_job_run(job, block(1, 0, "evil"), undouble);
      // An upload replaces a leftover staging file, a planted link too: unlinked, not followed.
      const bool replaced = !is_download && name == "staged";
      EXPECT_EQ(!result, !replaced) << name << (is_download ? " download" : " upload");
      if (replaced) {
        EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(dl("staged.download"))));
      }
      if (!result) {
        EXPECT_FALSE(result.error().message().empty());
      }
      (void)finish_current_file(job);
    }
    // Even with an overwrite confirmed, a link is no way out.
    for (const auto& name : names) {
      auto job = download({name});
      job.download_confirmation = Confirmed{0, 0};
      auto written = download_job_run(job, block(1, 0, "evil"), undouble);
      // (After the upload "staged" is a file of its own, which a confirmed overwrite replaces.)
      if (is_download || name != "staged") {
        EXPECT_FALSE(written) << name;
      }
      (void)finish_current_file(job);
    }
  }
  // A record planted as a link is refused or replaced by a file of its own, never written through.
  for (const bool confirmed : {false, true}) {
    auto job = upload({"recorded"});
    if (confirmed) {
      job = download({"recorded"});
      job.download_confirmation = Confirmed{0, 0};
    }
    if (download_job_run(job, block(1, 0, "evil"), undouble)) {
      EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(dl("recorded.digest"))));
    }
    (void)finish_current_file(job);
  }
  EXPECT_EQ(canary(), before);
  EXPECT_TRUE(stdfs::is_symlink(dl("out")));
}

TEST_F(BlockWriter, UploadBranchStagesPrivatelyAndReplacesOldLeftovers) {
  put(dl("f.download"), "stale stale stale");
  put(dl("f.digest"), "stale");
  auto job = upload({"d/f", "f"});
  ASSERT_TRUE(download_job_run(job, block(1, 1, "abc"), undouble));
  EXPECT_EQ(read_file(dl("f.download")), "abc");
  EXPECT_EQ(mode_of(dl("f.download")), 0600u);
  EXPECT_EQ(read_file(dl("f.digest")), R"({"modified":1700000000,"size":5})");
  EXPECT_EQ(mode_of(dl("f.digest")), 0600u);
  ASSERT_TRUE(download_job_run(job, block(1, 0, "xyz"), undouble));  // finishes "f"
  EXPECT_EQ(read_file(dl("f")), "abc");
  EXPECT_EQ(mode_of(dl("f")), 0666u & ~current_umask());
  EXPECT_FALSE(stdfs::exists(dl("f.digest")));
  EXPECT_EQ(read_file(dl("d/f.download")), "xyz");
}

TEST_F(BlockWriter, AnUploadFileThatFailsIsNeitherFinishedNorDone) {
  // A block of "a" that cannot be written, and "l/x" that cannot be opened (its folder is a
  // link): neither replaces what is there, and the job's end is a failure, not a success.
  put(dl("a"), "original");
  stdfs::create_directory_symlink(root_ + "/canary", dl("l"));
  const auto before = canary();
  auto job = upload({"a", "l/x", "b"});
  ASSERT_TRUE(download_job_run(job, block(1, 0, "new"), undouble));
  auto bad = download_job_run(job, block(1, 0, "abc", true), undouble);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(download_job_run(job, block(1, 0, "more"), undouble));
  EXPECT_FALSE(download_job_run(job, block(1, 1, "x"), undouble));
  ASSERT_TRUE(download_job_run(job, block(1, 2, "b"), undouble));
  auto ended = finish_write_job(job);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), bad.error().message());
  EXPECT_EQ(read_file(dl("a")), "original");
  EXPECT_EQ(read_file(dl("a.download")), "new");
  EXPECT_EQ(read_file(dl("b")), "b");
  EXPECT_EQ(canary(), before);
}

TEST_F(BlockWriter, RefusesWrongBlocks) {
  auto job = download({"f"});
  EXPECT_EQ(download_job_run(job, block(2, 0, "x"), undouble).error().message(), "Wrong id");
  EXPECT_EQ(download_job_run(job, block(1, -1, "x"), undouble).error().message(),
            "Wrong file number");
  EXPECT_EQ(download_job_run(job, block(1, 1, "x"), undouble).error().message(),
            "Wrong file number");
  auto up = upload({"f"});
  EXPECT_EQ(download_job_run(up, block(1, 3, "x"), undouble).error().message(),
            "Wrong file number");
  // A block that does not decompress fails its file; the counters stay.
  ASSERT_TRUE(download_job_run(job, block(1, 0, "ab"), undouble));
  auto bad = download_job_run(job, block(1, 0, "abc", true), undouble);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "block does not decompress");
  EXPECT_EQ(job.transferred, 2u);
}

TEST_F(BlockWriter, PrintDataStopsAtItsAnnouncedSize) {
  auto job =
      transfer_job_new_write(5, TransferJobType::Printer, "", Bytes{}, 0, false, false, false);
  job.total_size = 6;
  ASSERT_TRUE(download_job_run(job, block(5, 0, "abc"), undouble));
  ASSERT_TRUE(download_job_run(job, block(5, 9, "def"), undouble));  // any file number
  EXPECT_FALSE(download_job_run(job, block(5, 0, "g"), undouble));
  ASSERT_TRUE(job.stream.has_value());
  EXPECT_EQ(job.stream->memory_bytes().data,
            (std::vector<std::uint8_t>{'a', 'b', 'c', 'd', 'e', 'f'}));
}

}  // namespace
}  // namespace base::fs::download
