#pragma once

// Recording transfer engine. The engine and its jobs write to one call log:
// "new_read <id> <remote> <local>", "new_write <id> <remote> <local or (memory)>",
// "list_all <path>", "handle_read_jobs <n>", "empty_dirs <n>", and per job
// "job <id> write_block <file_num> <bytes>", "job <id> set_files <n>",
// "job <id> download_digest <file_num> resume <0|1>", "job <id> upload_digest <file_num>",
// "job <id> finish_file <file_num>", "job <id> take_print_data", "job <id> close_check",
// "job <id> confirm <file_num> skip|offset <blk>".
// What the operations answer is set on the engine before the jobs are made.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/call_log_test_support.h"
#include "src/client/interfaces/transfer_jobs.h"

namespace libquorvane::client::interfaces {

class FakeTransferEngine;

// The scripted answers of every job of a fake engine.
struct FakeJobAnswers {
  base::Result<void> write_block;
  base::Result<void> set_files;
  DigestDecision download_digest;
  DigestDecision upload_digest;
  base::Result<void> finish_file;
  base::Result<std::vector<std::uint8_t>> print_data;
};

class FakeTransferEngine final : public TransferEngine, public base::testing::CallLog {
 public:
  class Job final : public TransferJob {
   public:
    Job(TransferJobOrder order, FakeTransferEngine& engine)
        : TransferJob(std::move(order)), engine_(engine) {
      file_num = this->order().file_num;
    }
    boost::asio::awaitable<base::Result<void>> write_block(vqz::FileTransferBlock block) override {
      note("write_block " + std::to_string(block.file_num) + " " +
           std::to_string(block.data.size()));
      co_return engine_.answers().write_block;
    }
    base::Result<void> set_files(std::vector<vqz::FileEntry> entries) override {
      note("set_files " + std::to_string(entries.size()));
      auto result = engine_.answers().set_files;
      if (result) files = std::move(entries);
      return result;
    }
    DigestDecision download_digest(const vqz::FileTransferDigest& digest,
                                   bool resume_allowed) override {
      note("download_digest " + std::to_string(digest.file_num) + " resume " +
           (resume_allowed ? "1" : "0"));
      return engine_.answers().download_digest;
    }
    base::Result<void> finish_file(std::int32_t file) override {
      note("finish_file " + std::to_string(file));
      return engine_.answers().finish_file;
    }
    base::Result<std::vector<std::uint8_t>> take_print_data() override {
      note("take_print_data");
      return engine_.answers().print_data;
    }
    void close_check() override { note("close_check"); }
    DigestDecision upload_digest(const vqz::FileTransferDigest& digest) override {
      note("upload_digest " + std::to_string(digest.file_num));
      return engine_.answers().upload_digest;
    }
    boost::asio::awaitable<void> confirm(vqz::FileTransferSendConfirmRequest request) override {
      note("confirm " + std::to_string(request.file_num) +
           (request.has_skip() ? std::string(" skip")
                               : " offset " + std::to_string(request.offset_blk())));
      co_return;
    }

   private:
    void note(const std::string& what) { engine_.note("job " + std::to_string(id()) + " " + what); }
    FakeTransferEngine& engine_;
  };

  base::Result<std::unique_ptr<TransferJob>> new_read(TransferJobOrder order) override {
    record("new_read " + std::to_string(order.id) + " " + order.remote + " " + order.local);
    std::lock_guard lock(mutex_);
    if (!read_result_) return std::unexpected(read_result_.error());
    auto job = std::make_unique<Job>(std::move(order), *this);
    job->files = read_files_;
    for (const auto& file : read_files_) job->total_size += file.size;
    return job;
  }
  base::Result<std::unique_ptr<TransferJob>> new_write(TransferJobOrder order) override {
    record("new_write " + std::to_string(order.id) + " " + order.remote + " " +
           (order.in_memory ? std::string("(memory)") : order.local));
    std::lock_guard lock(mutex_);
    if (!write_result_) return std::unexpected(write_result_.error());
    return std::make_unique<Job>(std::move(order), *this);
  }
  base::Result<std::vector<vqz::FileEntry>> list_all(std::string_view path, bool) override {
    record("list_all " + std::string(path));
    std::lock_guard lock(mutex_);
    if (!read_result_) return std::unexpected(read_result_.error());
    return read_files_;
  }
  boost::asio::awaitable<void> handle_read_jobs(TransferJobs& jobs,
                                                vqz_common::transport::FramedStream&) override {
    record("handle_read_jobs " + std::to_string(jobs.size()));
    co_return;
  }
  void handle_empty_dirs(const vqz::ReadEmptyDirsResponse& response) override {
    record("empty_dirs " + std::to_string(response.empty_dirs.size()));
  }

  // An upload's listing (and list_all's answer); an error fails new_read and list_all.
  void set_read_files(std::vector<vqz::FileEntry> files) {
    std::lock_guard lock(mutex_);
    read_files_ = std::move(files);
  }
  void fail_read(std::string error) {
    std::lock_guard lock(mutex_);
    read_result_ = base::make_error(std::move(error));
  }
  void fail_write(std::string error) {
    std::lock_guard lock(mutex_);
    write_result_ = base::make_error(std::move(error));
  }
  void set_answers(FakeJobAnswers answers) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
  }
  FakeJobAnswers answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  void note(std::string line) { record(std::move(line)); }

 private:
  std::mutex mutex_;
  base::Result<void> read_result_;
  base::Result<void> write_result_;
  std::vector<vqz::FileEntry> read_files_;
  FakeJobAnswers answers_;
};

}  // namespace libquorvane::client::interfaces
