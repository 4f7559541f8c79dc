// File jobs against a recording transfer engine: what each job item sends, creates and reports,
// the name check of downloads, deletions without confirmation and the progress report.

#include "src/client/file_jobs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "libs/vqz_common/config/peer_config.h"
#include "src/client/window_data_fixture.h"
#include "tests/support/temp_home.h"

namespace libquorvane::client {
namespace {

using testing::WindowRig;
using D = SessionData;
using namespace std::chrono_literals;
using namespace std::string_literals;

vqz::FileEntry entry(std::string name, std::uint64_t size, vqz::FileType type = vqz::FileType{4}) {
  vqz::FileEntry e;
  e.name = std::move(name);
  e.size = size;
  e.entry_type = type;
  return e;
}

TEST(FileJobs, DownloadNameIsCheckedBeforeAnyJobExists) {
  struct Case {
    std::string path;
    std::string platform;
    std::int32_t file_type;
    std::string error;  // empty: the job is made and the request sent
  };
  const Case cases[] = {
      {"/home/u/dir//", "Linux", 0, ""},
      {"/", "Linux", 0, "invalid download file name: "},
      {"/home/u/..", "Linux", 0, "path traversal detected in file name"},
      {"/home/u/.", "Linux", 0, "invalid download file name: ."},
      {"C:\\Users\\..", "Windows", 0, "path traversal detected in file name"},
      {"C:\\Users\\a.txt\\", "Windows", 0, ""},
      {"/x/a\0b"s, "Linux", 0, "file name contains null bytes"},
      // A printer job is written into memory: no name to check.
      {"/", "Linux", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    WindowRig rig;
    rig.set_peer("1.4.0", c.platform);
    EXPECT_TRUE(rig.handle(D::SendFiles{c.path, "/tmp/to", c.file_type, 3, 0, true, true}));
    if (!c.error.empty()) {
      EXPECT_TRUE(rig.jobs().write_jobs.empty());
      EXPECT_TRUE(rig.sent().empty());
      ASSERT_EQ(rig.ui->calls_of("jobError").size(), 1u);
      EXPECT_EQ(rig.ui->calls_of("jobError")[0], nlohmann::json::array({3, c.error, -1}).dump());
      continue;
    }
    ASSERT_EQ(rig.jobs().write_jobs.size(), 1u);
    EXPECT_EQ(rig.jobs().write_jobs[0]->in_memory(), c.file_type == 1);
    ASSERT_EQ(rig.sent().size(), 1u);
    const auto& send = rig.sent()[0].file_action().send();
    EXPECT_EQ(send.id, 3);
    EXPECT_EQ(send.path, c.path);
    EXPECT_TRUE(send.include_hidden);
    EXPECT_EQ(static_cast<int>(send.file_type), c.file_type);
  }
}

TEST(FileJobs, OverwriteDetectionFollowsThePeerVersion) {
  for (auto [version, on] : {std::pair{"1.1.9", false}, {"1.1.10", true}, {"1.4.2", true}}) {
    SCOPED_TRACE(version);
    WindowRig rig;
    rig.set_peer(version, "Linux");
    rig.handle(D::SendFiles{"/r/a", "/tmp/a", 0, 1, 0, false, true});
    ASSERT_EQ(rig.jobs().write_jobs.size(), 1u);
    EXPECT_EQ(rig.jobs().write_jobs[0]->order().enable_overwrite_detection, on);
  }
}

TEST(FileJobs, UploadListsCountsAndAsksThePeerToReceive) {
  WindowRig rig;
  rig.engine->set_read_files({entry("a", 10), entry("sub/b", 32)});
  rig.handle(D::SendFiles{"/home/u/up", "/remote/to", 0, 9, 0, false, false});
  ASSERT_EQ(rig.jobs().read_jobs.size(), 1u);
  EXPECT_TRUE(rig.jobs().fast_timer_requested);
  const auto folder = nlohmann::json::parse(rig.ui->calls_of("updateFolderFiles").at(0))[0];
  EXPECT_EQ(folder, nlohmann::json::parse(
                        R"({"id":9,"num_entries":2,"total_size":42.0,"path":"/home/u/up"})"));
  ASSERT_EQ(rig.sent().size(), 1u);
  const auto& receive = rig.sent()[0].file_action().receive();
  EXPECT_EQ(receive.id, 9);
  EXPECT_EQ(receive.path, "/remote/to");
  EXPECT_EQ(receive.files.size(), 2u);
  EXPECT_EQ(receive.total_size, 42u);

  // The loop's timer drives the pump and learns once that it should run fast.
  EXPECT_TRUE(file_jobs_take_fast_timer(*rig.loop));
  EXPECT_FALSE(file_jobs_take_fast_timer(*rig.loop));
  rig.run(file_jobs_pump(*rig.loop, rig.peer));
  EXPECT_EQ(rig.engine->calls().back(), "handle_read_jobs 1");

  WindowRig failing;
  failing.engine->fail_read("Invalid path");
  failing.handle(D::SendFiles{"/x", "/y", 0, 4, 0, false, false});
  EXPECT_TRUE(failing.jobs().read_jobs.empty());
  EXPECT_TRUE(failing.sent().empty());
  EXPECT_EQ(failing.ui->calls_of("jobError"), std::vector<std::string>{R"([4,"Invalid path",-1])"});
}

TEST(FileJobs, WaitingJobsRunOnlyWhenResumed) {
  WindowRig rig;
  rig.engine->set_read_files({entry("a", 10), entry("b", 20), entry("c", 40)});
  rig.handle(D::AddJob{"/local/up", "/remote/to", 0, 1, 2, false, false});
  rig.handle(D::AddJob{"/remote/down", "/local/down", 0, 2, 0, false, true});
  EXPECT_TRUE(rig.sent().empty());
  ASSERT_EQ(rig.jobs().read_jobs.size(), 1u);
  ASSERT_EQ(rig.jobs().write_jobs.size(), 1u);
  EXPECT_TRUE(rig.jobs().read_jobs[0]->paused);
  EXPECT_TRUE(rig.jobs().write_jobs[0]->paused);

  rig.handle(D::ResumeJob{1, false});
  auto& up = *rig.jobs().read_jobs[0];
  EXPECT_FALSE(up.paused);
  EXPECT_TRUE(up.resume);
  // Resumed at file 2: the first two files count as finished.
  EXPECT_EQ(up.finished_size, 30u);
  rig.handle(D::ResumeJob{2, true});
  EXPECT_FALSE(rig.jobs().write_jobs[0]->paused);
  // Unknown ids change nothing.
  rig.handle(D::ResumeJob{77, true});
  ASSERT_EQ(rig.sent().size(), 2u);
  EXPECT_EQ(rig.sent()[0].file_action().receive().file_num, 2);
  EXPECT_EQ(rig.sent()[1].file_action().send().path, "/remote/down");

  // An upload from memory cannot be resumed.
  WindowRig memory;
  interfaces::TransferJobOrder order;
  order.id = 5;
  order.in_memory = true;
  auto job = memory.engine->new_read(order);
  (*job)->paused = true;
  memory.jobs().read_jobs.push_back(std::move(*job));
  memory.handle(D::ResumeJob{5, false});
  EXPECT_TRUE(memory.jobs().read_jobs[0]->paused);
  EXPECT_TRUE(memory.sent().empty());
}

TEST(FileJobs, UnfinishedJobsStayInThePeersSettingsAndTheNextSessionRestoresThem) {
  test_support::TempHome home;
  const auto stored = [] { return vqz_common::config::load_peer_config("123456789").transfer; };
  {
    WindowRig rig(kConnFileTransfer);
    rig.engine->set_read_files({entry("a", 10), entry("b", 20)});
    rig.loop->peer_info_handled = true;
    rig.handle(D::SendFiles{"/local/up", "/remote/to", 0, 4, 0, true, false});
    rig.handle(D::SendFiles{"/remote/down", "/local/down", 0, 9, 0, false, true});
    // A job added is stored at once, as the loop's turn ends: a client killed later finds it.
    keep_transfer_jobs_saved(*rig.loop);
    EXPECT_EQ(stored().read_jobs,
              std::vector<std::string>{R"({"id":4,"remote":"/remote/to","to":"/local/up",)"
                                       R"("show_hidden":true,"file_num":0,"is_remote":false})"});
    EXPECT_EQ(stored().write_jobs,
              std::vector<std::string>{R"({"id":9,"remote":"/remote/down","to":"/local/down",)"
                                       R"("show_hidden":false,"file_num":0,"is_remote":true})"});
    // A job that moves to another file is stored again, at most once a second.
    rig.jobs().write_jobs[0]->file_num = 3;
    keep_transfer_jobs_saved(*rig.loop);
    EXPECT_NE(stored().write_jobs[0].find(R"("file_num":0)"), std::string::npos);
    rig.clock += 1s;
    keep_transfer_jobs_saved(*rig.loop);
    EXPECT_NE(stored().write_jobs[0].find(R"("file_num":3)"), std::string::npos);
  }

  // The next session: read jobs first, numbered from 1; a text that is no job uses its number.
  auto config = vqz_common::config::load_peer_config("123456789");
  config.transfer.read_jobs.insert(config.transfer.read_jobs.begin() + 1, {"not a job", ""});
  vqz_common::config::store_peer_config(config, "123456789");
  for (const bool reconnect : {false, true}) {
    WindowRig next(kConnFileTransfer);
    if (reconnect) next.session().reconnect_count->store(2);
    restore_transfer_jobs(*next.loop);
    const auto start = reconnect ? "true" : "false";
    EXPECT_EQ(next.ui->calls(),
              (std::vector<std::string>{
                  "call clearAllJobs []",
                  "call addJob [1,\"/remote/to\",\"/local/up\",0,true,false,"s + start + "]",
                  "call addJob [3,\"/remote/down\",\"/local/down\",3,false,true,"s + start + "]",
                  "call updateTransferList []"}));
  }

  // A session that ended with every job done leaves nothing to restore.
  {
    WindowRig rig(kConnFileTransfer);
    rig.loop->peer_info_handled = true;
    save_transfer_jobs(*rig.loop);
    EXPECT_TRUE(stored().read_jobs.empty());
    EXPECT_TRUE(stored().write_jobs.empty());
  }
  WindowRig last(kConnFileTransfer);
  restore_transfer_jobs(*last.loop);
  EXPECT_EQ(last.ui->calls(), std::vector<std::string>{"call clearAllJobs []"});
}

// A saved number out of the 32-bit range is no job, however large: one past the signed 64-bit
// range must not wrap into it.
TEST(FileJobs, SavedJobsWithNumbersOutOfRangeAreNotRestored) {
  test_support::TempHome home;
  const auto job = [](std::string_view id, std::string_view file_num) {
    return fmt::format(R"({{"id":{},"remote":"/r","to":"/l","show_hidden":false,"file_num":{},)"
                       R"("is_remote":true}})",
                       id, file_num);
  };
  auto config = vqz_common::config::load_peer_config("123456789");
  config.transfer.read_jobs = {
      job("18446744073709551615", "0"), job("2147483648", "0"), job("1", "18446744073709551615"),
      job("-2147483649", "0"),          job("1.5", "0"),        job("7", "2147483647")};
  vqz_common::config::store_peer_config(config, "123456789");
  WindowRig rig(kConnFileTransfer);
  restore_transfer_jobs(*rig.loop);
  EXPECT_EQ(rig.ui->calls_of("addJob"),
            std::vector<std::string>{R"([6,"/r","/l",2147483647,false,true,false])"});
}

TEST(FileJobs, CancelReachesEveryTableAndThePeer) {
  WindowRig rig;
  rig.handle(D::SendFiles{"/r/a", "/tmp/a", 0, 1, 0, false, true});
  rig.handle(D::RemoveDirAll{"/r/d", 2, true, false});
  rig.engine->clear();
  rig.peer_log->sent.clear();
  rig.handle(D::CancelJob{1});
  EXPECT_TRUE(rig.jobs().write_jobs.empty());
  EXPECT_EQ(rig.engine->calls(), std::vector<std::string>{"job 1 close_check"});
  // An id only in the delete-job table still goes to the peer.
  rig.handle(D::CancelJob{2});
  EXPECT_TRUE(rig.jobs().delete_jobs.empty());
  ASSERT_EQ(rig.sent().size(), 2u);
  EXPECT_EQ(rig.sent()[0].file_action().cancel().id, 1);
  EXPECT_EQ(rig.sent()[1].file_action().cancel().id, 2);
}

TEST(FileJobs, OverwriteAnswerGoesToTheJobAndForDownloadsToThePeer) {
  WindowRig rig;
  rig.handle(D::SendFiles{"/r/a", "/tmp/a", 0, 1, 0, false, true});
  rig.handle(D::SendFiles{"/l/b", "/r/b", 0, 2, 0, false, false});
  rig.engine->clear();
  rig.peer_log->sent.clear();
  rig.handle(D::SetWriteOverride{2, 0, true, true, true});
  EXPECT_EQ(rig.jobs().read_jobs[0]->overwrite_answer, interfaces::OverwriteAnswer::kOverwrite);
  EXPECT_TRUE(rig.sent().empty());
  rig.handle(D::SetWriteOverride{1, 3, false, false, false});
  EXPECT_EQ(rig.jobs().write_jobs[0]->overwrite_answer, interfaces::OverwriteAnswer::kNone);
  EXPECT_EQ(rig.engine->calls(),
            (std::vector<std::string>{"job 2 confirm 0 offset 0", "job 1 confirm 3 skip"}));
  ASSERT_EQ(rig.sent().size(), 1u);
  EXPECT_TRUE(rig.sent()[0].file_action().send_confirm().skip());
  EXPECT_EQ(rig.sent()[0].file_action().send_confirm().file_num, 3);
}

TEST(FileJobs, DeletionWithoutConfirmationWalksTheEntries) {
  WindowRig rig;
  rig.set_peer("1.4.2", "Windows");
  rig.handle(D::RemoveDirAll{"C:\\d", 6, true, true});
  ASSERT_EQ(rig.sent().size(), 1u);
  EXPECT_EQ(rig.sent()[0].file_action().all_files().path, "C:\\d");
  auto* job = delete_job_find(rig.jobs(), 6);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->separator, "\\");
  job->entries = {entry("a", 1), entry("b", 1), entry("c", 1)};
  job->last_report = rig.clock;

  // The page asks for each entry below the count, never for the count itself.
  rig.handle(D::ConfirmDeleteFiles{6, 3});
  rig.handle(D::ConfirmDeleteFiles{6, 1});
  EXPECT_EQ(rig.ui->calls_of("confirmDeleteFiles"), std::vector<std::string>{R"([6,1,"b"])"});

  rig.handle(D::SetNoConfirm{6});
  rig.ui->clear();
  // Entry 0 done within a second of the last report: entry 1 is queued, the page not told.
  job_status_ui(*rig.loop, rig.jobs(), 6, 0, std::nullopt);
  auto next = rig.queued(100ms);
  ASSERT_TRUE(next);
  auto* remove = std::get_if<D::RemoveFile>(&next->item);
  ASSERT_NE(remove, nullptr);
  EXPECT_EQ(remove->path, "C:\\d\\b");
  EXPECT_EQ(remove->file_num, 1);
  EXPECT_TRUE(remove->is_remote);
  EXPECT_TRUE(rig.ui->calls().empty());
  // A second later the page hears of it.
  rig.clock += 1s;
  job_status_ui(*rig.loop, rig.jobs(), 6, 1, std::nullopt);
  ASSERT_TRUE(rig.queued(100ms));
  EXPECT_EQ(rig.ui->calls_of("jobDone"), std::vector<std::string>{"[6,1]"});
  // The last entry ends the job.
  job_status_ui(*rig.loop, rig.jobs(), 6, 2, "denied");
  EXPECT_EQ(delete_job_find(rig.jobs(), 6), nullptr);
  EXPECT_EQ(rig.ui->calls_of("jobError"), std::vector<std::string>{R"([6,"denied",2])"});
  EXPECT_FALSE(rig.queued(10ms));
}

TEST(FileJobs, LocalDeletionListsFirst) {
  WindowRig rig;
  rig.engine->set_read_files({entry("x", 5), entry("d", 0, vqz::FileType{0})});
  rig.handle(D::RemoveDirAll{"/home/u/d", 8, false, false});
  EXPECT_TRUE(rig.sent().empty());
  auto* job = delete_job_find(rig.jobs(), 8);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->entries.size(), 2u);
  EXPECT_EQ(job->separator, "/");
  const auto folder = nlohmann::json::parse(rig.ui->calls_of("updateFolderFiles").at(0))[0];
  // A folder (type 0) is given to the page as type 1.
  EXPECT_EQ(folder["entries"][1]["type"], 1);
  EXPECT_EQ(folder["entries"][0]["type"], 4);
  EXPECT_EQ(folder["path"], "/home/u/d");
}

TEST(FileJobs, LocalOperationsReportTheirOutcome) {
  test_support::TempDir dir;
  const auto file = (dir.path() / "f").string();
  std::ofstream(file) << "x";
  WindowRig rig;
  rig.handle(D::RenameFile{1, file, "../g", false});
  rig.handle(D::RenameFile{2, file, "g", false});
  rig.handle(D::CreateDir{(dir.path() / "n" / "m").string(), 3, false});
  rig.handle(D::RemoveFile{(dir.path() / "g").string(), 4, 0, false});
  rig.handle(D::RemoveFile{"", 5, 2, false});
  EXPECT_EQ(rig.ui->calls_of("jobError"),
            (std::vector<std::string>{R"([1,"path traversal detected in file name",-1])",
                                      R"([5,"file path cannot be empty",2])"}));
  EXPECT_EQ(rig.ui->calls_of("jobDone"), (std::vector<std::string>{"[2,-1]", "[3,-1]", "[4,0]"}));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "n" / "m"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "g"));
  EXPECT_TRUE(rig.sent().empty());

  // The remote forms only ask the peer.
  rig.handle(D::RenameFile{6, "/r/a", "b", true});
  rig.handle(D::CreateDir{"/r/n", 7, true});
  rig.handle(D::RemoveFile{"/r/a", 8, 1, true});
  rig.handle(D::RemoveDir{9, "/r/d"});
  ASSERT_EQ(rig.sent().size(), 4u);
  EXPECT_EQ(rig.sent()[0].file_action().rename().new_name, "b");
  EXPECT_EQ(rig.sent()[1].file_action().create().path, "/r/n");
  EXPECT_EQ(rig.sent()[2].file_action().remove_file().file_num, 1);
  EXPECT_TRUE(rig.sent()[3].file_action().remove_dir().recursive);
}

