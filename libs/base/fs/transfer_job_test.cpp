#include "libs/base/fs/transfer_job.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/fs/folder_open_watch_test_support.h"
#include "libs/base/fs/temp_tree_test_support.h"

namespace base::fs {
namespace {

namespace stdfs = std::filesystem;

// A folder of each test's own.
struct TempDir : testing::TempDir {
  TempDir() : testing::TempDir("transfer-job-") {}
};
using testing::write_file;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void set_mtime(const std::string& path, time_t seconds) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::vector<std::string> names(const std::vector<vqz::FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(JobStatusJson, PrinterJobOverBytesHasSortedKeysEmptySourceAndNullStrategy) {
  auto job = transfer_job_new_read(7, TransferJobType::Printer, "", Bytes{{'a', 'b', 'c'}}, 0,
                                   false, false, false);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->total_size, 3u);
  EXPECT_EQ(job_status_json(*job, true, false, ""),
            R"({"cancel":false,"connId":0,"dataSource":"","defaultOverwriteStrategy":null,)"
            R"("done":true,"enableOverwriteDetection":false,"error":"","fileConfirmed":false,)"
            R"("fileIsWaiting":false,"fileNum":0,"fileSkipped":false,"finishedSize":0,"id":7,)"
            R"("isLastJob":false,"isRemote":false,"isResume":false,"remote":"","showHidden":false,)"
            R"("totalSize":3,"transferred":0,"type":"Printer"})");

  job->default_overwrite_strategy = false;
  const auto cancelled = nlohmann::json::parse(job_status_json(*job, false, true, ""));
  EXPECT_EQ(cancelled["cancel"], true);
  EXPECT_EQ(cancelled["done"], false);
  EXPECT_EQ(cancelled["error"], "");
  EXPECT_EQ(cancelled["defaultOverwriteStrategy"], false);
}

TEST(JobStatusJson, PathThatIsNotUtf8IsWrittenEmptyAndBadRemoteGivesEmptyText) {
  auto job = transfer_job_new_write(1, TransferJobType::Generic, "r", LocalPath{"/tmp/\xff"}, 0,
                                    false, false, false);
  EXPECT_EQ(nlohmann::json::parse(job_status_json(job, true, false, ""))["dataSource"], "");
  EXPECT_EQ(data_source_path_text(job.data_source), "/tmp/\xEF\xBF\xBD");
  job.remote = "\xc3";
  EXPECT_EQ(job_status_json(job, true, false, ""), "");
}

// The window's job list: every job's value in order, and one that cannot be written (a remote
// path that is not UTF-8) null in its place; no jobs, an empty array.
TEST(SerializeTransferJobs, JobsInOrderWithNullForOneThatCannotBeWritten) {
  std::vector<TransferJob> jobs;
  for (int id : {1, 2, 3})
    jobs.push_back(transfer_job_new_write(id, TransferJobType::Generic, "r" + std::to_string(id),
                                          LocalPath{"/tmp/x"}, 0, false, false, false));
  jobs[1].remote = "\xc3";
  const auto list = nlohmann::json::parse(serialize_transfer_jobs(jobs));
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], 1);
  EXPECT_TRUE(list[1].is_null());
  EXPECT_EQ(list[2]["remote"], "r3");
  EXPECT_EQ(serialize_transfer_jobs({}), "[]");
}

