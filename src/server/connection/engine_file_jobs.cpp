#include "src/server/connection/engine_file_jobs.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "libs/base/fs/download/confirm.h"
#include "libs/base/fs/read_jobs.h"
#include "libs/base/fs/transfer_job.h"
#include "libs/vqz_common/compress/compress.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/transport/bytes_codec.h"

namespace libquorvane::server::connection {
namespace {

namespace bfs = base::fs;

class EngineReadJob final : public interfaces::ReadJob {
 public:
  explicit EngineReadJob(bfs::TransferJob job) : job_(std::move(job)) {}
  std::int32_t id() const override { return job_.id; }
  interfaces::ReadJobType type() const override {
    return job_.type == bfs::TransferJobType::Printer ? interfaces::ReadJobType::kPrinter
                                                      : interfaces::ReadJobType::kGeneric;
  }
  const std::vector<vqz::FileEntry>& files() const override { return job_.files; }
  void confirm(const vqz::FileTransferSendConfirmRequest& request) override {
    const std::int32_t file_num = request.file_num;
    if (auto applied = bfs::download::transfer_job_confirm(job_, request); !applied) {
      // A resume that cannot be carried out fails that file; the peer hears of it next step.
      pending_errors_.push_back(
          bfs::file_error_message(job_.id, applied.error().message(), file_num));
    }
  }
  std::string status_json(bool done, bool cancel, std::string_view error) const override {
    return bfs::job_status_json(job_, done, cancel, error);
  }

  bfs::TransferJob job_;
  std::vector<vqz::Message> pending_errors_;
};

class EngineFileJobs final : public interfaces::FileJobs {
 public:
  EngineFileJobs(std::function<bool()> runs_as_root, std::function<std::size_t()> limit)
      : runs_as_root_(std::move(runs_as_root)), limit_(std::move(limit)) {}

  base::Result<std::unique_ptr<interfaces::ReadJob>> new_read(
      interfaces::ReadJobOrder order) override {
    const auto type = order.type == interfaces::ReadJobType::kPrinter
                          ? bfs::TransferJobType::Printer
                          : bfs::TransferJobType::Generic;
    auto* path = std::get_if<std::string>(&order.source);
    if (path && order.listed) {
      auto job = bfs::transfer_job_new_read_listed(
          order.id, type, std::move(order.remote_path), std::move(*path), std::move(*order.listed),
          order.file_num, order.include_hidden, false, order.overwrite_detection);
      if (!job) return std::unexpected(job.error());
      return std::make_unique<EngineReadJob>(std::move(*job));
    }
    bfs::DataSource source;
    if (path) {
      source = bfs::LocalPath{std::move(*path)};
    } else {
      source = bfs::Bytes{std::move(std::get<std::vector<std::uint8_t>>(order.source)), 0};
    }
    auto job = bfs::transfer_job_new_read(order.id, type, std::move(order.remote_path),
                                          std::move(source), order.file_num, order.include_hidden,
                                          false, order.overwrite_detection);
    if (!job) return std::unexpected(job.error());
    return std::make_unique<EngineReadJob>(std::move(*job));
  }

  base::Result<interfaces::ReadJobsStep> step_read_jobs(interfaces::ReadJobs& jobs) override {
    interfaces::ReadJobsStep step;
    // Jobs of the engine take part; any other kind stays in the list untouched.
    std::vector<bfs::TransferJob> records;
    std::vector<std::pair<EngineReadJob*, std::int32_t>> owners;
    for (auto& job : jobs) {
      if (auto* engine = dynamic_cast<EngineReadJob*>(job.get())) {
        for (auto& message : engine->pending_errors_) step.to_peer.push_back(std::move(message));
        engine->pending_errors_.clear();
        owners.emplace_back(engine, engine->job_.id);
        records.push_back(std::move(engine->job_));
      }
    }
    bfs::CollectingReadJobsIo io(
        step.to_peer, vqz_common::compress::compress_if_smaller,
        {vqz_common::transport::take_payload_storage, vqz_common::transport::shared_payload});
    auto status = bfs::handle_read_jobs(records, io);
    // The records left are the original ones in their order, less the one that ended.
    std::size_t next = 0;
    std::vector<const interfaces::ReadJob*> ended;
    for (auto& [owner, id] : owners) {
      if (next < records.size() && records[next].id == id) {
        owner->job_ = std::move(records[next++]);
        step.progress.push_back({id, owner->job_.file_num, owner->job_.finished_size});
      } else {
        ended.push_back(owner);
        interfaces::FileEntryEnd end = interfaces::FileEntryEnd::done();
        if (status && !status->empty()) {
          const auto json = nlohmann::json::parse(*status, nullptr, false);
          if (json.is_object() && json.contains("error") && json["error"].is_string() &&
              !json["error"].get<std::string>().empty()) {
            end = interfaces::FileEntryEnd::failed(json["error"].get<std::string>());
          }
        }
        step.finished.emplace_back(id, std::move(end));
      }
    }
    std::erase_if(jobs, [&](const std::unique_ptr<interfaces::ReadJob>& job) {
      return std::find(ended.begin(), ended.end(), job.get()) != ended.end();
    });
    if (!status) return std::unexpected(status.error());
    if (!status->empty()) step.transfer_log = std::move(*status);
    return step;
  }

  std::string jobs_json(const interfaces::ReadJobs& jobs) override {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& job : jobs) {
      if (const auto* engine = dynamic_cast<const EngineReadJob*>(job.get())) {
        if (auto value = bfs::write_transfer_job_json(engine->job_)) out.push_back(*value);
      }
    }
    try {
      return out.dump();
    } catch (const nlohmann::json::exception&) {
      return "[]";
    }
  }

  base::Result<std::vector<vqz::FileEntry>> list_recursive(const std::string& path,
                                                           bool include_hidden,
                                                           std::size_t stop_after,
                                                           const std::atomic<bool>* stop) override {
    return bfs::list_files_recursive(path, include_hidden, bfs::ListBounds{stop_after, stop});
  }
  bool runs_as_root() override { return runs_as_root_(); }
  std::size_t file_count_limit() override { return limit_(); }

 private:
  std::function<bool()> runs_as_root_;
  std::function<std::size_t()> limit_;
};

}  // namespace

std::shared_ptr<interfaces::FileJobs> engine_file_jobs(
    std::function<bool()> runs_as_root, std::function<std::size_t()> file_count_limit) {
  return std::make_shared<EngineFileJobs>(std::move(runs_as_root), std::move(file_count_limit));
}

}  // namespace libquorvane::server::connection
