// The peer's answers to the file jobs, against a recording transfer engine: hostile file lists,
// blocks, errors, completions and digests.

#include "src/client/file_answers.h"

#include <gtest/gtest.h>

#include "src/client/window_data_fixture.h"

namespace libquorvane::client {
namespace {

using testing::WindowRig;
using D = SessionData;
using namespace std::string_literals;

vqz::FileEntry entry(std::string name, std::uint64_t size = 1,
                     vqz::FileType type = vqz::FileType{4}) {
  vqz::FileEntry e;
  e.name = std::move(name);
  e.size = size;
  e.entry_type = type;
  return e;
}

vqz::FileResponse dir_of(std::int32_t id, std::vector<vqz::FileEntry> entries) {
  vqz::FileResponse response;
  auto& dir = response.mut_dir();
  dir.id = id;
  dir.path = "/remote/dir";
  dir.entries = std::move(entries);
  return response;
}

struct AnswerRig : WindowRig {
  bool answer(vqz::FileResponse response) {
    return run(handle_file_response(*loop, jobs(), std::move(response), peer));
  }
  void download(std::int32_t id, std::int32_t file_type = 0) {
    handle(D::SendFiles{"/remote/dir", "/local/dir", file_type, id, 0, false, true});
    peer_log->sent.clear();
    engine->clear();
  }
};

TEST(FileAnswers, HostileDownloadListsCancelTheJob) {
  struct Case {
    std::string name;
    std::string platform;
  };
  const Case cases[] = {
      {"../x", "Linux"},    {"/etc/x", "Linux"},      {"a\0b"s, "Linux"},   {"", "Linux"},
      {"sub/./x", "Linux"}, {"sub/../../x", "Linux"}, {"..\\x", "Windows"}, {"C:x", "Windows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerRig rig;
    rig.set_peer("1.4.2", c.platform);
    rig.download(4);
    EXPECT_TRUE(rig.answer(dir_of(4, {entry("fine.txt"), entry(c.name)})));
    EXPECT_TRUE(rig.jobs().write_jobs.empty());
    // The engine never saw the list; the job was closed.
    EXPECT_EQ(rig.engine->calls(), std::vector<std::string>{"job 4 close_check"});
    ASSERT_EQ(rig.sent().size(), 1u);
    EXPECT_EQ(rig.sent()[0].file_action().cancel().id, 4);
    const auto errors = rig.ui->calls_of("jobError");
    ASSERT_EQ(errors.size(), 1u);
    const auto args = nlohmann::json::parse(errors[0]);
    EXPECT_EQ(args[0], 4);
    EXPECT_EQ(args[2], -1);
    EXPECT_TRUE(rig.ui->calls_of("updateFolderFiles").empty());
  }
}

TEST(FileAnswers, AcceptedListGoesToTheJobAndThePage) {
  AnswerRig rig;
  rig.set_peer("1.4.2", "Linux");
  rig.download(4);
  // Bytes that are not UTF-8 are still a plain name; a drive entry is left to its own rule.
  EXPECT_TRUE(rig.answer(dir_of(4, {entry("a", 5), entry("sub/\xff\xfe", 7)})));
  ASSERT_EQ(rig.jobs().write_jobs.size(), 1u);
  EXPECT_EQ(rig.jobs().write_jobs[0]->files.size(), 2u);
  EXPECT_EQ(rig.engine->calls(), std::vector<std::string>{"job 4 set_files 2"});
  // The page gets the name in UTF-8.
  const auto shown = nlohmann::json::parse(rig.ui->calls_of("updateFolderFiles").at(0));
  EXPECT_EQ(shown[0]["entries"][1]["name"], std::string("sub/\uFFFD\uFFFD"));

  // The job's own check refuses a second list.
  interfaces::FakeJobAnswers answers;
  answers.set_files = base::make_error("cannot replace an accepted download file list");
  rig.engine->set_answers(answers);
  rig.answer(dir_of(4, {entry("b")}));
  EXPECT_TRUE(rig.jobs().write_jobs.empty());
  EXPECT_EQ(rig.ui->calls_of("jobError"),
            std::vector<std::string>{R"([4,"cannot replace an accepted download file list",-1])"});
}

TEST(FileAnswers, AWindowsPeersBackslashesSeparateLevels) {
  // A Windows peer lists a tree with backslashes between its levels: they are levels here too,
  // and the names are checked as such. From any other peer a backslash is part of the name.
  struct Case {
    std::string platform;
    std::string name;
    std::string stored;  // empty: the list is refused
  };
  const Case cases[] = {
      {"Windows", "sub\\deeper\\b.txt", "sub/deeper/b.txt"},
      {"Windows", "sub\\..\\..\\x", ""},
      {"Windows", "\\\\server\\x", ""},
      {"Linux", "a\\b", "a\\b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + " " + c.name);
    AnswerRig rig;
    rig.set_peer("1.4.2", c.platform);
    rig.download(4);
    EXPECT_TRUE(rig.answer(dir_of(4, {entry("a.txt"), entry(c.name)})));
    if (c.stored.empty()) {
      EXPECT_TRUE(rig.jobs().write_jobs.empty());
      EXPECT_EQ(rig.ui->calls_of("jobError").size(), 1u);
      continue;
    }
    ASSERT_EQ(rig.jobs().write_jobs.size(), 1u);
    const auto& files = rig.jobs().write_jobs[0]->files;
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].name, c.stored);
    const auto shown = nlohmann::json::parse(rig.ui->calls_of("updateFolderFiles").at(0));
    EXPECT_EQ(shown[0]["entries"][1]["name"], c.stored);
  }
}

TEST(FileAnswers, ListingForADeletionIsStoredAndShown) {
  AnswerRig rig;
  rig.handle(D::RemoveDirAll{"/remote/dir", 6, true, false});
  rig.answer(dir_of(6, {entry("a"), entry("b")}));
  ASSERT_NE(delete_job_find(rig.jobs(), 6), nullptr);
  EXPECT_EQ(delete_job_find(rig.jobs(), 6)->entries.size(), 2u);
  EXPECT_EQ(rig.ui->calls_of("updateFolderFiles").size(), 1u);
  // A hostile name would become a path of a later removal: the deletion ends instead.
  rig.answer(dir_of(6, {entry("../../etc/passwd")}));
  EXPECT_EQ(delete_job_find(rig.jobs(), 6), nullptr);
  EXPECT_EQ(rig.ui->calls_of("updateFolderFiles").size(), 1u);
  EXPECT_EQ(rig.ui->calls_of("jobError").size(), 1u);
  // A plain browse listing is shown as it came.
  rig.answer(dir_of(99, {entry("x", 3, vqz::FileType{0})}));
  EXPECT_EQ(rig.ui->calls_of("updateFolderFiles").size(), 2u);
}

// Job 7: the local folder /local/dir (entries "a" and "b") being deleted without a question per
// file.
void start_local_deletion(AnswerRig& rig) {
  rig.engine->set_read_files({entry("a"), entry("b")});
  rig.handle(D::RemoveDirAll{"/local/dir", 7, false, false});
  rig.handle(D::SetNoConfirm{7});
  rig.ui->clear();
}

// Once this side's removal of "a" is done, job 7 goes on to remove "b" itself.
void expect_local_removal_of_b_next(AnswerRig& rig) {
  job_status_ui(*rig.loop, rig.jobs(), 7, 0, std::nullopt);
  auto next = rig.queued();
  ASSERT_TRUE(next);
  const auto* remove = std::get_if<D::RemoveFile>(&next->item);
  ASSERT_NE(remove, nullptr);
  EXPECT_EQ(remove->path, "/local/dir/b");
  EXPECT_FALSE(remove->is_remote);
}

TEST(FileAnswers, PeerListingCannotStandInForALocalDeletion) {
  // A local folder being deleted without a question per file: the peer answers with a listing
  // under the same id, naming what this side would then remove ("link" may lead out of the
  // folder, ".hidden" was left out of the deletion).
  AnswerRig rig;
  start_local_deletion(rig);
  for (const char* name : {"link/secret", "../x"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(rig.answer(dir_of(7, {entry(name), entry(".hidden")})));
    EXPECT_TRUE(rig.ui->calls_of("updateFolderFiles").empty());
    EXPECT_TRUE(rig.ui->calls_of("jobError").empty());
    const auto* job = delete_job_find(rig.jobs(), 7);
    ASSERT_NE(job, nullptr);
    ASSERT_EQ(job->entries.size(), 2u);
    EXPECT_EQ(job->entries[1].name, "b");
  }
  // The next removal is still of this side's own listing.
  expect_local_removal_of_b_next(rig);
}

TEST(FileAnswers, PeerOutcomesCannotStandInForALocalDeletion) {
  // A local folder being deleted without a question per file: its removals are this side's own,
  // and the peer answers under the same id as if it had carried one out. Taken as an outcome,
  // its done for the last entry ended the deletion as done with "b" still there.
  AnswerRig rig;
  start_local_deletion(rig);
  vqz::FileResponse done;
  done.mut_done().id = 7;
  done.mut_done().file_num = 1;
  vqz::FileResponse error;
  error.mut_error().id = 7;
  error.mut_error().error = "denied";
  error.mut_error().file_num = 0;
  for (const auto& response : {done, error}) {
    EXPECT_TRUE(rig.answer(response));
    EXPECT_TRUE(rig.ui->calls_of("jobDone").empty());
    EXPECT_TRUE(rig.ui->calls_of("jobError").empty());
    EXPECT_FALSE(rig.queued(std::chrono::milliseconds(0)));
    ASSERT_NE(delete_job_find(rig.jobs(), 7), nullptr);
  }
  expect_local_removal_of_b_next(rig);
}

TEST(FileAnswers, AWaitingJobTakesNothingUntilResumed) {
  // A download and an upload restored from the peer's settings wait for the user; the peer
  // answers them anyway with a list, a block, a digest and a done.
  AnswerRig rig;
  rig.set_peer("1.4.2", "Linux");
  rig.handle(D::AddJob{"/remote/dir", "/local/dir", 0, 5, 0, false, true});
  rig.handle(D::AddJob{"/local/up", "/remote/up", 0, 6, 0, false, false});
  rig.engine->clear();
  rig.ui->clear();
  vqz::FileResponse block;
  block.mut_block().id = 5;
  block.mut_block().data = base::proto::Bytes(std::string_view("abc"));
  vqz::FileResponse digest;
  digest.mut_digest().id = 5;
  vqz::FileResponse done;
  done.mut_done().id = 5;
  EXPECT_TRUE(rig.answer(dir_of(5, {entry("planted")})));
  EXPECT_TRUE(rig.answer(block));
  EXPECT_TRUE(rig.answer(digest));
  EXPECT_TRUE(rig.answer(done));
  done.mut_done().id = 6;
  EXPECT_TRUE(rig.answer(done));
  EXPECT_TRUE(rig.engine->calls().empty());
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_TRUE(rig.ui->calls_of("updateFolderFiles").empty());
  // Neither job has run, so neither is done.
  EXPECT_TRUE(rig.ui->calls_of("jobDone").empty());
  ASSERT_EQ(rig.jobs().write_jobs.size(), 1u);
  EXPECT_TRUE(rig.jobs().write_jobs[0]->files.empty());
  ASSERT_EQ(rig.jobs().read_jobs.size(), 1u);

  // Once the user resumes it, the peer's answers go to the job.
  rig.handle(D::ResumeJob{5, true});
  rig.answer(dir_of(5, {entry("a")}));
  rig.answer(block);
  EXPECT_EQ(rig.engine->calls(),
            (std::vector<std::string>{"job 5 set_files 1", "job 5 write_block 0 3"}));
}

TEST(FileAnswers, BlocksErrorsAndDone) {
  AnswerRig rig;
  rig.download(1);
  rig.download(2, interfaces::kFileTypePrinter);
  rig.handle(D::SendFiles{"/l/up", "/r/up", 0, 3, 0, false, false});
  rig.ui->clear();
  rig.engine->clear();
  rig.peer_log->sent.clear();

  vqz::FileResponse block;
  block.mut_block().id = 55;
  block.mut_block().data = base::proto::Bytes(std::string_view("abc"));
  rig.answer(block);  // no such job: dropped
  block.mut_block().id = 1;
  rig.answer(block);
  EXPECT_EQ(rig.engine->calls(), std::vector<std::string>{"job 1 write_block 0 3"});
  EXPECT_TRUE(rig.sent().empty());

  interfaces::FakeJobAnswers answers;
  answers.write_block = base::make_error("No space left on device");
  answers.print_data = std::vector<std::uint8_t>(12, 0);
  rig.engine->set_answers(answers);
  rig.answer(block);
  EXPECT_TRUE(rig.jobs().write_jobs.size() == 1u);  // only the printer job is left
  ASSERT_EQ(rig.sent().size(), 1u);
  EXPECT_EQ(rig.sent()[0].file_action().cancel().id, 1);
  EXPECT_EQ(rig.ui->calls_of("jobError"),
            std::vector<std::string>{R"([1,"No space left on device",-1])"});

  // An error for an upload takes it out of the read jobs and reports its file number.
  vqz::FileResponse error;
  error.mut_error().id = 3;
  error.mut_error().error = "denied";
  error.mut_error().file_num = 2;
  rig.answer(error);
  EXPECT_TRUE(rig.jobs().read_jobs.empty());
  EXPECT_EQ(rig.ui->calls_of("jobError").back(), R"([3,"denied",2])");

  // The printer job finishes without a page report; an unknown id is reported.
  rig.ui->clear();
  vqz::FileResponse done;
  done.mut_done().id = 2;
  rig.answer(done);
  EXPECT_TRUE(rig.jobs().write_jobs.empty());
  EXPECT_TRUE(rig.ui->calls().empty());
  done.mut_done().id = 8;
  done.mut_done().file_num = 1;
  rig.answer(done);
  EXPECT_EQ(rig.ui->calls_of("jobDone"), std::vector<std::string>{"[8,1]"});
}

TEST(FileAnswers, DigestDecisions) {
  using Kind = interfaces::DigestDecision::Kind;
  struct Case {
    const char* name;
    std::string version;
    Kind kind;
    std::int32_t file_num;
    std::string engine_call;  // what the job was asked
    std::string peer_gets;    // "confirm", "cancel" or ""
    bool asks;
  };
  const Case cases[] = {
      {"confirm, old peer", "1.4.1", Kind::kConfirm, 0, "job 1 download_digest 0 resume 0",
       "confirm", false},
      {"confirm, resuming peer", "1.4.2", Kind::kConfirm, 1, "job 1 download_digest 1 resume 1",
       "confirm", false},
      {"error", "1.4.2", Kind::kError, 0, "job 1 download_digest 0 resume 1", "cancel", false},
      {"ask", "1.4.2", Kind::kAsk, 1, "job 1 download_digest 1 resume 1", "", true},
      {"outside the list", "1.4.2", Kind::kConfirm, 2, "", "", false},
      {"negative file number", "1.4.2", Kind::kConfirm, -1, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerRig rig;
    rig.set_peer(c.version, "Linux");
    rig.download(1);
    rig.answer(dir_of(1, {entry("a"), entry("b")}));
    rig.engine->clear();
    rig.ui->clear();
    interfaces::FakeJobAnswers answers;
    answers.download_digest.kind = c.kind;
    answers.download_digest.error = "digest refused";
    answers.download_digest.confirm.id = 1;
    answers.download_digest.confirm.set_offset_blk(9);
    rig.engine->set_answers(answers);
    vqz::FileResponse digest;
    digest.mut_digest().id = 1;
    digest.mut_digest().file_num = c.file_num;
    digest.mut_digest().is_identical = true;
    rig.answer(digest);
    auto calls = rig.engine->calls();
    if (c.peer_gets == "cancel") {
      EXPECT_EQ(calls.back(), "job 1 close_check");
      calls.pop_back();
    }
    EXPECT_EQ(calls, c.engine_call.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{c.engine_call});
    if (c.peer_gets == "confirm") {
      ASSERT_EQ(rig.sent().size(), 1u);
      EXPECT_EQ(rig.sent()[0].file_action().send_confirm().offset_blk(), 9u);
    } else if (c.peer_gets == "cancel") {
      ASSERT_EQ(rig.sent().size(), 1u);
      EXPECT_TRUE(rig.sent()[0].file_action().has_cancel());
      EXPECT_EQ(rig.ui->calls_of("jobError"),
                std::vector<std::string>{R"([1,"digest refused",-1])"});
    } else {
      EXPECT_TRUE(rig.sent().empty());
    }
    EXPECT_EQ(rig.ui->calls_of("overrideFileConfirm"),
              c.asks ? std::vector<std::string>{R"([1,1,"/local/dir/b",false,true])"}
                     : std::vector<std::string>{});
  }
}

TEST(FileAnswers, UploadDigestAndPeerConfirmation) {
  AnswerRig rig;
  vqz::FileEntry file = entry("a", 10);
  rig.engine->set_read_files({file});
  rig.handle(D::SendFiles{"/l/up", "/r/up", 0, 3, 0, false, false});
  rig.peer_log->sent.clear();
  rig.engine->clear();
  interfaces::FakeJobAnswers answers;
  answers.upload_digest.kind = interfaces::DigestDecision::Kind::kConfirm;
  answers.upload_digest.confirm.id = 3;
  answers.upload_digest.confirm.set_skip(true);
  rig.engine->set_answers(answers);
  vqz::FileResponse digest;
  digest.mut_digest().id = 3;
  digest.mut_digest().is_upload = true;
  rig.answer(digest);
  EXPECT_EQ(rig.engine->calls(),
            (std::vector<std::string>{"job 3 upload_digest 0", "job 3 confirm 0 skip"}));
  ASSERT_EQ(rig.sent().size(), 1u);
  EXPECT_TRUE(rig.sent()[0].file_action().send_confirm().skip());

  rig.engine->clear();
  vqz::FileAction action;
  action.mut_send_confirm().id = 3;
  action.mut_send_confirm().set_offset_blk(4);
  EXPECT_TRUE(rig.run(handle_file_action(*rig.loop, rig.jobs(), action, rig.peer)));
  action.mut_send_confirm().id = 40;
  EXPECT_TRUE(rig.run(handle_file_action(*rig.loop, rig.jobs(), action, rig.peer)));
  EXPECT_EQ(rig.engine->calls(), std::vector<std::string>{"job 3 confirm 0 offset 4"});
}

}  // namespace
}  // namespace libquorvane::client
