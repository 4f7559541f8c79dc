#include "src/server/connection/engine_file_jobs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "libs/base/fs/folder_open_watch_test_support.h"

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
  interfaces::ReadJobOrder order;
  order.id = 3;
  order.source = dir.path;
  order.overwrite_detection = true;
  auto job = jobs->new_read(order);
  ASSERT_TRUE(job) << job.error().message();
  ASSERT_EQ((*job)->files().size(), 1u);
  interfaces::ReadJobs list;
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
  EXPECT_EQ(step->finished[0].second, interfaces::FileEntryEnd::done());
  ASSERT_TRUE(step->transfer_log);
  EXPECT_EQ(nlohmann::json::parse(*step->transfer_log)["done"], true);
  EXPECT_TRUE(list.empty());
}

TEST(EngineFileJobs, SkippedOnlyFileEndsAsSkippedAndListingsStopPastTheLimit) {
  TempDir dir;
  for (int i = 0; i < 5; ++i) std::ofstream(dir.path + "/f" + std::to_string(i)) << "x";
  auto jobs = engine_file_jobs([] { return false; }, [] { return std::size_t{2}; });
  auto listed = jobs->list_recursive(dir.path, false, 2, nullptr);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 3u);

  // In a tree, the walk stops where the limit is passed: the folders after that are never
  // read (a walk that read all and cut afterwards opens every one).
  TempDir tree;
  std::vector<std::string> folders;
  for (int d = 0; d < 50; ++d) {
    folders.push_back(tree.path + "/d" + std::to_string(d));
    stdfs::create_directories(folders.back());
    for (int f = 0; f < 10; ++f) std::ofstream(folders.back() + "/f" + std::to_string(f)) << "x";
  }
  {
    base::fs::testing::FolderOpenWatch watch(folders);
    ASSERT_TRUE(watch.ready());
    auto bounded = jobs->list_recursive(tree.path, false, 15, nullptr);
    ASSERT_TRUE(bounded);
    EXPECT_EQ(bounded->size(), 16u);
    EXPECT_EQ(watch.opened().size(), 2u);
  }
  {
    // The connection has gone: the walk ends before it reads anything below.
    base::fs::testing::FolderOpenWatch watch(folders);
    std::atomic<bool> stop{true};
    auto stopped = jobs->list_recursive(tree.path, false, SIZE_MAX, &stop);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(watch.opened().empty());
  }
  {
    // A job made from a listing does not walk the tree again.
    auto all = jobs->list_recursive(tree.path, false, SIZE_MAX, nullptr);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 500u);
    base::fs::testing::FolderOpenWatch watch(folders);
    interfaces::ReadJobOrder order;
    order.id = 4;
    order.source = tree.path;
    order.listed = *all;
    auto job = jobs->new_read(order);
    ASSERT_TRUE(job) << job.error().message();
    EXPECT_EQ((*job)->files().size(), 500u);
    EXPECT_TRUE(watch.opened().empty());
    order.source = std::string("/bad\xff");
    EXPECT_EQ(jobs->new_read(order).error().message(), "Invalid path");
  }

  interfaces::ReadJobOrder order;
  order.id = 8;
  order.source = dir.path + "/f0";
  order.overwrite_detection = true;
  interfaces::ReadJobs list;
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
  EXPECT_EQ(step->finished[0].second, interfaces::FileEntryEnd::failed("skipped"));
  EXPECT_TRUE(list.empty());

  interfaces::ReadJobOrder missing;
  missing.source = dir.path + "/none";
  EXPECT_EQ(jobs->new_read(missing).error().message(), "Not exists");
}

}  // namespace
}  // namespace libquorvane::server::connection
