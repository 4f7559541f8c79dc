// The program's transfer engine with an upload job of one engine feeding a download job of
// another, as two sessions would: trees arrive identical (bytes and modification times), files
// in the way are skipped, replaced or asked about, an interrupted file resumes at its staging
// size with only the rest sent, and a resume the sender cannot carry out fails that file. An
// upload into the receiving job the controlled side holds resumes at that job's staging size.

#include "src/client/interfaces/engine_transfer_jobs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "libs/base/fs/download/block_writer.h"
#include "libs/base/fs/download/confirm.h"
#include "libs/base/fs/download/digest_check.h"
#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/compress/compress.h"
#include "libs/vqz_common/transport/recording_transport_test_support.h"
#include "src/client/interfaces/transfer_jobs.h"
#include "tests/support/run_task.h"

namespace libquorvane::client::interfaces {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using vqz_common::transport::testing::recording_stream;
using vqz_common::transport::testing::SentLog;

using test_support::run;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

void write(const fs::path& path, const std::string& data, std::int64_t mtime) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::int64_t mtime(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

// Every regular file below `root`: relative name -> (bytes, modification time).
std::map<std::string, std::pair<std::string, std::int64_t>> tree(const fs::path& root) {
  std::map<std::string, std::pair<std::string, std::int64_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      out[fs::relative(e.path(), root).string()] = {read(e.path()), mtime(e.path())};
    }
  }
  return out;
}

class EngineTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("engine-transfer-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    src_ = root_ / "src";
    dst_ = root_ / "dst";
    fs::create_directories(src_);
    fs::create_directories(dst_);
  }
  void TearDown() override { fs::remove_all(root_); }

  TransferJobOrder order(bool download, std::string local) {
    TransferJobOrder o;
    o.id = 5;
    o.remote = "/peer/tree";
    o.local = std::move(local);
    o.is_remote = download;
    o.enable_overwrite_detection = true;
    return o;
  }

  // Runs the upload of `src_` into a download to `dst_` until neither has anything to do, the
  // download getting at most `block_limit` blocks. What the download side decided on each
  // digest, and the upload's errors, are recorded.
  void transfer(TransferJob& download, TransferJobs& uploads, std::size_t block_limit = SIZE_MAX) {
    auto log = std::make_shared<SentLog>();
    auto& sent = log->sent;
    vqz_common::transport::FramedStream peer = recording_stream(log);
    if (download.files.empty()) {
      ASSERT_TRUE(download.set_files(uploads.front()->files));
    }
    for (int round = 0; round < 100000 && !uploads.empty(); ++round) {
      sent.clear();
      run(engine_->handle_read_jobs(uploads, peer));
      if (sent.empty()) break;
      for (auto& message : sent) {
        ASSERT_TRUE(message.has_file_response()) << round;
        auto& response = message.mut_file_response();
        if (response.has_block()) {
          auto& block = response.mut_block();
          if (blocks_ == block_limit) return;
          ++blocks_;
          const auto plain = block.compressed
                                 ? vqz_common::compress::decompress(block.data.span()).size()
                                 : block.data.size();
          payload_ += plain;
          auto written = run(download.write_block(std::move(block)));
          ASSERT_TRUE(written) << written.error().message();
        } else if (response.has_digest()) {
          auto decision = download.download_digest(response.digest(), true);
          decisions_.push_back(decision.kind);
          if (decision.kind == DigestDecision::Kind::kConfirm) {
            offsets_.push_back(decision.confirm.has_offset_blk()
                                   ? static_cast<std::int64_t>(decision.confirm.offset_blk())
                                   : -1);
            run(uploads.front()->confirm(decision.confirm));
          } else {
            return;  // the user would be asked; nothing is sent meanwhile
          }
        } else if (response.has_done()) {
          done_file_nums_.push_back(response.done().file_num);
          auto finished = download.finish_file(response.done().file_num);
          if (!finished) done_errors_.push_back(finished.error().message());
        } else if (response.has_error()) {
          errors_.push_back(response.error().error);
        }
      }
    }
  }

  // Runs the upload into `receiver`, a job that writes it as the controlled side's manager does
  // (the ordinary branch), the receiver getting at most `block_limit` blocks: each digest is
  // answered from the receiver's copy, and an answer the upload gives is applied at both ends.
  void upload_into(base::fs::TransferJob& receiver, TransferJobs& uploads,
                   std::size_t block_limit = SIZE_MAX) {
    namespace dl = base::fs::download;
    auto log = std::make_shared<SentLog>();
    auto& sent = log->sent;
    vqz_common::transport::FramedStream peer = recording_stream(log);
    for (int round = 0; round < 100000 && !uploads.empty(); ++round) {
      sent.clear();
      run(engine_->handle_read_jobs(uploads, peer));
      if (sent.empty()) break;
      for (auto& message : sent) {
        ASSERT_TRUE(message.has_file_response()) << round;
        auto& response = message.mut_file_response();
        if (response.has_block()) {
          auto& block = response.mut_block();
          if (blocks_ == block_limit) return;
          ++blocks_;
          payload_ += block.data.size();
          auto written = dl::download_job_run(receiver, std::move(block),
                                              &vqz_common::compress::decompress_block);
          ASSERT_TRUE(written) << written.error().message();
        } else if (response.has_digest()) {
          const auto& digest = response.digest();
          auto checked = dl::write_job_check_digest(receiver, digest.is_resume, digest);
          ASSERT_TRUE(checked) << checked.error().message();
          if (std::holds_alternative<dl::NoSuchFile>(*checked)) {
            vqz::FileTransferSendConfirmRequest start;
            start.id = digest.id;
            start.file_num = digest.file_num;
            start.set_offset_blk(0);
            run(uploads.front()->confirm(start));
            continue;
          }
          auto reply = std::get<dl::NeedConfirm>(*checked).digest;
          reply.is_upload = true;
          auto decision = uploads.front()->upload_digest(reply);
          decisions_.push_back(decision.kind);
          if (decision.kind != DigestDecision::Kind::kConfirm) return;  // the user is asked
          offsets_.push_back(decision.confirm.has_offset_blk()
                                 ? static_cast<std::int64_t>(decision.confirm.offset_blk())
                                 : -1);
          run(uploads.front()->confirm(decision.confirm));
          auto applied = dl::transfer_job_confirm(receiver, decision.confirm);
          ASSERT_TRUE(applied) << applied.error().message();
        } else if (response.has_done()) {
          auto finished = dl::finish_current_file(receiver);
          ASSERT_TRUE(finished) << finished.error().message();
        } else if (response.has_error()) {
          errors_.push_back(response.error().error);
        }
      }
    }
  }

  std::shared_ptr<TransferEngine> engine_ = engine_transfer_engine();
  fs::path root_;
  fs::path src_;
  fs::path dst_;
  std::size_t blocks_ = 0;
  std::uint64_t payload_ = 0;
  std::vector<DigestDecision::Kind> decisions_;
  std::vector<std::int64_t> offsets_;
  std::vector<std::string> errors_;
  // The download's finish at the peer's done, when it failed.
  std::vector<std::string> done_errors_;
  // The file numbers of the peer's done messages.
  std::vector<std::int32_t> done_file_nums_;
};