TEST(ListFilesRecursive, HiddenLinksOldTimesAndOneFile) {
  TempDir outside;
  write_file(outside / "secret", "outside");
  TempDir dir;
  write_file(dir / "a.txt", "12345");
  write_file(dir / "sub/deep/b.bin", "xy");
  write_file(dir / ".hidden", "h");
  write_file(dir / ".hdir/c", "c");
  write_file(dir / "sub/.d", "d");
  stdfs::create_directories(dir / "empty");
  stdfs::create_symlink(outside.path(), dir / "link-out");
  stdfs::create_symlink(outside / "secret", dir / "file-link-out");
  stdfs::create_symlink(dir / "sub", dir / "link-in");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  write_file(dir / "old", "1960");
  set_mtime(dir / "old", -315619200);  // 1960-01-01

  const struct {
    std::string path;
    bool hidden;
    std::vector<std::string> expected;
  } cases[] = {
      {dir.path(), false, {"a.txt", "old", "sub/deep/b.bin"}},
      {dir.path(), true, {".hdir/c", ".hidden", "a.txt", "old", "sub/.d", "sub/deep/b.bin"}},
      // A top path that is a link to a folder is walked; the links below it are not.
      {dir / "link-in", false, {"deep/b.bin"}},
      {dir / ".hdir", false, {"c"}},
      {dir / "empty", false, {}},
      {dir / "a.txt", false, {""}},
  };
  for (const auto& c : cases) {
    auto files = list_files_recursive(c.path, c.hidden);
    ASSERT_TRUE(files) << c.path << ": " << files.error().message();
    EXPECT_EQ(names(*files), c.expected) << c.path;
  }

  auto all = *list_files_recursive(dir.path(), false);
  for (const auto& e : all) {
    EXPECT_EQ(e.entry_type, vqz::FileType::File);
    if (e.name == "old") {
      EXPECT_EQ(e.modified_time, 0u);
    }
    if (e.name == "a.txt") {
      EXPECT_EQ(e.size, 5u);
    }
  }

  auto listing = read_dir_listing(dir.path(), false);
  ASSERT_TRUE(listing);
  for (const auto& e : listing->entries) {
    if (e.name == "link-out" || e.name == "link-in") {
      EXPECT_EQ(e.entry_type, vqz::FileType::DirLink) << e.name;
    }
    if (e.name == "file-link-out") {
      EXPECT_EQ(e.entry_type, vqz::FileType::FileLink);
    }
    if (e.name == "fifo") {
      EXPECT_EQ(e.entry_type, vqz::FileType::File);
    }
    if (e.name == "sub") {
      EXPECT_EQ(e.entry_type, vqz::FileType::Dir);
    }
    if (e.entry_type != vqz::FileType::File) {
      EXPECT_EQ(e.size, 0u) << e.name;
    }
  }
}

TEST(ListFilesRecursive, NamesThatAreNotUtf8AreLeftOutAndBadTopPathsFail) {
  TempDir dir;
  write_file(dir / "ok", "1");
  write_file(dir / "bad\xff", "2");
  EXPECT_EQ(names(*list_files_recursive(dir.path(), false)), std::vector<std::string>{"ok"});

  stdfs::create_symlink(dir / "nowhere", dir / "broken");
  for (const std::string& path : {dir / "missing", dir / "broken"}) {
    auto job = transfer_job_new_read(1, TransferJobType::Generic, "", LocalPath{path}, 0, false,
                                     false, false);
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().message(), "Not exists");
  }
  auto job = transfer_job_new_read(1, TransferJobType::Generic, "", LocalPath{dir / "bad\xff"}, 0,
                                   false, false, false);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().message(), "Invalid path");

  auto one = transfer_job_new_read(2, TransferJobType::Generic, "", LocalPath{dir / "ok"}, 0, false,
                                   false, true);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->total_size, 1u);
  EXPECT_EQ(transfer_job_target_path(*one, ""), dir / "ok");
}

