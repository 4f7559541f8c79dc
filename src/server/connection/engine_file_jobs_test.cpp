#include "src/server/connection/engine_file_jobs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace libquorvane::server::connection {
namespace {

namespace stdfs = std::filesystem;

struct TempDir {
  TempDir() {
    std::string pattern = (stdfs::temp_directory_path() / "engine-jobs-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { stdfs::remove_all(path); }
  std::string path;
};

std::string kinds(const std::vector<vqz::Message>& messages) {
  std::string out;
  for (const auto& m : messages) {
    const auto& r = m.file_response();
    if (!out.empty()) out += ",";
    if (r.has_digest()) out += "digest";
    if (r.has_block()) out += "block" + std::to_string(r.block().data.size());
    if (r.has_done()) out += "done";
    if (r.has_error()) out += "error:" + r.error().error;
  }
  return out;
}

TEST(EngineFileJobs, ReadJobWaitsForTheAnswerThenSendsItsFileAndEnds) {
  TempDir dir;
  std::ofstream(dir.path + "/a.txt") << std::string(1000, 'x');
  auto jobs = engine_file_jobs([] { return false; }, [] { return std::size_t{10}; });
  ports::ReadJobOrder order;
  order.id = 3;
  order.source = dir.path;
  order.overwrite_detection = true;
  auto job = jobs->new_read(order);
  ASSERT_TRUE(job) << job.error().message();
  ASSERT_EQ((*job)->files().size(), 1u);
  ports::ReadJobs list;
  list.push_back(std::move(*job));

  auto step = jobs->step_read_jobs(list);
  ASSERT_TRUE(step);
  EXPECT_EQ(kinds(step->to_peer), "digest");
  EXPECT_EQ(kinds(jobs->step_read_jobs(list)->to_peer), "");

  vqz::FileTransferSendConfirmRequest answer;
  answer.id = 3;
  answer.file_num = 0;
  answer.set_offset_blk(0);
  list.front()->confirm(answer);
  step = jobs->step_read_jobs(list);
  ASSERT_TRUE(step);
  ASSERT_EQ(step->to_peer.size(), 1u);
  EXPECT_TRUE(step->to_peer[0].file_response().block().compressed);
  ASSERT_EQ(step->progress.size(), 1u);
  EXPECT_EQ(step->progress[0].bytes, 1000u);
  EXPECT_EQ(kinds(jobs->step_read_jobs(list)->to_peer), "block0");
  step = jobs->step_read_jobs(list);
  EXPECT_EQ(kinds(step->to_peer), "done");
  ASSERT_EQ(step->finished.size(), 1u);
  EXPECT_EQ(step->finished[0].first, 3);
  EXPECT_EQ(step->finished[0].second, ports::FileEntryEnd::done());
  ASSERT_TRUE(step->transfer_log);
  EXPECT_EQ(nlohmann::json::parse(*step->transfer_log)["done"], true);
  EXPECT_TRUE(list.empty());
}

TEST(EngineFileJobs, SkippedOnlyFileEndsAsSkippedAndListingsStopPastTheLimit) {
  TempDir dir;
  for (int i = 0; i < 5; ++i) std::ofstream(dir.path + "/f" + std::to_string(i)) << "x";
  auto jobs = engine_file_jobs([] { return false; }, [] { return std::size_t{2}; });
  auto listed = jobs->list_recursive(dir.path, false, 2);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 3u);

  ports::ReadJobOrder order;
  order.id = 8;
  order.source = dir.path + "/f0";
  order.overwrite_detection = true;
  ports::ReadJobs list;
  list.push_back(std::move(*jobs->new_read(order)));
  EXPECT_EQ(kinds(jobs->step_read_jobs(list)->to_peer), "digest");
  vqz::FileTransferSendConfirmRequest answer;
  answer.id = 8;
  answer.set_skip(true);
  list.front()->confirm(answer);
  auto step = jobs->step_read_jobs(list);
  ASSERT_TRUE(step);
  EXPECT_EQ(kinds(step->to_peer), "error:skipped");
  ASSERT_EQ(step->finished.size(), 1u);
  EXPECT_EQ(step->finished[0].second, ports::FileEntryEnd::failed("skipped"));
  EXPECT_TRUE(list.empty());

  ports::ReadJobOrder missing;
  missing.source = dir.path + "/none";
  EXPECT_EQ(jobs->new_read(missing).error().message(), "Not exists");
}

}  // namespace
}  // namespace libquorvane::server::connection