TEST_F(EngineTransfer, ATreeArrivesWithItsBytesAndTimes) {
  write(src_ / "empty.txt", "", 1'600'000'000);
  write(src_ / "a" / "b" / "deep.bin", random_bytes(300'000, 1), 1'500'000'000);
  write(src_ / "a" / "text.txt", std::string(262'144, 'x') + "end", 1'234'567'890);
  write(src_ / "photo.JPG", random_bytes(131'072, 2), 1'000'000'000);
  write(src_ / "a" / "one.bin", "1", 86'400);
  auto upload = engine_->new_read(order(false, src_.string()));
  ASSERT_TRUE(upload) << upload.error().message();
  EXPECT_EQ((*upload)->total_size, 300'000u + 262'147u + 131'072u + 1u);
  auto download = engine_->new_write(order(true, dst_.string()));
  ASSERT_TRUE(download);
  TransferJobs uploads;
  uploads.push_back(std::move(*upload));
  transfer(**download, uploads);
  EXPECT_TRUE(uploads.empty());
  EXPECT_TRUE(errors_.empty()) << errors_.front();
  EXPECT_TRUE(done_errors_.empty()) << done_errors_.front();
  // The done names no file (the sender's count after the last one), yet the last file is
  // finished with the others.
  EXPECT_EQ(done_file_nums_, std::vector<std::int32_t>{5});
  EXPECT_EQ(tree(dst_), tree(src_));
  EXPECT_EQ(decisions_.size(), 5u);
  // No companion file is left.
  for (const auto& e : fs::recursive_directory_iterator(dst_)) {
    EXPECT_NE(e.path().extension(), ".download") << e.path();
    EXPECT_NE(e.path().extension(), ".digest") << e.path();
  }
}

TEST_F(EngineTransfer, AFileInTheWayIsSkippedReplacedOrAskedAbout) {
  struct Case {
    OverwriteAnswer answer;
    bool replaced;
    bool asked;
  };
  for (const Case c :
       {Case{OverwriteAnswer::kSkip, false, false}, Case{OverwriteAnswer::kOverwrite, true, false},
        Case{OverwriteAnswer::kNone, false, true}}) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    decisions_.clear();
    fs::remove_all(dst_);
    write(src_ / "f.bin", random_bytes(200'000, 3), 1'700'000'000);
    write(dst_ / "f.bin", "old", 1'100'000'000);
    auto upload = engine_->new_read(order(false, src_.string()));
    auto download = engine_->new_write(order(true, dst_.string()));
    ASSERT_TRUE(upload && download);
    (*download)->overwrite_answer = c.answer;
    TransferJobs uploads;
    uploads.push_back(std::move(*upload));
    transfer(**download, uploads);
    ASSERT_EQ(decisions_.size(), 1u);
    EXPECT_EQ(decisions_[0] == DigestDecision::Kind::kAsk, c.asked);
    EXPECT_EQ(read(dst_ / "f.bin"), c.replaced ? read(src_ / "f.bin") : "old");
    EXPECT_EQ(mtime(dst_ / "f.bin"), c.replaced ? 1'700'000'000 : 1'100'000'000);
    EXPECT_FALSE(fs::exists(dst_ / "f.bin.download"));
  }
}

TEST_F(EngineTransfer, ADownloadIsDoneOnlyWhenEveryFileIsAtItsPlace) {
  // A file skipped while only a staging file of another copy stood in the way never arrived; one
  // skipped while the target was there is kept.
  struct Case {
    std::string in_the_way;
    bool done;
  };
  for (const Case& c :
       {Case{"f.bin.download", false}, Case{"f.bin.digest", false}, Case{"f.bin", true}}) {
    SCOPED_TRACE(c.in_the_way);
    decisions_.clear();
    done_errors_.clear();
    fs::remove_all(dst_);
    write(src_ / "f.bin", random_bytes(200'000, 5), 1'700'000'000);
    write(src_ / "g.txt", "g", 1'700'000'001);
    write(dst_ / c.in_the_way, "leftover", 1'100'000'000);
    auto upload = engine_->new_read(order(false, src_.string()));
    auto download = engine_->new_write(order(true, dst_.string()));
    ASSERT_TRUE(upload && download);
    (*download)->overwrite_answer = OverwriteAnswer::kSkip;
    TransferJobs uploads;
    uploads.push_back(std::move(*upload));
    transfer(**download, uploads);
    EXPECT_TRUE(uploads.empty());
    EXPECT_EQ(read(dst_ / "g.txt"), "g");
    if (c.done) {
      EXPECT_TRUE(done_errors_.empty()) << done_errors_.front();
    } else {
      EXPECT_FALSE(fs::exists(dst_ / "f.bin"));
      EXPECT_EQ(done_errors_, std::vector<std::string>{"file not received: f.bin"});
    }
  }
}

TEST_F(EngineTransfer, AnInterruptedFileResumesAtItsStagingSizeWithOnlyTheRestSent) {
  const std::string big = random_bytes(1'000'000, 4);
  write(src_ / "big.bin", big, 1'650'000'000);
  write(src_ / "small.txt", "small", 1'650'000'001);
  {
    auto upload = engine_->new_read(order(false, src_.string()));
    auto download = engine_->new_write(order(true, dst_.string()));
    ASSERT_TRUE(upload && download);
    TransferJobs uploads;
    uploads.push_back(std::move(*upload));
    transfer(**download, uploads, 3);  // the session ends after three blocks
  }
  ASSERT_TRUE(fs::exists(dst_ / "big.bin.download"));
  ASSERT_TRUE(fs::exists(dst_ / "big.bin.digest"));
  const auto staged = fs::file_size(dst_ / "big.bin.download");
  ASSERT_GT(staged, 0u);
  ASSERT_LT(staged, big.size());
  EXPECT_FALSE(fs::exists(dst_ / "big.bin"));
  const bool small_done = fs::exists(dst_ / "small.txt");

  // A new session takes the job up again.
  blocks_ = 0;
  payload_ = 0;
  offsets_.clear();
  auto upload = engine_->new_read(order(false, src_.string()));
  auto download = engine_->new_write(order(true, dst_.string()));
  ASSERT_TRUE(upload && download);
  (*download)->resume = true;
  // A file that arrived whole is not sent again.
  (*download)->overwrite_answer = OverwriteAnswer::kSkip;
  TransferJobs uploads;
  uploads.push_back(std::move(*upload));
  transfer(**download, uploads);
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(tree(dst_), tree(src_));
  EXPECT_NE(std::find(offsets_.begin(), offsets_.end(), static_cast<std::int64_t>(staged)),
            offsets_.end());
  EXPECT_EQ(payload_, big.size() - staged + (small_done ? 0 : 5));
  EXPECT_FALSE(fs::exists(dst_ / "big.bin.digest"));
}

TEST_F(EngineTransfer, AResumeTheSenderCannotCarryOutFailsThatFileAndSendsNoData) {
  write(src_ / "gone.bin", random_bytes(50'000, 5), 1'650'000'000);
  auto upload = engine_->new_read(order(false, src_.string()));
  ASSERT_TRUE(upload);
  fs::remove(src_ / "gone.bin");
  vqz::FileTransferSendConfirmRequest answer;
  answer.id = 5;
  answer.file_num = 0;
  answer.set_offset_blk(4096);
  run((*upload)->confirm(answer));
  TransferJobs uploads;
  uploads.push_back(std::move(*upload));
  auto log = std::make_shared<SentLog>();
  auto& sent = log->sent;
  vqz_common::transport::FramedStream peer = recording_stream(log);
  for (int i = 0; i < 5 && !uploads.empty(); ++i) run(engine_->handle_read_jobs(uploads, peer));
  bool error_for_file = false;
  for (const auto& m : sent) {
    ASSERT_TRUE(m.has_file_response());
    EXPECT_FALSE(m.file_response().has_block() && !m.file_response().block().data.empty());
    if (m.file_response().has_error() && m.file_response().error().file_num == 0)
      error_for_file = true;
  }
  EXPECT_TRUE(error_for_file);
}

TEST_F(EngineTransfer, AListThatLeavesTheFolderOrNamesNothingIsRefused) {
  auto download = engine_->new_write(order(true, dst_.string()));
  ASSERT_TRUE(download);
  auto entry = [](std::string name) {
    vqz::FileEntry e;
    e.name = std::move(name);
    return e;
  };
  for (const auto& name : {std::string("../x"), std::string("/etc/x"), std::string("a\0b", 3)}) {
    auto taken = (*download)->set_files({entry(name)});
    EXPECT_FALSE(taken) << name;
  }
  auto empty = (*download)->set_files({entry("a"), entry("")});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty file name in multi-file transfer");
  ASSERT_TRUE((*download)->set_files({entry("a")}));
  auto again = (*download)->set_files({entry("b")});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "cannot replace an accepted download file list");
}

// The controlled side's manager writes an upload with the ordinary branch: a new session's upload
// that resumes the job is offered the staging file at its size and resumes there without asking,
// while the files that arrived whole are replaced (written again before the resumed one, their
// file still open in the receiver when the resumed file's answer comes), and nothing else is sent.
TEST_F(EngineTransfer, AnUploadResumesAtTheReceiversStagingSizeWithOnlyTheRestSent) {
  const std::string big = random_bytes(1'000'000, 6);
  // Several small files, so that some come before the big one in the listing.
  for (int i = 0; i < 6; ++i) {
    write(src_ / ("f" + std::to_string(i) + ".txt"), random_bytes(20'000 + i, 7 + i),
          1'650'000'001 + i);
  }
  write(src_ / "big.bin", big, 1'650'000'000);
  const auto receiver = [&](const TransferJob& upload) {
    auto job =
        base::fs::transfer_job_new_write(5, base::fs::TransferJobType::Generic, "",
                                         base::fs::LocalPath{dst_.string()}, 0, false, false, true);
    job.files = upload.files;
    return job;
  };
  std::size_t before_big = 0;
  {
    auto upload = engine_->new_read(order(false, src_.string()));
    ASSERT_TRUE(upload);
    auto job = receiver(**upload);
    TransferJobs uploads;
    uploads.push_back(std::move(*upload));
    // The session ends in the middle of the big file.
    std::size_t limit = 0;
    for (const auto& entry : uploads.front()->files) {
      limit += (entry.size + 131'071) / 131'072 + 1;
      if (entry.name == "big.bin") break;
      ++before_big;
    }
    upload_into(job, uploads, limit - 4);
  }
  ASSERT_GT(before_big, 0u) << "the listing put the big file first";
  ASSERT_TRUE(fs::exists(dst_ / "big.bin.digest"));
  const auto staged = fs::file_size(dst_ / "big.bin.download");
  ASSERT_GT(staged, 0u);
  ASSERT_LT(staged, big.size());
  std::uint64_t all = 0;
  for (const auto& [name, file] : tree(src_)) all += file.first.size();

  blocks_ = 0;
  payload_ = 0;
  offsets_.clear();
  auto upload = engine_->new_read(order(false, src_.string()));
  ASSERT_TRUE(upload);
  (*upload)->resume = true;
  (*upload)->overwrite_answer = OverwriteAnswer::kOverwrite;
  auto job = receiver(**upload);
  TransferJobs uploads;
  uploads.push_back(std::move(*upload));
  upload_into(job, uploads);
  EXPECT_TRUE(uploads.empty());
  EXPECT_TRUE(errors_.empty()) << ::testing::PrintToString(errors_);
  EXPECT_TRUE(tree(dst_) == tree(src_));  // (their bytes are too many to print)
  EXPECT_EQ(std::count(offsets_.begin(), offsets_.end(), static_cast<std::int64_t>(staged)), 1);
  EXPECT_EQ(payload_, all - staged);
  EXPECT_FALSE(fs::exists(dst_ / "big.bin.digest"));
  EXPECT_FALSE(fs::exists(dst_ / "big.bin.download"));
}

// Over many calls to a slow peer every file's blocks go out in order, each file ended by one
// empty block and the job by one done after all of them; a file gone since the listing is
// reported in its place while the rest is sent. A peer whose send fails mid-file ends the call at
// that send, and nothing is sent after it.
TEST_F(EngineTransfer, BlocksOfATreeKeepTheirOrderOverManyCallsAndStopAtAFailedSend) {
  const std::vector<std::size_t> sizes = {0, 1, 131'071, 131'072, 131'073, 262'144, 700'001, 5};
  std::vector<std::string> data;
  for (std::size_t i = 0; i < 24; ++i) {
    data.push_back(random_bytes(sizes[i % sizes.size()], static_cast<unsigned>(100 + i)));
    char name[16];
    std::snprintf(name, sizeof name, "f%02zu.bin", i);
    write(src_ / name, data.back(), 1'600'000'000);
  }
  const auto new_upload = [&] {
    auto o = order(false, src_.string());
    o.enable_overwrite_detection = false;
    auto upload = engine_->new_read(o);
    EXPECT_TRUE(upload);
    return std::move(*upload);
  };
  {
    TransferJobs uploads;
    uploads.push_back(new_upload());
    const auto files = uploads.front()->files;
    ASSERT_EQ(files.size(), data.size());
    const auto gone =
        static_cast<std::size_t>(std::find_if(files.begin(), files.end(),
                                              [](const auto& e) { return e.name == "f10.bin"; }) -
                                 files.begin());
    fs::remove(src_ / "f10.bin");
    auto log = std::make_shared<SentLog>();
    auto& sent = log->sent;
    log->send_time = std::chrono::microseconds(1000);
    vqz_common::transport::FramedStream peer = recording_stream(log);
    int calls = 0;
    for (; calls < 10'000 && !uploads.empty(); ++calls)
      run(engine_->handle_read_jobs(uploads, peer));
    ASSERT_TRUE(uploads.empty());
    EXPECT_GT(calls, 2);  // more than one call's worth of steps
    std::vector<std::string> arrived(files.size());
    std::vector<int> ends(files.size(), 0);
    std::vector<std::pair<std::int32_t, std::string>> errors;
    std::int32_t last_file = -1;
    bool done = false;
    for (auto& message : sent) {
      ASSERT_FALSE(done) << "a message after done";
      auto& response = message.mut_file_response();
      if (response.has_done()) {
        done = true;
      } else if (response.has_error()) {
        errors.emplace_back(response.error().file_num, response.error().error);
      } else {
        const auto& block = response.block();
        ASSERT_GE(block.file_num, last_file);
        ASSERT_LT(static_cast<std::size_t>(block.file_num), files.size());
        if (last_file >= 0 && block.file_num > last_file) {
          EXPECT_EQ(ends[static_cast<std::size_t>(last_file)], 1) << last_file;
        }
        last_file = block.file_num;
        const auto n = static_cast<std::size_t>(block.file_num);
        ASSERT_EQ(ends[n], 0) << "a block after the end of file " << n;
        if (block.data.size() == 0) {
          ++ends[n];
          continue;
        }
        const auto plain = block.compressed ? vqz_common::compress::decompress(block.data.span())
                                            : std::vector<std::uint8_t>(block.data.span().begin(),
                                                                        block.data.span().end());
        arrived[n].append(plain.begin(), plain.end());
      }
    }
    EXPECT_TRUE(done);
    // The file that cannot be opened is reported with the number the job moved on to.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, static_cast<std::int32_t>(gone + 1));
    for (std::size_t n = 0; n < files.size(); ++n) {
      SCOPED_TRACE(files[n].name);
      EXPECT_EQ(ends[n], n == gone ? 0 : 1);
      EXPECT_TRUE(arrived[n] ==
                  (n == gone ? std::string() : data[std::stoul(files[n].name.substr(1, 2))]));
    }
  }
  // A send that fails: the call ends at it, after one failed attempt; nothing is sent after.
  for (std::size_t fail_after : {0u, 1u, 2u, 3u, 5u, 8u, 13u}) {
    SCOPED_TRACE(fail_after);
    auto engine = engine_transfer_engine();
    TransferJobs uploads;
    {
      auto o = order(false, src_.string());
      o.enable_overwrite_detection = false;
      auto upload = engine->new_read(o);
      ASSERT_TRUE(upload);
      uploads.push_back(std::move(*upload));
    }
    auto log = std::make_shared<SentLog>();
    log->fail_after = fail_after;
    vqz_common::transport::FramedStream peer = recording_stream(log);
    run(engine->handle_read_jobs(uploads, peer));
    EXPECT_EQ(log->failed, 1u);
    EXPECT_EQ(log->sent.size(), fail_after);
  }
}

// Blocks read ahead of the sending: an answer for the file being read (which may move it) and a
// file that grows meanwhile leave every file whole, each block following the one before (no gap,
// nothing twice), and a job dropped with blocks being read ahead takes nothing down with it.
TEST_F(EngineTransfer, BlocksReadAheadFollowEachOtherWhenTheFileIsAnsweredGrowsOrGoes) {
  const std::string big = random_bytes(41 * 131'072 + 777, 7);
  const std::string grown = random_bytes(3 * 131'072 + 5, 8);
  write(src_ / "a.bin", big, 1'600'000'000);
  write(src_ / "b.bin", big, 1'600'000'000);
  const auto start = [&](TransferEngine& engine) {
    auto o = order(false, src_.string());
    o.enable_overwrite_detection = false;
    auto upload = engine.new_read(o);
    EXPECT_TRUE(upload);
    TransferJobs uploads;
    uploads.push_back(std::move(*upload));
    return uploads;
  };
  // Each file's bytes as the blocks carry them, in order.
  const auto arrived = [](std::vector<vqz::Message>& sent,
                          std::map<std::int32_t, std::string>& out) {
    for (auto& message : sent) {
      if (!message.file_response().has_block()) continue;
      const auto& block = message.file_response().block();
      const auto plain = block.compressed ? vqz_common::compress::decompress(block.data.span())
                                          : std::vector<std::uint8_t>(block.data.span().begin(),
                                                                      block.data.span().end());
      out[block.file_num].append(plain.begin(), plain.end());
    }
    sent.clear();
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    write(src_ / "b.bin", big, 1'600'000'000);
    auto engine = engine_transfer_engine();
    auto uploads = start(*engine);
    ASSERT_EQ(uploads.front()->files.size(), 2u);
    const std::int32_t b = uploads.front()->files[0].name == "b.bin" ? 0 : 1;
    auto log = std::make_shared<SentLog>();
    vqz_common::transport::FramedStream peer = recording_stream(log);
    std::map<std::int32_t, std::string> files;
    for (int call = 0; call < 10'000 && !uploads.empty(); ++call) {
      run(engine->handle_read_jobs(uploads, peer));
      arrived(log->sent, files);
      if (uploads.empty()) break;
      auto& job = *uploads.front();
      if (call % 3 == round % 3) {
        // An answer for the file being read, one that keeps it where it is.
        vqz::FileTransferSendConfirmRequest answer;
        answer.id = job.id();
        answer.file_num = job.file_num;
        answer.set_offset_blk(0);
        run(job.confirm(answer));
      }
      if (call == 1 + round % 4) {
        std::ofstream(src_ / "b.bin", std::ios::binary | std::ios::app) << grown;
      }
    }
    ASSERT_TRUE(uploads.empty());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(files[1 - b] == big) << files[1 - b].size();
    // The file that grew: what was there when it was opened, then what came after it, as far as
    // its reading got.
    const std::string whole = big + grown;
    EXPECT_GE(files[b].size(), big.size());
    EXPECT_TRUE(whole.compare(0, files[b].size(), files[b]) == 0) << files[b].size();
  }
  // Dropped with blocks being read ahead: the reading ends before the job's file closes.
  for (int calls = 1; calls < 6; ++calls) {
    auto engine = engine_transfer_engine();
    auto uploads = start(*engine);
    auto log = std::make_shared<SentLog>();
    vqz_common::transport::FramedStream peer = recording_stream(log);
    for (int call = 0; call < calls; ++call) run(engine->handle_read_jobs(uploads, peer));
    uploads.clear();
    EXPECT_FALSE(log->sent.empty());
  }
}

// A block whose write fails (the file may grow no further) while it is written beside the next
// receives: a later block or the peer's done returns the failure with the system's text; nothing
// of a later block is written, the failed block is not counted, and the file's companions go as
// they go when a failure cancels the job.
TEST_F(EngineTransfer, AFailedWriteFailsTheFileWithItsTextAtALaterBlockOrTheDone) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  const std::string too_large = std::system_category().message(EFBIG);
  constexpr std::size_t kBlockSize = 131'072;
  const std::string bytes = random_bytes(kBlockSize, 9);
  const auto block = [&](std::int32_t file_num, std::size_t size) {
    vqz::FileTransferBlock b;
    b.id = 5;
    b.file_num = file_num;
    b.data = base::proto::Bytes(std::string_view(bytes).substr(0, size));
    return b;
  };
  for (const bool at_done : {false, true}) {
    SCOPED_TRACE(at_done ? "at the done" : "at the next block");
    fs::remove_all(dst_);
    fs::create_directories(dst_);
    auto download = engine_->new_write(order(true, dst_.string()));
    ASSERT_TRUE(download);
    TransferJob& job = **download;
    std::vector<vqz::FileEntry> entries(2);
    entries[0].name = "big.bin";
    entries[0].size = 3 * kBlockSize;
    entries[1].name = "next.bin";
    entries[1].size = 10;
    ASSERT_TRUE(job.set_files(entries));
    rlimit small = old;
    small.rlim_cur = 200'000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto first = run(job.write_block(block(0, kBlockSize)));
    auto second = run(job.write_block(block(0, kBlockSize)));  // its write fails later
    // Blocks after it may be taken while it waits to be written; none of them is written, and
    // the failure comes back before the queue of waiting blocks has filled.
    base::Result<void> failed;
    if (at_done) {
      failed = job.finish_file(0);
    } else {
      for (int i = 0; i < 64 && failed; ++i) failed = run(job.write_block(block(1, 10)));
    }
    const std::uint64_t counted = job.finished_size;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    // The session loop cancels a job whose block failed.
    if (!at_done) job.close_check();
    EXPECT_TRUE(first) << first.error().message();
    EXPECT_TRUE(second) << second.error().message();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), too_large);
    EXPECT_EQ(counted, kBlockSize);
    for (const char* name :
         {"big.bin", "big.bin.download", "big.bin.digest", "next.bin", "next.bin.download"}) {
      EXPECT_FALSE(fs::exists(dst_ / name)) << name;
    }
    // The job is dropped with nothing left to write.
  }
  std::signal(SIGXFSZ, old_handler);
}

// Many blocks of several files in a row, each written beside the receive of the next: every
// byte lands in order in its file, and the counts are exact once the peer's done has been taken;
// a download cancelled while its block is written leaves nothing of that file.
TEST_F(EngineTransfer, BlocksWrittenBesideTheNextReceiveArriveWholeAndInOrder) {
  std::vector<std::string> data;
  std::vector<vqz::FileEntry> entries;
  std::uint64_t total = 0;
  for (int i = 0; i < 6; ++i) {
    data.push_back(random_bytes(static_cast<std::size_t>(1 + i * 97'531), 200u + i));
    vqz::FileEntry entry;
    entry.name = "d/f" + std::to_string(i) + ".bin";
    entry.size = data.back().size();
    entry.modified_time = 1'600'000'000;
    total += entry.size;
    entries.push_back(entry);
  }
  auto download = engine_->new_write(order(true, dst_.string()));
  ASSERT_TRUE(download);
  TransferJob& job = **download;
  ASSERT_TRUE(job.set_files(entries));
  // Blocks of 4 KiB, small enough that thousands of hand-overs go by.
  constexpr std::size_t kStep = 4096;
  for (std::size_t f = 0; f < data.size(); ++f) {
    for (std::size_t at = 0;; at += kStep) {
      vqz::FileTransferBlock b;
      b.id = 5;
      b.file_num = static_cast<std::int32_t>(f);
      const std::size_t n = std::min(kStep, data[f].size() - std::min(at, data[f].size()));
      b.data =
          base::proto::Bytes(std::string_view(data[f]).substr(std::min(at, data[f].size()), n));
      auto written = run(job.write_block(std::move(b)));
      ASSERT_TRUE(written) << written.error().message();
      if (n == 0) break;  // the empty block that ends every file
    }
  }
  ASSERT_TRUE(job.finish_file(static_cast<std::int32_t>(data.size() - 1)));
  EXPECT_EQ(job.finished_size, total);
  // A download cancelled while its block is being written: the block's file and companions go.
  {
    auto cancelled = engine_->new_write(order(true, (dst_ / "c").string()));
    ASSERT_TRUE(cancelled);
    ASSERT_TRUE((*cancelled)->set_files({entries[5]}));
    vqz::FileTransferBlock b;
    b.id = 5;
    b.data = base::proto::Bytes(std::string_view(data[5]));
    ASSERT_TRUE(run((*cancelled)->write_block(std::move(b))));
    (*cancelled)->close_check();
    for (const char* name : {"f5.bin", "f5.bin.download", "f5.bin.digest"}) {
      EXPECT_FALSE(fs::exists(dst_ / "c" / "d" / name)) << name;
    }
  }
  EXPECT_EQ(job.transferred, total);
  for (std::size_t f = 0; f < data.size(); ++f) {
    EXPECT_TRUE(read(dst_ / entries[f].name) == data[f]) << entries[f].name;
  }
}

// The head written in front of a raw block read ahead, with the block's bytes after it, is what
// the message codec makes of the message carrying that block: ids and file numbers of every
// varint length and sign (0 ones are left out), sizes at the length steps up to a whole block.
TEST(RawBlockMessageHead, MatchesTheCodecByteForByte) {
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  const std::string bytes = random_bytes(131'072, 4);
  for (const std::int32_t id : {0, 1, 127, 128, 300'000, kMax, -1, kMin}) {
    for (const std::int32_t file_num : {0, 1, -1, 63, -64, 64, 1'000'000, kMax, kMin}) {
      for (const std::size_t size :
           {1u, 127u, 128u, 16'383u, 16'384u, 65'536u, 131'071u, 131'072u}) {
        vqz::FileTransferBlock block;
        block.id = id;
        block.file_num = file_num;
        block.data = base::proto::Bytes(std::string_view(bytes).substr(0, size));
        vqz::FileResponse response;
        response.set_block(std::move(block));
        vqz::Message message;
        message.set_file_response(std::move(response));
        auto want = base::proto::message_write_to_bytes(message);
        ASSERT_TRUE(want);
        std::vector<std::uint8_t> frame(kRawBlockHeadRoom + size);
        std::memcpy(frame.data() + kRawBlockHeadRoom, bytes.data(), size);
        const std::size_t head = raw_block_message_head(
            id, file_num, size,
            std::span<std::uint8_t, kRawBlockHeadRoom>(frame.data(), kRawBlockHeadRoom));
        ASSERT_LE(head, kRawBlockHeadRoom);
        const auto got = std::span<const std::uint8_t>(frame).subspan(kRawBlockHeadRoom - head);
        ASSERT_TRUE(std::ranges::equal(got, want->span()))
            << "id " << id << " file " << file_num << " size " << size;
      }
    }
  }
}

// A stream may leave work for after the send on the sender's runtime (the sealed stream's wake
// of its writer for the frames it holds). A pump of many steps returns to its runtime every
// second step, so that work runs before the step after next, not after the last one.
TEST_F(EngineTransfer, WorkASendLeavesOnItsRuntimeRunsWithinTwoSteps) {
  const std::string big = random_bytes(40 * 131'072 + 3, 9);
  write(src_ / "a.bin", big, 1'600'000'000);
  // A recording transport that posts, after each send, a task noting how many sends it saw by
  // the time it ran.
  struct PostingTransport final : vqz_common::transport::Transport {
    std::vector<vqz::Message> sent;
    std::vector<std::size_t> ran_at;  // per send: the sends made when its task ran
    vqz_common::transport::TransportKind kind() const override {
      return vqz_common::transport::TransportKind::kTcp;
    }
    asio::awaitable<base::Result<void>> send_raw(std::span<const std::uint8_t> bytes) override {
      auto message = base::proto::parse_message_from_bytes(base::proto::Bytes(bytes));
      if (message) sent.push_back(std::move(*message));
      const std::size_t n = ran_at.size();
      ran_at.push_back(0);
      asio::post(co_await asio::this_coro::executor, [this, n] { ran_at[n] = sent.size(); });
      co_return base::Result<void>{};
    }
    asio::awaitable<base::Result<void>> send_bytes(std::span<const std::uint8_t> bytes) override {
      co_return co_await send_raw(bytes);
    }
    asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> next() override {
      co_return std::optional<base::proto::Bytes>{};
    }
    asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> recv_timeout(
        std::uint64_t) override {
      co_return std::optional<base::proto::Bytes>{};
    }
  };
  auto transport = std::make_unique<PostingTransport>();
  PostingTransport& posting = *transport;
  vqz_common::transport::FramedStream peer(std::move(transport));
  auto o = order(false, src_.string());
  o.enable_overwrite_detection = false;
  auto upload = engine_->new_read(o);
  ASSERT_TRUE(upload);
  TransferJobs uploads;
  uploads.push_back(std::move(*upload));
  for (int calls = 0; calls < 1000 && !uploads.empty(); ++calls) {
    run(engine_->handle_read_jobs(uploads, peer));
  }
  ASSERT_TRUE(uploads.empty());
  std::string arrived;
  std::size_t blocks = 0;
  for (auto& message : posting.sent) {
    if (!message.file_response().has_block()) continue;
    ++blocks;
    const auto& data = message.file_response().block().data;
    arrived.append(data.span().begin(), data.span().end());
  }
  EXPECT_GT(blocks, 40u);
  EXPECT_TRUE(arrived == big);
  // A step sends one block of the one file (the last one also its end): what a send left ran
  // before anything of the step after the next one was sent.
  std::size_t latest = 0;
  for (std::size_t n = 0; n < posting.ran_at.size(); ++n) {
    ASSERT_GE(posting.ran_at[n], n + 1) << n;
    latest = std::max(latest, posting.ran_at[n] - (n + 1));
  }
  EXPECT_LE(latest, 2u) << "sends made before the work of an earlier one ran";
}

}  // namespace
}  // namespace libquorvane::client::interfaces
