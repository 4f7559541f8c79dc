#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "libs/base/call_log_test_support.h"
#include "src/server/interfaces/file_jobs.h"

namespace libquorvane::server::interfaces {

class FakeReadJob final : public ReadJob {
 public:
  FakeReadJob(ReadJobOrder order, std::vector<vqz::FileEntry> files)
      : order(std::move(order)), files_(std::move(files)) {}
  std::int32_t id() const override { return order.id; }
  ReadJobType type() const override { return order.type; }
  const std::vector<vqz::FileEntry>& files() const override { return files_; }
  void confirm(const vqz::FileTransferSendConfirmRequest& request) override {
    confirms.push_back(request);
  }
  std::string status_json(bool done, bool cancel, std::string_view error) const override {
    return "{\"id\":" + std::to_string(order.id) + ",\"done\":" + (done ? "true" : "false") +
           ",\"cancel\":" + (cancel ? "true" : "false") + ",\"error\":\"" + std::string(error) +
           "\"}";
  }

  ReadJobOrder order;
  std::vector<vqz::FileEntry> files_;
  std::vector<vqz::FileTransferSendConfirmRequest> confirms;
};

// Files named "f0", "f1", … of `size` bytes each.
inline std::vector<vqz::FileEntry> fake_files(std::size_t count, std::uint64_t size = 1) {
  std::vector<vqz::FileEntry> files(count);
  for (std::size_t i = 0; i < count; ++i) {
    files[i].entry_type = vqz::FileType::File;
    files[i].name = "f" + std::to_string(i);
    files[i].size = size;
  }
  return files;
}

// Read jobs over a scripted file list; the recursive listing yields `listing_count` files
// (stopping as the port allows) and waits while `hold_listing` is set, and so does a read job of
// a path that was not listed before.
class FakeFileJobs final : public FileJobs {
 public:
  base::Result<std::unique_ptr<ReadJob>> new_read(ReadJobOrder order) override {
    std::unique_lock lock(mutex);
    orders.push_back(order);
    // A path not listed yet would be walked here, as long as a listing takes.
    if (std::holds_alternative<std::string>(order.source) && !order.listed) {
      released.wait(lock, [this] { return !hold_listing; });
    }
    if (new_read_error) return base::make_error(*new_read_error);
    return std::make_unique<FakeReadJob>(std::move(order), fake_files(job_file_count));
  }
  base::Result<ReadJobsStep> step_read_jobs(ReadJobs& jobs) override {
    std::lock_guard lock(mutex);
    ++steps;
    if (step_error) return base::make_error(*step_error);
    ReadJobsStep step;
    if (finish_on_step) {
      for (auto& job : jobs) {
        vqz::Message done;
        auto& d = done.mut_file_response().mut_done();
        d.id = job->id();
        d.file_num = 0;
        step.to_peer.push_back(std::move(done));
        step.finished.emplace_back(job->id(), FileEntryEnd::done());
      }
      jobs.clear();
    }
    return step;
  }
  std::string jobs_json(const ReadJobs& jobs) override {
    std::string out = "[";
    for (const auto& job : jobs) {
      if (out.size() > 1) out += ",";
      out += job->status_json(false, false, "");
    }
    return out + "]";
  }
  base::Result<std::vector<vqz::FileEntry>> list_recursive(const std::string& path,
                                                           bool include_hidden,
                                                           std::size_t stop_after,
                                                           const std::atomic<bool>* stop) override {
    std::unique_lock lock(mutex);
    listings.push_back(path);
    listing_hidden.push_back(include_hidden);
    listing_stop_after.push_back(stop_after);
    listing_stops.push_back(stop);
    listed.notify_all();
    released.wait(lock, [this] { return !hold_listing; });
    if (stop && stop->load()) return base::make_error("Listing stopped");
    if (listing_error) return base::make_error(*listing_error);
    std::size_t count = listing_count;
    if (stop_after < std::numeric_limits<std::size_t>::max() && count > stop_after + 1) {
      count = stop_after + 1;
    }
    return fake_files(count);
  }
  bool runs_as_root() override { return root; }
  std::size_t file_count_limit() override { return limit; }

  // Whether `n` listings have begun (on whichever threads walk them) within 10 s.
  bool wait_listings(std::size_t n) {
    std::unique_lock lock(mutex);
    return listed.wait_for(lock, std::chrono::seconds(10), [&] { return listings.size() >= n; });
  }

  void release_listing() {
    {
      std::lock_guard lock(mutex);
      hold_listing = false;
    }
    released.notify_all();
  }

  std::mutex mutex;
  std::condition_variable released;
  std::condition_variable listed;
  std::size_t job_file_count = 1;
  std::optional<std::string> new_read_error;
  std::optional<std::string> step_error;
  bool finish_on_step = false;
  std::size_t listing_count = 0;
  std::optional<std::string> listing_error;
  bool hold_listing = false;
  bool root = false;
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  int steps = 0;
  std::vector<ReadJobOrder> orders;
  std::vector<std::string> listings;
  std::vector<bool> listing_hidden;
  std::vector<std::size_t> listing_stop_after;
  // The stop flag each listing was given (alive while that listing runs).
  std::vector<const std::atomic<bool>*> listing_stops;
};

// Records the view's calls as text: "begin <conn> <job> to|from <path> <n files>",
// "progress <conn> <job> <file> <bytes>", "finish <conn> <job> done|cancelled|error:<text>".
class FakeFileView final : public FileView, public base::testing::CallLog {
 public:
  void begin_file_transfer_entry(
      std::int32_t conn_id, std::int32_t job_id, FileDirection direction, const std::string& path,
      const std::vector<std::pair<std::string, std::uint64_t>>& files) override {
    record("begin " + std::to_string(conn_id) + " " + std::to_string(job_id) + " " +
           (direction == FileDirection::kToPeer ? "to " : "from ") + path + " " +
           std::to_string(files.size()));
  }
  void update_file_transfer_progress(std::int32_t conn_id, std::int32_t job_id,
                                     std::int32_t file_num, std::uint64_t bytes) override {
    record("progress " + std::to_string(conn_id) + " " + std::to_string(job_id) + " " +
           std::to_string(file_num) + " " + std::to_string(bytes));
  }
  void finish_file_transfer_entry(std::int32_t conn_id, std::int32_t job_id,
                                  const FileEntryEnd& end) override {
    std::string how = end.kind == FileEntryEnd::Kind::kDone        ? "done"
                      : end.kind == FileEntryEnd::Kind::kCancelled ? "cancelled"
                                                                   : "error:" + end.error;
    record("finish " + std::to_string(conn_id) + " " + std::to_string(job_id) + " " + how);
  }
};

}  // namespace libquorvane::server::interfaces