TEST(FileJobs, ProgressSpeedAndOncePerSecond) {
  WindowRig rig;
  rig.handle(D::SendFiles{"/r/a", "/tmp/a", 0, 1, 0, false, true});
  auto& job = *rig.jobs().write_jobs[0];
  job.transferred = 3000;
  job.file_num = 2;
  job.finished_size = 1500;
  rig.clock += 1500ms;
  job_progress_tick(*rig.loop, rig.jobs());
  // The first report: everything moved so far over the elapsed seconds.
  EXPECT_EQ(rig.ui->calls_of("jobProgress"), std::vector<std::string>{"[1,1,2000.0,1500.0]"});
  rig.clock += 500ms;
  job.transferred = 4000;
  job_progress_tick(*rig.loop, rig.jobs());
  EXPECT_EQ(rig.ui->calls_of("jobProgress").size(), 1u);
  rig.clock += 500ms;
  job_progress_tick(*rig.loop, rig.jobs());
  EXPECT_EQ(rig.ui->calls_of("jobProgress").back(), "[1,1,1000.0,1500.0]");
  // A clock that reads earlier counts as no time at all.
  rig.clock -= 10s;
  job_progress_tick(*rig.loop, rig.jobs());
  EXPECT_EQ(rig.ui->calls_of("jobProgress").size(), 2u);
}

TEST(FileJobs, ProgressForgetsTheCountsOfJobsThatEnded) {
  WindowRig rig;
  // A long session runs job after job: each one's count at its last report goes with the job.
  for (std::int32_t id = 1; id <= 200; ++id) {
    rig.handle(D::SendFiles{"/r/a", "/tmp/a", 0, id, 0, false, true});
    rig.jobs().write_jobs.back()->transferred = 100;
    rig.clock += 1s;
    job_progress_tick(*rig.loop, rig.jobs());
    rig.handle(D::CancelJob{id});
  }
  rig.handle(D::SendFiles{"/r/b", "/tmp/b", 0, 500, 0, false, true});
  rig.jobs().write_jobs.back()->transferred = 1000;
  rig.clock += 1s;
  job_progress_tick(*rig.loop, rig.jobs());
  EXPECT_EQ(rig.ui->calls_of("jobProgress").back(), "[500,-1,1000.0,0.0]");
  EXPECT_EQ(rig.jobs().reported_transferred, (std::map<std::int32_t, std::uint64_t>{{500, 1000}}));
}

}  // namespace
}  // namespace libquorvane::client
