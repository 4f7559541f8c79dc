#include "src/server/connection/read_results.h"

#include <gtest/gtest.h>

#include "libs/base/proto/engine.h"
#include "libs/vqz_common/compress/compress.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/server/connection/file_requests.h"
#include "src/server/connection/file_test_support.h"

namespace libquorvane::server::connection {
namespace {

using namespace std::chrono_literals;
using vqz_common::log::LogCapture;
namespace data = ipc::data;

constexpr std::int32_t kConn = 41;

struct Results {
  FileState state;
  interfaces::FakeFileView view;
  ReadResultEffects apply(ipc::Data value) {
    return apply_read_result(state, view, kConn, std::move(value));
  }
};

std::vector<std::uint8_t> directory_bytes(std::int32_t id, std::string path, std::size_t files) {
  vqz::FileDirectory dir;
  dir.id = id;
  dir.path = std::move(path);
  dir.entries = interfaces::fake_files(files, 100);
  return base::proto::write_to_bytes(dir);
}

const vqz::FileTransferError* error_of(const ReadResultEffects& e) {
  if (!e.to_peer || !e.to_peer->file_response().has_error()) return nullptr;
  return &e.to_peer->file_response().error();
}

TEST(ReadResultsTest, ResultsOfUnknownOrEndedJobsAreDropped) {
  Results r;
  r.state.cm_read_job_ids = {1};
  r.state.listing_ids = {1};
  struct Case {
    ipc::Data value;
    std::string line;
  };
  const std::vector<Case> cases = {
      {ipc::Data{data::ReadJobInitResult{7, 0, false, kConn, directory_bytes(7, "/a", 1)}},
       "warning Received ReadJobInitResult for unknown or stale job id=7, ignoring"},
      {ipc::Data{data::FileBlockFromCM{7, 2, {{1, 2}}, false, kConn}},
       "debug Dropping file block for cancelled/unknown job id=7, file_num=2"},
      {ipc::Data{data::FileReadDone{7, 3, kConn}},
       "debug Dropping FileReadDone for cancelled/unknown job id=7, file_num=3"},
      {ipc::Data{data::FileReadError{7, 4, "gone", kConn}},
       "debug Dropping FileReadError for cancelled/unknown job id=7, file_num=4"},
      {ipc::Data{data::FileDigestFromCM{7, 5, 1, 2, false, kConn}},
       "debug Dropping digest for cancelled/unknown job id=7, file_num=5"},
      {ipc::Data{data::AllFilesResult{7, kConn, "/a", directory_bytes(7, "/a", 1)}},
       "debug Dropping AllFilesResult for cancelled/unknown job id=7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture::get().clear();
    auto effects = r.apply(c.value);
    EXPECT_FALSE(effects.to_peer);
    EXPECT_FALSE(effects.audit);
    EXPECT_EQ(LogCapture::count(LogCapture::get().take_with_levels(), c.line), 1u);
  }
  EXPECT_TRUE(r.view.calls().empty());
  EXPECT_EQ(r.state.cm_read_job_ids, (std::set<std::int32_t>{1}));
  EXPECT_EQ(r.state.listing_ids, (std::multiset<std::int32_t>{1}));
}

TEST(ReadResultsTest, DelegatedReadFromStartToEnd) {
  Results r;
  r.state.cm_read_job_ids = {3};
  auto init = r.apply(
      ipc::Data{data::ReadJobInitResult{3, 0, false, kConn, directory_bytes(99, "/home/u/d", 2)}});
  ASSERT_TRUE(init.to_peer && init.to_peer->file_response().has_dir());
  const auto& dir = init.to_peer->file_response().dir();
  EXPECT_EQ(dir.id, 3);  // the job's id, whatever the listing said
  EXPECT_EQ(dir.path, "/home/u/d");
  EXPECT_EQ(dir.entries.size(), 2u);
  ASSERT_TRUE(init.audit);
  EXPECT_EQ(init.audit->first, "/home/u/d");
  EXPECT_EQ(init.audit->second.size(), 2u);

  // A digest leaves the job known, so the block after it is forwarded as it came.
  auto digest = r.apply(ipc::Data{data::FileDigestFromCM{3, 0, 11, 22, true, kConn}});
  ASSERT_TRUE(digest.to_peer);
  const auto& d = digest.to_peer->file_response().digest();
  EXPECT_EQ(std::tuple(d.id, d.file_num, d.last_modified, d.file_size, d.is_upload, d.is_identical,
                       d.transferred_size, d.is_resume),
            std::tuple(3, 0, 11u, 22u, false, false, 0u, true));
  std::vector<std::uint8_t> plain(5 * 1024 * 1024, 'q');
  auto packed = vqz_common::compress::compress(plain);
  auto block = r.apply(ipc::Data{data::FileBlockFromCM{3, 0, {packed}, true, kConn}});
  ASSERT_TRUE(block.to_peer);
  const auto& b = block.to_peer->file_response().block();
  EXPECT_EQ(b.data.view(),
            std::string_view(reinterpret_cast<const char*>(packed.data()), packed.size()));
  EXPECT_TRUE(b.compressed);
  EXPECT_EQ(b.blk_id, 0u);
  auto done = r.apply(ipc::Data{data::FileReadDone{3, 0, kConn}});
  ASSERT_TRUE(done.to_peer && done.to_peer->file_response().has_done());
  EXPECT_TRUE(r.state.cm_read_job_ids.empty());
  EXPECT_FALSE(r.apply(ipc::Data{data::FileBlockFromCM{3, 0, {{1}}, false, kConn}}).to_peer);
  EXPECT_EQ(r.view.calls(),
            (std::vector<std::string>{"begin 41 3 to /home/u/d 2", "progress 41 3 0 5242880",
                                      "finish 41 3 done"}));
}

TEST(ReadResultsTest, FailuresEndTheJob) {
  Results r;
  r.state.cm_read_job_ids = {1, 2, 3};
  LogCapture::get().clear();
  // Bytes that are no FileDirectory: "internal error", and the job is stale from then on.
  auto bad = r.apply(ipc::Data{
      data::ReadJobInitResult{1, 0, false, kConn, std::vector<std::uint8_t>{0x0a, 0xff}}});
  ASSERT_TRUE(error_of(bad));
  EXPECT_EQ(std::tuple(error_of(bad)->id, error_of(bad)->error, error_of(bad)->file_num),
            std::tuple(1, std::string("internal error"), 0));
  EXPECT_EQ(LogCapture::count(LogCapture::get().take_with_levels(),
                              "error Failed to parse FileDirectory: "),
            1u);
  EXPECT_FALSE(r.apply(ipc::Data{data::FileDigestFromCM{1, 0, 1, 1, false, kConn}}).to_peer);

  auto refused = r.apply(
      ipc::Data{data::ReadJobInitResult{2, 0, false, kConn, std::unexpected("No such file")}});
  ASSERT_TRUE(error_of(refused));
  EXPECT_EQ(std::tuple(error_of(refused)->error, error_of(refused)->file_num),
            std::tuple(std::string("No such file"), 0));

  auto failed = r.apply(ipc::Data{data::FileReadError{3, 6, "read failed", kConn}});
  ASSERT_TRUE(error_of(failed));
  EXPECT_EQ(std::tuple(error_of(failed)->error, error_of(failed)->file_num),
            std::tuple(std::string("read failed"), 6));
  EXPECT_TRUE(r.state.cm_read_job_ids.empty());
  EXPECT_EQ(r.view.calls(), (std::vector<std::string>{"finish 41 3 error:read failed"}));
}

TEST(ReadResultsTest, ListingResults) {
  Results r;
  r.state.listing_ids = {1, 1, 2, 3};
  auto listed =
      r.apply(ipc::Data{data::AllFilesResult{1, kConn, "/x", directory_bytes(1, "/x", 4)}});
  ASSERT_TRUE(listed.to_peer && listed.to_peer->file_response().has_dir());
  EXPECT_EQ(listed.to_peer->file_response().dir().entries.size(), 4u);
  EXPECT_FALSE(listed.audit);
  // Answered once per request: the id was asked for twice.
  EXPECT_TRUE(r.apply(ipc::Data{data::AllFilesResult{1, kConn, "/x", directory_bytes(1, "/x", 4)}})
                  .to_peer);
  EXPECT_FALSE(r.apply(ipc::Data{data::AllFilesResult{1, kConn, "/x", directory_bytes(1, "/x", 4)}})
                   .to_peer);

  auto refused =
      r.apply(ipc::Data{data::AllFilesResult{2, kConn, "/y", std::unexpected("denied")}});
  ASSERT_TRUE(error_of(refused));
  EXPECT_EQ(
      std::tuple(error_of(refused)->id, error_of(refused)->error, error_of(refused)->file_num),
      std::tuple(2, std::string("denied"), -1));

  auto bad =
      r.apply(ipc::Data{data::AllFilesResult{3, kConn, "/\xff", std::vector<std::uint8_t>{0x12}}});
  ASSERT_TRUE(error_of(bad));
  EXPECT_EQ(error_of(bad)->file_num, -1);
  EXPECT_TRUE(error_of(bad)->error.starts_with("deserialize failed for /\xff: "))
      << error_of(bad)->error;
  EXPECT_GT(error_of(bad)->error.size(), std::string_view("deserialize failed for /\xff: ").size());
  EXPECT_TRUE(r.state.listing_ids.empty());
}

TEST(ReadResultsTest, ReadJobsStepOnTheFileTimer) {
  testing::FileFixture f;
  f.jobs->finish_on_step = true;
  f.start();
  f.act(testing::send_action(8, "/srv/a"));
  auto listing = f.next();
  ASSERT_TRUE(listing && listing->file_response().has_dir());
  // The timer was set to 1 ms: the next tick steps the job, which ends.
  f.h.advance(2ms, 1ms);
  auto done = f.next();
  ASSERT_TRUE(done && done->file_response().has_done());
  EXPECT_EQ(done->file_response().done().id, 8);
  f.sync();
  EXPECT_EQ(f.view->calls().back(), "finish 41 8 done");
  auto logs = testing::transfer_logs(f.cm());
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0],
            (std::pair<std::string, std::string>{
                "transfer", "[{\"id\":8,\"done\":false,\"cancel\":false,\"error\":\"\"}]"}));
  f.h.on_strand([&] { EXPECT_TRUE(f.h.conn->file_state.read_jobs.empty()); });

  // A step that fails ends the connection.
  f.jobs->finish_on_step = false;
  f.jobs->step_error = "read failed";
  f.act(testing::send_action(9, "/srv/b"));
  ASSERT_TRUE(f.next());
  f.h.advance(2ms, 1ms);
  EXPECT_TRUE(f.h.wait_done());
}

}  // namespace
}  // namespace libquorvane::server::connection
