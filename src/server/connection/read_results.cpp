#include "src/server/connection/read_results.h"

#include <fmt/format.h>

#include <variant>

#include "libs/base/proto/engine.h"
#include "libs/vqz_common/log/log.h"
#include "src/server/connection/cm_link.h"
#include "src/server/connection/file_requests.h"
#include "src/server/connection/main_loop.h"

namespace libquorvane::server::connection {
namespace {

using interfaces::FileEntryEnd;
namespace data = ipc::data;

// Whether `id` is a read job this connection handed to the manager; a result of another is
// dropped (a cancelled job's results may still be on their way).
bool known_job(const FileState& state, std::string_view what, std::int32_t id,
               std::int32_t file_num) {
  if (state.cm_read_job_ids.contains(id)) return true;
  LOG_DEBUG(kTarget, "Dropping {} for cancelled/unknown job id={}, file_num={}", what, id,
            file_num);
  return false;
}

// The job leaves the connection and its transfer entry ends.
void finish_job(FileState& state, interfaces::FileView& view, std::int32_t conn_id, std::int32_t id,
                const FileEntryEnd& end) {
  state.cm_read_job_ids.erase(id);
  view.finish_file_transfer_entry(conn_id, id, end);
}

ReadResultEffects init_result(FileState& state, interfaces::FileView& view, std::int32_t conn_id,
                              data::ReadJobInitResult& r) {
  ReadResultEffects out;
  if (!state.cm_read_job_ids.contains(r.id)) {
    LOG_WARN(kTarget, "Received ReadJobInitResult for unknown or stale job id={}, ignoring", r.id);
    return out;
  }
  if (!r.result) {
    state.cm_read_job_ids.erase(r.id);
    out.to_peer = error_response(r.id, r.result.error(), 0);
    return out;
  }
  auto dir = base::proto::parse_from_bytes<vqz::FileDirectory>(std::span(*r.result));
  if (!dir) {
    LOG_ERROR(kTarget, "Failed to parse FileDirectory: {}", dir.error().message());
    state.cm_read_job_ids.erase(r.id);
    out.to_peer = error_response(r.id, "internal error", 0);
    return out;
  }
  view.begin_file_transfer_entry(conn_id, r.id, interfaces::FileDirection::kToPeer, dir->path,
                                 file_sizes(dir->entries));
  out.audit.emplace(dir->path, files_for_audit(interfaces::ReadJobType::kGeneric, dir->entries));
  out.to_peer = dir_response(r.id, std::move(dir->path), std::move(dir->entries));
  return out;
}

ReadResultEffects block_result(FileState& state, interfaces::FileView& view, std::int32_t conn_id,
                               data::FileBlockFromCM& r) {
  ReadResultEffects out;
  if (!known_job(state, "file block", r.id, r.file_num)) return out;
  std::uint64_t length = r.data.bytes.size();
  if (r.compressed) length = decompressed_length(r.data.bytes).value_or(0);
  view.update_file_transfer_progress(conn_id, r.id, r.file_num, length);
  vqz::Message message;
  auto& block = message.mut_file_response().mut_block();
  block.id = r.id;
  block.file_num = r.file_num;
  block.data = base::proto::Bytes::from_vector(std::move(r.data.bytes));
  block.compressed = r.compressed;
  block.blk_id = 0;
  out.to_peer = std::move(message);
  return out;
}

ReadResultEffects done_result(FileState& state, interfaces::FileView& view, std::int32_t conn_id,
                              const data::FileReadDone& r) {
  ReadResultEffects out;
  if (!known_job(state, "FileReadDone", r.id, r.file_num)) return out;
  finish_job(state, view, conn_id, r.id, FileEntryEnd::done());
  vqz::Message message;
  auto& done = message.mut_file_response().mut_done();
  done.id = r.id;
  done.file_num = r.file_num;
  out.to_peer = std::move(message);
  return out;
}

ReadResultEffects error_result(FileState& state, interfaces::FileView& view, std::int32_t conn_id,
                               const data::FileReadError& r) {
  ReadResultEffects out;
  if (!known_job(state, "FileReadError", r.id, r.file_num)) return out;
  finish_job(state, view, conn_id, r.id, FileEntryEnd::failed(r.err));
  out.to_peer = error_response(r.id, r.err, r.file_num);
  return out;
}

ReadResultEffects digest_result(FileState& state, const data::FileDigestFromCM& r) {
  ReadResultEffects out;
  if (!known_job(state, "digest", r.id, r.file_num)) return out;
  vqz::Message message;
  auto& digest = message.mut_file_response().mut_digest();
  digest.id = r.id;
  digest.file_num = r.file_num;
  digest.last_modified = r.last_modified;
  digest.file_size = r.file_size;
  digest.is_upload = false;
  digest.is_identical = false;
  digest.transferred_size = 0;
  digest.is_resume = r.is_resume;
  out.to_peer = std::move(message);
  return out;
}

ReadResultEffects all_files_result(FileState& state, const data::AllFilesResult& r) {
  ReadResultEffects out;
  auto asked = state.listing_ids.find(r.id);
  if (asked == state.listing_ids.end()) {
    LOG_DEBUG(kTarget, "Dropping AllFilesResult for cancelled/unknown job id={}", r.id);
    return out;
  }
  state.listing_ids.erase(asked);
  if (!r.result) {
    out.to_peer = error_response(r.id, r.result.error(), -1);
    return out;
  }
  auto dir = base::proto::parse_from_bytes<vqz::FileDirectory>(std::span(*r.result));
  if (!dir) {
    out.to_peer = error_response(
        r.id, fmt::format("deserialize failed for {}: {}", r.path, dir.error().message()), -1);
    return out;
  }
  vqz::Message message;
  message.mut_file_response().set_dir(std::move(*dir));
  out.to_peer = std::move(message);
  return out;
}

void queue_transfer_log(Connection& conn, std::string json) {
  send_to_cm(conn.to_cm_tx, ipc::Data{data::FileTransferLog{{"transfer", std::move(json)}}});
}

}  // namespace

ReadResultEffects apply_read_result(FileState& state, interfaces::FileView& view,
                                    std::int32_t conn_id, ipc::Data result) {
  if (auto* r = std::get_if<data::ReadJobInitResult>(&result.value))
    return init_result(state, view, conn_id, *r);
  if (auto* r = std::get_if<data::FileBlockFromCM>(&result.value))
    return block_result(state, view, conn_id, *r);
  if (auto* r = std::get_if<data::FileReadDone>(&result.value))
    return done_result(state, view, conn_id, *r);
  if (auto* r = std::get_if<data::FileReadError>(&result.value))
    return error_result(state, view, conn_id, *r);
  if (auto* r = std::get_if<data::FileDigestFromCM>(&result.value)) return digest_result(state, *r);
  if (auto* r = std::get_if<data::AllFilesResult>(&result.value))
    return all_files_result(state, *r);
  return {};
}

asio::awaitable<void> handle_read_job_result(Connection& conn, ipc::Data result) {
  if (is_listed_read_job(conn.file_state, result)) {
    co_await read_job_listed(conn, std::move(*std::get_if<data::ReadJobInitResult>(&result.value)));
    co_return;
  }
  auto effects = apply_read_result(conn.file_state, file_view(conn), conn.id, std::move(result));
  if (effects.to_peer) co_await send_message(conn, *effects.to_peer);
  if (effects.audit) {
    post_file_audit(conn, 0, effects.audit->first, std::move(effects.audit->second));
  }
}

bool has_read_jobs(Connection& conn) { return !conn.file_state.read_jobs.empty(); }

asio::awaitable<base::Result<void>> step_read_jobs(Connection& conn) {
  auto& jobs = file_jobs(conn);
  auto& state = conn.file_state;
  queue_transfer_log(conn, jobs.jobs_json(state.read_jobs));
  auto step = jobs.step_read_jobs(state.read_jobs);
  if (!step) co_return std::unexpected(step.error());
  bool block_sent = false;
  for (const auto& message : step->to_peer) {
    auto sent = co_await stream_send(conn.stream, message);
    if (!sent) co_return std::unexpected(sent.error());
    block_sent = block_sent || (message.has_file_response() && message.file_response().has_block());
  }
  // A block went out: the next one is due at once, not at the next tick.
  if (block_sent) conn.file_tick.reset(conn.file_tick.period(), conn.time().now());
  auto& view = file_view(conn);
  for (const auto& p : step->progress) {
    view.update_file_transfer_progress(conn.id, p.id, p.file_num, p.bytes);
  }
  for (const auto& [id, end] : step->finished) view.finish_file_transfer_entry(conn.id, id, end);
  if (step->transfer_log) queue_transfer_log(conn, std::move(*step->transfer_log));
  co_return base::Result<void>{};
}

}  // namespace libquorvane::server::connection