// A walk with a bound reads the tree only until it holds one file past the bound: the folders
// after that are never opened. A walk whose asker has gone ends at once.
TEST(ListFilesRecursive, BoundedWalkStopsJustPastItsBound) {
  TempDir dir;
  std::vector<std::string> folders;
  for (int d = 0; d < 100; ++d) {
    const std::string folder = dir / ("d" + std::to_string(d));
    for (int f = 0; f < 20; ++f) write_file(folder + "/f" + std::to_string(f), "x");
    folders.push_back(folder);
  }
  {
    testing::FolderOpenWatch watch(folders);
    ASSERT_TRUE(watch.ready());
    auto files = list_files_recursive(dir.path(), false, ListBounds{30, nullptr});
    ASSERT_TRUE(files) << files.error().message();
    EXPECT_EQ(files->size(), 31u);
    // Two folders hold 40 files: the third is never opened.
    EXPECT_EQ(watch.opened().size(), 2u);
  }
  {
    testing::FolderOpenWatch watch(folders);
    auto files = list_files_recursive(dir.path(), false, ListBounds{});
    ASSERT_TRUE(files);
    EXPECT_EQ(files->size(), 2000u);
    EXPECT_EQ(watch.opened().size(), folders.size());
  }
  {
    testing::FolderOpenWatch watch(folders);
    std::atomic<bool> stop{true};
    auto files = list_files_recursive(dir.path(), false, ListBounds{SIZE_MAX, &stop});
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().message(), kListingStopped);
    EXPECT_TRUE(watch.opened().empty());
  }
  // A bound at or above the count changes nothing; a missing path fails as before.
  EXPECT_EQ(list_files_recursive(dir.path(), false, ListBounds{2000, nullptr})->size(), 2000u);
  EXPECT_EQ(list_files_recursive(dir / "none", false, ListBounds{1, nullptr}).error().message(),
            "Not exists");
}

TEST(ListFilesRecursive, UnreadableSubfolderIsLeftOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  TempDir dir;
  write_file(dir / "open/a", "a");
  write_file(dir / "closed/b", "b");
  ::chmod((dir / "closed").c_str(), 0700);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod((dir / "open").c_str(), 0755);
  ::chmod((dir / "open/a").c_str(), 0644);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    auto files = list_files_recursive(dir.path(), false);
    _exit(files && names(*files) == std::vector<std::string>{"open/a"} ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(WriteJob, DownloadConfirmationAndFinishingCompanions) {
  TempDir dir;
  // A download that finds its target in place needs a confirmation of that file at offset 0.
  auto job = transfer_job_new_write(3, TransferJobType::Generic, "/remote/f", LocalPath{dir / "f"},
                                    0, false, true, true);
  EXPECT_TRUE(std::holds_alternative<Unconfirmed>(job.download_confirmation));
  vqz::FileEntry entry;
  entry.modified_time = 1000000000;
  job.files = {entry};
  write_file(dir / "f", "old");
  write_file(dir / "f.download", "new");
  write_file(dir / "f.digest", R"({"size":3,"modified":1000000000})");
  job.stream = JobStream::memory({});
  for (const DownloadConfirmation refused :
       {DownloadConfirmation{Unconfirmed{}}, DownloadConfirmation{Confirmed{0, 5}},
        DownloadConfirmation{Confirmed{1, 0}}}) {
    job.download_confirmation = refused;
    auto finished = transfer_job_finish_download(job);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().message(), "download overwrite requires confirmation");
    EXPECT_EQ(read_file(dir / "f"), "old");
  }
  job.download_confirmation = Confirmed{0, 0};
  ASSERT_TRUE(transfer_job_finish_download(job));
  EXPECT_EQ(read_file(dir / "f"), "new");
  EXPECT_FALSE(stdfs::exists(dir / "f.digest"));
  EXPECT_FALSE(stdfs::exists(dir / "f.download"));
  struct stat info {};
  ASSERT_EQ(::stat((dir / "f").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1000000000);

  // The ordinary receiving job: a refused name leaves its staging file alone.
  auto upload = transfer_job_new_write(4, TransferJobType::Generic, "", LocalPath{dir.path()}, 0,
                                       false, false, true);
  EXPECT_TRUE(std::holds_alternative<NotDownload>(upload.download_confirmation));
  vqz::FileEntry bad;
  bad.name = "../x";
  upload.files = {bad};
  write_file(dir.path() + "/../x.download", "");
  transfer_job_finish_file(upload);
  EXPECT_TRUE(stdfs::exists(dir.path() + "/../x.download"));
  stdfs::remove(dir.path() + "/../x.download");

  vqz::FileEntry good;
  good.name = "sub/g";
  good.modified_time = 86400;
  upload.files = {good};
  write_file(dir / "sub/g.download", "data");
  write_file(dir / "sub/g.digest", "{}");
  EXPECT_TRUE(transfer_job_finish_file(upload));
  EXPECT_EQ(read_file(dir / "sub/g"), "data");
  EXPECT_FALSE(stdfs::exists(dir / "sub/g.digest"));
  ASSERT_EQ(::stat((dir / "sub/g").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 86400);

  // A folder where the file is to land: the staging file cannot replace it, and the finish
  // says so instead of passing for done.
  vqz::FileEntry blocked;
  blocked.name = "taken";
  upload.files = {blocked};
  stdfs::create_directories(dir / "taken/inside");
  write_file(dir / "taken.download", "data");
  auto finished = transfer_job_finish_file(upload);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message().rfind("Failed to finish file " + dir.path() + "/taken: ", 0),
            0u)
      << finished.error().message();
  EXPECT_TRUE(stdfs::is_directory(dir / "taken"));

  // A target that has become a link since its file was opened: the name is refused now, the
  // staging file stays and the finish is a failure, not a finished file.
  TempDir outside;
  write_file(outside / "kept", "outside");
  vqz::FileEntry linked;
  linked.name = "linked";
  upload.files = {linked};
  write_file(dir / "linked.download", "data");
  stdfs::create_symlink(outside / "kept", dir / "linked");
  finished = transfer_job_finish_file(upload);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), "symlink path component is not allowed");
  EXPECT_EQ(read_file(dir / "linked.download"), "data");
  EXPECT_EQ(read_file(outside / "kept"), "outside");
  upload.files = {good};

  // Cancelling deletes both companions of the current file.
  write_file(dir / "sub/g.download", "part");
  write_file(dir / "sub/g.digest", "{}");
  transfer_job_remove_download_file(upload);
  EXPECT_FALSE(stdfs::exists(dir / "sub/g.download"));
  EXPECT_FALSE(stdfs::exists(dir / "sub/g.digest"));
  EXPECT_TRUE(stdfs::exists(dir / "sub/g"));

  EXPECT_EQ(download_entry_destination(upload, 1).error().message(), "Wrong file number");
}

// The peer's modification time is unsigned seconds since 1970: one past the range of the
// local time type is the latest time there is, never wrapped to a date before 1970 (which would
// leave the finished file without a digest to resume or compare with).
TEST(WriteJob, ModificationTimePastTheLocalRangeIsNotDatedBefore1970) {
  TempDir dir;
  auto upload = transfer_job_new_write(5, TransferJobType::Generic, "", LocalPath{dir.path()}, 0,
                                       false, false, true);
  for (const uint64_t seconds : {uint64_t{1} << 63, ~uint64_t{0}, (uint64_t{1} << 63) - 1}) {
    SCOPED_TRACE(seconds);
    vqz::FileEntry entry;
    entry.name = "late";
    entry.modified_time = seconds;
    upload.files = {entry};
    write_file(dir / "late.download", "data");
    ASSERT_TRUE(transfer_job_finish_file(upload));
    struct stat info {};
    ASSERT_EQ(::stat((dir / "late").c_str(), &info), 0);
    EXPECT_GT(info.st_mtim.tv_sec, 1000000000);
  }
}

// A folder of the tree swapped with a link to an outside folder, again and again while files are
// finished in it: finishing renames, deletes and sets times through the folder's descriptor, so
// however the swaps fall between the name check and the rename, nothing outside is touched.
TEST(WriteJob, FinishingFollowsNoLinkSwappedInAsAParent) {
  TempDir dir;
  TempDir outside;
  write_file(outside / "f.download", "canary");
  write_file(outside / "f.digest", "record");
  stdfs::create_directories(dir / "base/sub");
  stdfs::create_directory_symlink(outside.path(), dir / "base/swap");
  const int real = ::open((dir / "base/sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(real, 0);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string a = dir / "base/sub", b = dir / "base/swap";
    while (!stop) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  vqz::FileEntry entry;
  entry.name = "sub/f";
  entry.modified_time = 1000000000;
  bool touched = false;
  for (int i = 0; i < 20000 && !touched; ++i) {
    const bool download = i % 2 == 1;
    ::unlinkat(real, "f", 0);
    for (const char* name : {"f.download", "f.digest"}) {
      const int fd = ::openat(real, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    auto job = transfer_job_new_write(6, TransferJobType::Generic, "/remote",
                                      LocalPath{dir / "base"}, 0, false, download, true);
    job.files = {entry};
    job.stream = JobStream::file(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (download) {
      (void)transfer_job_finish_download(job);
    } else {
      transfer_job_finish_file(job);
    }
    touched = read_file(outside / "f.download") != "canary" ||
              read_file(outside / "f.digest") != "record" || stdfs::exists(outside / "f");
  }
  stop = true;
  swapper.join();
  ::close(real);
  EXPECT_FALSE(touched);
}

// A descriptor that stops accepting bytes without an error: the write fails at once instead of
// asking again for ever; short writes and interruptions before it are taken.
std::atomic<int> g_write_calls{0};
long accepts_three_then_nothing(int, const void*, std::size_t size) {
  const int call = ++g_write_calls;
  if (call == 1) {
    errno = EINTR;
    return -1;
  }
  if (call == 2) return static_cast<long>(std::min<std::size_t>(size, 3));
  if (call > 1000) {
    errno = EIO;
    return -1;
  }
  return 0;
}

TEST(WriteFdAll, AWriteThatAcceptsNoBytesFails) {
  const std::vector<std::uint8_t> data(10, 7);
  auto written = write_fd_all(-1, data, &accepts_three_then_nothing);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "failed to write whole buffer");
  EXPECT_EQ(g_write_calls, 3);
}

TEST(WriteJob, PrinterJobsLeaveTheDiskAloneAndMemoryStopsAtItsLimit) {
  auto job = transfer_job_new_write(5, TransferJobType::Printer, "", Bytes{}, 0, false, true, true);
  EXPECT_TRUE(std::holds_alternative<NotDownload>(job.download_confirmation));
  transfer_job_finish_file(job);
  EXPECT_EQ(download_entry_destination(job, 0).error().message(), "Wrong file number");
  job.files.push_back({});
  EXPECT_EQ(download_entry_destination(job, 0).error().message(),
            "download destination is not a file path");

  auto stream = JobStream::memory({});
  stream.set_memory_limit(10);
  const std::vector<std::uint8_t> six(6, 'x');
  ASSERT_TRUE(stream.write_all(six));
  EXPECT_FALSE(stream.write_all(six));
  EXPECT_EQ(stream.memory_bytes().data.size(), 6u);
}

TEST(SkippedText, OnlyForTheSkippedFileOfAOneFileJob) {
  TransferJob job;
  job.file_skipped = true;
  job.files.resize(1);
  EXPECT_EQ(transfer_job_skipped_text(job), "skipped");
  job.files.resize(2);
  EXPECT_EQ(transfer_job_skipped_text(job), std::nullopt);
  job.files.resize(1);
  job.file_skipped = false;
  EXPECT_EQ(transfer_job_skipped_text(job), std::nullopt);
}

TEST(RemoveEmptyDirs, KeepsFilesAndTheFoldersAboveThemRemovesTheRest) {
  TempDir outside;
  write_file(outside / "keep", "k");
  TempDir dir;
  write_file(dir / "a/b/c/file", "f");
  stdfs::create_directories(dir / "a/b/empty1/empty2");
  stdfs::create_directories(dir / "x/y");
  stdfs::create_symlink(outside.path(), dir / "a/link");
  stdfs::create_symlink(outside / "keep", dir / "x/flink");
  ASSERT_TRUE(remove_empty_dirs(dir.path()));
  EXPECT_TRUE(stdfs::exists(dir / "a/b/c/file"));
  EXPECT_FALSE(stdfs::exists(dir / "a/b/empty1"));
  EXPECT_FALSE(stdfs::exists(dir / "x"));
  EXPECT_FALSE(stdfs::is_symlink(dir / "a/link"));
  EXPECT_EQ(read_file(outside / "keep"), "k");
  EXPECT_FALSE(remove_empty_dirs(dir / "missing"));
}

}  // namespace
}  // namespace base::fs
