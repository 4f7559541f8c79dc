#include "src/server/connection/file_requests.h"

#include <fmt/format.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <limits>
#include <mutex>

#include "libs/base/freed_memory.h"
#include "libs/base/fs/local_ops.h"
#include "libs/base/proto/engine.h"
#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/compress/compress.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/config/machine_id.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/log/log.h"
#include "src/server/connection/cm_link.h"
#include "src/server/connection/handoffs.h"
#include "src/server/connection/main_loop.h"
#include "src/server/connection/peer_version.h"
#include "src/server/connection/shared_ops.h"
#include "src/server/interfaces/not_built.h"

namespace libquorvane::server::connection {
namespace {

namespace cfg = vqz_common::config;
using interfaces::FileDirection;
using interfaces::FileEntryEnd;
using interfaces::ReadJobType;
using SendType = vqz::FileTransferSendRequest_FileType;

constexpr std::size_t kZeroLimit = 10000;
constexpr std::size_t kAuditFiles = 10;

// A walk that held this many entries gives its memory back to the system when it is done: the
// pool's threads keep arenas of their own, which would otherwise stay at their peak.
constexpr std::size_t kTrimAfterEntries = 4096;

// A listing as it travels back to the connection: an encoded FileDirectory.
std::vector<std::uint8_t> listing_bytes(std::int32_t id, const std::string& path,
                                        std::vector<vqz::FileEntry> entries) {
  vqz::FileDirectory dir;
  dir.id = id;
  dir.path = path;
  dir.entries = std::move(entries);
  return base::proto::write_to_bytes(dir);
}

// Runs a recursive listing of `path` on the pool with the connection's bounds, hands the result
// to `done` there, and stops early once the connection has gone.
template <class Done>
void list_on_pool(Connection& conn, std::string path, bool include_hidden, Done done) {
  std::shared_ptr<interfaces::FileJobs> jobs = conn.deps.file_jobs;
  const std::size_t configured = jobs->file_count_limit();
  conn.deps.lanes.value().listings.post([jobs, configured, stop = conn.file_state.stop_listings,
                                         path = std::move(path), include_hidden,
                                         done = std::move(done)]() mutable {
    if (stop->load()) return;
    auto listed =
        jobs->list_recursive(path, include_hidden, transfer_file_limit(configured), stop.get());
    const std::size_t held = listed ? listed->size() : 0;
    done(std::move(listed), configured);
    if (held >= kTrimAfterEntries) base::release_freed_memory();
  });
}

bool overwrite_detection(const Connection& conn) {
  return peer_version_at_least(conn.peer_version(), "1.1.10");
}

void queue_log(Connection& conn, std::string action, std::string json) {
  send_to_cm(conn.to_cm_tx,
             ipc::Data{ipc::data::FileTransferLog{{std::move(action), std::move(json)}}});
}

std::string rename_log_json(std::int32_t conn_id, std::string_view path, std::string_view name) {
  nlohmann::ordered_json record;
  record["connId"] = conn_id;
  record["path"] = std::string(path);
  record["newName"] = std::string(name);
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The id a request names (0 for the listings of one folder, which carry none).
std::int32_t request_id(const vqz::FileAction& action) {
  using C = vqz::FileAction::UnionCase;
  switch (action.union_case()) {
    case C::kSend:
      return action.send().id;
    case C::kReceive:
      return action.receive().id;
    case C::kCreate:
      return action.create().id;
    case C::kRemoveDir:
      return action.remove_dir().id;
    case C::kRemoveFile:
      return action.remove_file().id;
    case C::kAllFiles:
      return action.all_files().id;
    case C::kCancel:
      return action.cancel().id;
    case C::kSendConfirm:
      return action.send_confirm().id;
    case C::kRename:
      return action.rename().id;
    default:
      return 0;
  }
}

bool refused_in_one_way_mode(const vqz::FileAction& action) {
  return action.has_send() || action.has_create() || action.has_remove_dir() ||
         action.has_remove_file() || action.has_rename();
}

// How the link to the connection manager ended, when it ended for a reason the peer is to hear
// (it could not be started or reached, or went away); none while it runs or once it ended with
// the connection itself.
std::optional<std::string> manager_end(const Connection& conn) {
  auto end = conn.file_state.upload_budget->end_text();
  if (!end || *end == kCmLinkExpected) return std::nullopt;
  return end;
}

// Why the peer's uploads cannot be written: the manager, which writes them, is gone.
std::optional<std::string> upload_refusal(const Connection& conn) {
  auto end = manager_end(conn);
  if (!end) return std::nullopt;
  return fmt::format("{} ({})", kNoConnectionManager, *end);
}

// Why a read or a listing of a process run as root cannot be served: the manager, which reads
// for it, is gone.
std::optional<std::string> read_refusal(const Connection& conn) {
  auto end = manager_end(conn);
  if (!end) return std::nullopt;
  return fmt::format("{} ({})", kNoConnectionManagerToRead, *end);
}

// A recursive listing: to the connection manager when running as root, else on the pool; the
// answer arrives as an AllFilesResult on the command channel either way. A connection has only
// so many listings under way: the peer hears at once of one past them.
asio::awaitable<void> start_listing(Connection& conn, const vqz::ReadAllFiles& request) {
  if (conn.file_state.listing_ids.size() >= kListingsAtOnce) {
    co_await send_message(conn, error_response(request.id, kTooManyListings, -1));
    co_return;
  }
  if (file_jobs(conn).runs_as_root()) {
    if (auto refusal = read_refusal(conn)) {
      co_await send_message(conn, error_response(request.id, *refusal, -1));
      co_return;
    }
    conn.file_state.listing_ids.insert(request.id);
    send_fs(conn, ipc::fs::ReadAllFiles{request.path, request.id, request.include_hidden, conn.id});
    co_return;
  }
  conn.file_state.listing_ids.insert(request.id);
  list_on_pool(conn, request.path, request.include_hidden,
               [reply = conn.cm_commands_tx, conn_id = conn.id, request](
                   base::Result<std::vector<vqz::FileEntry>> listed, std::size_t limit) {
                 ipc::data::AllFilesResult result{request.id, conn_id, request.path, {}};
                 if (!listed) {
                   LOG_ERROR(kTarget, "Failed to get recursive files for {}: {}", request.path,
                             listed.error().message());
                   result.result = std::unexpected(listed.error().message());
                 } else if (auto refused = check_transfer_count(listed->size(), limit)) {
                   result.result = std::unexpected(std::move(*refused));
                 } else {
                   result.result = listing_bytes(request.id, request.path, std::move(*listed));
                 }
                 reply.send(ipc::Data{std::move(result)});
               });
}

// The read jobs a connection has under way: running here, being listed (a cancelled send whose
// walk has not ended counts too), or running in the connection manager.
std::size_t read_jobs_under_way(const FileState& state) {
  const std::size_t listing = std::max(state.preparing_read_ids.size(), state.send_walks->load());
  return state.read_jobs.size() + listing + state.cm_read_job_ids.size();
}

// One walk of a send in `FileState::send_walks`: counted from its post until it has ended
// (whether it walked, or stopped before it began because the connection had gone).
class SendWalk {
 public:
  explicit SendWalk(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {
    count_->fetch_add(1);
  }
  SendWalk(SendWalk&& other) noexcept : count_(std::move(other.count_)) {}
  SendWalk(const SendWalk&) = delete;
  SendWalk& operator=(const SendWalk&) = delete;
  SendWalk& operator=(SendWalk&&) = delete;
  ~SendWalk() { end(); }
  void end() {
    if (auto count = std::exchange(count_, nullptr)) count->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// `start_read_job`: creates the job, checks its file count, answers with its files and starts
// the file timer.
asio::awaitable<void> start_read_job(Connection& conn, interfaces::ReadJobOrder order,
                                     bool check_count, std::string audit_path) {
  const std::int32_t id = order.id;
  const ReadJobType type = order.type;
  auto created = file_jobs(conn).new_read(std::move(order));
  if (!created) {
    co_await send_message(conn, error_response(id, created.error().message(), 0));
    co_return;
  }
  std::unique_ptr<interfaces::ReadJob> job = std::move(*created);
  if (check_count) {
    if (auto refused =
            check_transfer_count(job->files().size(), file_jobs(conn).file_count_limit())) {
      co_await send_message(conn, error_response(id, *refused, -1));
      co_return;
    }
  }
  co_await send_message(conn, dir_response(id, audit_path, job->files()));
  file_view(conn).begin_file_transfer_entry(conn.id, id, FileDirection::kToPeer, audit_path,
                                            file_sizes(job->files()));
  auto audit_files = files_for_audit(type, job->files());
  conn.file_state.read_jobs.push_back(std::move(job));
  const auto now = conn.time().now();
  conn.file_tick.reset(std::chrono::milliseconds(1), now);
  post_file_audit(conn, 0, type == ReadJobType::kPrinter ? std::string(kRemotePrint) : audit_path,
                  std::move(audit_files));
}

// Whether a read job under `id` is under way: running here, its folder being listed, or running
// in the connection manager.
bool read_job_under_way(const FileState& state, std::int32_t id) {
  return state.preparing_read_ids.contains(id) || state.cm_read_job_ids.contains(id) ||
         std::any_of(state.read_jobs.begin(), state.read_jobs.end(),
                     [id](const auto& job) { return job->id() == id; });
}

asio::awaitable<void> handle_send(Connection& conn, const vqz::FileTransferSendRequest& request) {
  // A job is held once per id: a second send under the id of one still under way would start
  // another job whose blocks go under the same id, so the peer would write them twice. It is
  // refused without an answer, which under that id would end the first job on the peer's side.
  if (read_job_under_way(conn.file_state, request.id)) {
    LOG_DEBUG(kTarget, "Ignored a send for job id={}: a job of that id is still under way",
              request.id);
    co_return;
  }
  if (read_jobs_under_way(conn.file_state) >= kReadJobsAtOnce) {
    co_await send_message(conn, error_response(request.id, kTooManyReadJobs, -1));
    co_return;
  }
  interfaces::ReadJobOrder order;
  order.id = request.id;
  order.file_num = request.file_num;
  order.include_hidden = request.include_hidden;
  if (request.file_type == SendType::Printer) {
    auto& jobs = conn.file_state.printer_data;
    auto found = std::find_if(jobs.begin(), jobs.end(),
                              [&](const PrintJob& job) { return job.path == request.path; });
    if (found == jobs.end()) co_return;
    order.type = ReadJobType::kPrinter;
    order.source = std::move(found->data);
    order.overwrite_detection = true;
    jobs.erase(found);
    co_await start_read_job(conn, std::move(order), false, request.path);
    co_return;
  }
  order.type = ReadJobType::kGeneric;
  order.overwrite_detection = overwrite_detection(conn);
  if (file_jobs(conn).runs_as_root()) {
    if (auto refusal = read_refusal(conn)) {
      co_await send_message(conn, error_response(request.id, *refusal, -1));
      co_return;
    }
    conn.file_state.cm_read_job_ids.insert(request.id);
    send_fs(conn, ipc::fs::ReadFile{request.path, request.id, request.file_num,
                                    request.include_hidden, conn.id, order.overwrite_detection});
    co_return;
  }
  // The folder is listed on the pool; the job is made from that listing when it comes back
  // (read_job_listed), so the connection goes on meanwhile.
  conn.file_state.preparing_read_ids.insert(request.id);
  list_on_pool(conn, request.path, request.include_hidden,
               [reply = conn.cm_commands_tx, conn_id = conn.id, request,
                walk = SendWalk(conn.file_state.send_walks)](
                   base::Result<std::vector<vqz::FileEntry>> listed, std::size_t limit) mutable {
                 // The walk is over before its answer goes: once the connection has taken the
                 // answer, the walk no longer counts.
                 walk.end();
                 ipc::data::ReadJobInitResult result{
                     request.id, request.file_num, request.include_hidden, conn_id, {}};
                 // An error carries the file number of its answer: 0 for a failed listing, -1
                 // for one refused for its size (refused here, so that its files never reach
                 // the connection).
                 if (!listed) {
                   result.file_num = 0;
                   result.result = std::unexpected(listed.error().message());
                 } else if (auto refused = check_transfer_count(listed->size(), limit)) {
                   result.file_num = -1;
                   result.result = std::unexpected(std::move(*refused));
                 } else {
                   result.result = listing_bytes(request.id, request.path, std::move(*listed));
                 }
                 reply.send(ipc::Data{std::move(result)});
               });
}

// Every upload still waiting for the connection manager ends with the refusal.
asio::awaitable<void> end_uploads(Connection& conn, const std::string& refusal) {
  for (const auto& [id, files] : std::exchange(conn.file_state.write_jobs, {})) {
    (void)files;
    file_view(conn).finish_file_transfer_entry(conn.id, id, FileEntryEnd::failed(refusal));
    co_await send_message(conn, error_response(id, refusal, -1));
  }
}

asio::awaitable<void> handle_receive(Connection& conn,
                                     const vqz::FileTransferReceiveRequest& request) {
  const bool overwrite = overwrite_detection(conn);
  file_view(conn).begin_file_transfer_entry(conn.id, request.id, FileDirection::kFromPeer,
                                            request.path, file_sizes(request.files));
  if (auto refusal = upload_refusal(conn)) {
    file_view(conn).finish_file_transfer_entry(conn.id, request.id, FileEntryEnd::failed(*refusal));
    co_await send_message(conn, error_response(request.id, *refusal, -1));
    co_return;
  }
  ipc::FsFileList files;
  files.reserve(request.files.size());
  for (const auto& f : request.files) files.emplace_back(f.name, f.modified_time);
  conn.file_state.write_jobs[request.id] = request.files.size();
  send_fs(conn, ipc::fs::NewWrite{request.path, request.id, request.file_num, std::move(files),
                                  overwrite, request.total_size, conn.id});
  post_file_audit(conn, 1, request.path, files_for_audit(ReadJobType::kGeneric, request.files));
}

void handle_cancel(Connection& conn, std::int32_t id) {
  file_view(conn).finish_file_transfer_entry(conn.id, id, FileEntryEnd::cancelled());
  send_fs(conn, ipc::fs::CancelWrite{id});
  conn.file_state.write_jobs.erase(id);
  conn.file_state.cm_read_job_ids.erase(id);
  if (auto preparing = conn.file_state.preparing_read_ids.find(id);
      preparing != conn.file_state.preparing_read_ids.end()) {
    conn.file_state.preparing_read_ids.erase(preparing);
  }
  send_fs(conn, ipc::fs::CancelRead{id, conn.id});
  if (auto job = remove_job(id, conn.file_state.read_jobs)) {
    queue_log(conn, "transfer", job->status_json(false, true, ""));
  }
}

void handle_send_confirm(Connection& conn, const vqz::FileTransferSendConfirmRequest& request) {
  auto& jobs = conn.file_state.read_jobs;
  auto found = std::find_if(jobs.begin(), jobs.end(),
                            [&](const auto& job) { return job->id() == request.id; });
  if (found != jobs.end()) {
    (*found)->confirm(request);
    return;
  }
  if (conn.file_state.cm_read_job_ids.contains(request.id)) {
    const bool skip = request.has_skip() && request.skip();
    const std::uint32_t offset = request.has_offset_blk() ? request.offset_blk() : 0;
    send_fs(conn, ipc::fs::SendConfirmForRead{request.id, request.file_num, skip, offset, conn.id});
    return;
  }
  send_fs(conn, ipc::fs::SendConfirm{base::proto::write_to_bytes(request)});
}

// Path components as the comparison sees them: a leading root, then the names; empty names
// and "." after the first component are left out.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.emplace_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto name = path.substr(start, end - start);
    if (!name.empty() && !(name == "." && !out.empty())) out.push_back(name);
    start = end + 1;
  }
  return out;
}

bool parent_is(const std::vector<std::string_view>& parent,
               const std::vector<std::string_view>& path) {
  if (path.empty() || path.back() == "/") return false;
  return parent.size() + 1 == path.size() && std::equal(parent.begin(), parent.end(), path.begin());
}

}  // namespace

interfaces::FileJobs& file_jobs(Connection& conn) { return *conn.deps.file_jobs; }

interfaces::FileView& file_view(Connection& conn) { return *conn.deps.file_view; }

void send_fs(Connection& conn, ipc::FS::Variant request) {
  send_to_cm(conn.to_cm_tx, ipc::Data{ipc::data::FS{ipc::FS{std::move(request)}}});
}

vqz::Message dir_response(std::int32_t id, std::string path, std::vector<vqz::FileEntry> files) {
  vqz::Message message;
  auto& dir = message.mut_file_response().mut_dir();
  dir.id = id;
  dir.path = std::move(path);
  dir.entries = std::move(files);
  return message;
}

vqz::Message error_response(std::int32_t id, std::string_view error, std::int32_t file_num) {
  vqz::Message message;
  auto& e = message.mut_file_response().mut_error();
  e.id = id;
  e.error = std::string(error);
  e.file_num = file_num;
  return message;
}

std::size_t parse_file_count_limit(std::string_view text) {
  constexpr auto kNone = std::numeric_limits<std::size_t>::max();
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return kNone;
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kNone;
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return kNone;
  return value == 0 ? kZeroLimit : value;
}

std::optional<std::string> check_file_count(std::size_t count, std::size_t limit) {
  auto text = base::fs::file_count_refusal(count, limit);
  if (text) LOG_WARN(kFileCountTarget, "{}", *text);
  return text;
}

std::size_t transfer_file_limit(std::size_t configured) {
  return std::min(configured, kMaxTransferFiles);
}

std::optional<std::string> check_transfer_count(std::size_t count, std::size_t configured) {
  if (configured <= kMaxTransferFiles) return check_file_count(count, configured);
  if (count <= kMaxTransferFiles) return std::nullopt;
  auto text = fmt::format("file transfer rejected: too many files (more than {} in one transfer)",
                          kMaxTransferFiles);
  LOG_WARN(kFileCountTarget, "{}", text);
  return text;
}

asio::awaitable<void> read_job_listed(Connection& conn, ipc::data::ReadJobInitResult listed) {
  auto& preparing = conn.file_state.preparing_read_ids;
  auto found = preparing.find(listed.id);
  if (found == preparing.end()) co_return;
  preparing.erase(found);
  if (!listed.result) {
    co_await send_message(conn, error_response(listed.id, listed.result.error(), listed.file_num));
    co_return;
  }
  auto dir = base::proto::parse_from_bytes<vqz::FileDirectory>(std::span(*listed.result));
  if (!dir) {
    co_await send_message(conn, error_response(listed.id, "internal error", 0));
    co_return;
  }
  interfaces::ReadJobOrder order;
  order.id = listed.id;
  order.type = ReadJobType::kGeneric;
  order.source = dir->path;
  order.file_num = listed.file_num;
  order.include_hidden = listed.include_hidden;
  order.overwrite_detection = overwrite_detection(conn);
  order.listed = std::move(dir->entries);
  co_await start_read_job(conn, std::move(order), true, dir->path);
}

bool is_listed_read_job(const FileState& state, const ipc::Data& result) {
  const auto* r = result.get<ipc::data::ReadJobInitResult>();
  return r != nullptr && state.preparing_read_ids.contains(r->id) &&
         !state.cm_read_job_ids.contains(r->id);
}

asio::awaitable<void> end_transfers_without_manager(Connection& conn) {
  auto& state = conn.file_state;
  if (!state.write_jobs.empty()) {
    if (auto refusal = upload_refusal(conn)) co_await end_uploads(conn, *refusal);
  }
  // Run as root, every read job of the manager and every listing is the manager's.
  const bool manager_reads = !state.cm_read_job_ids.empty() ||
                             (!state.listing_ids.empty() && file_jobs(conn).runs_as_root());
  if (!manager_reads) co_return;
  auto refusal = read_refusal(conn);
  if (!refusal) co_return;
  for (std::int32_t id : std::exchange(state.cm_read_job_ids, {})) {
    file_view(conn).finish_file_transfer_entry(conn.id, id, FileEntryEnd::failed(*refusal));
    co_await send_message(conn, error_response(id, *refusal, -1));
  }
  if (!file_jobs(conn).runs_as_root()) co_return;
  for (std::int32_t id : std::exchange(state.listing_ids, {})) {
    co_await send_message(conn, error_response(id, *refusal, -1));
  }
}

void manager_message_to_peer(Connection& conn, std::span<const std::uint8_t> message) {
  auto& uploads = conn.file_state.write_jobs;
  // Read only while an upload waits: the manager's listings pass untouched otherwise.
  if (uploads.empty()) return;
  auto parsed = base::proto::parse_message_from_bytes(message);
  if (!parsed || !parsed->has_file_response() || !parsed->file_response().has_error()) return;
  const auto& error = parsed->file_response().error();
  if (uploads.erase(error.id) == 0) return;
  file_view(conn).finish_file_transfer_entry(conn.id, error.id, FileEntryEnd::failed(error.error));
}

std::vector<std::pair<std::string, std::uint64_t>> file_sizes(
    const std::vector<vqz::FileEntry>& files) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  out.reserve(files.size());
  for (const auto& f : files) out.emplace_back(f.name, f.size);
  return out;
}

std::vector<std::pair<std::string, std::uint64_t>> files_for_audit(
    ReadJobType type, const std::vector<vqz::FileEntry>& files) {
  auto out = file_sizes(files);
  if (type == ReadJobType::kPrinter) {
    for (auto& f : out) f.first = kRemotePrint;
  }
  return out;
}

nlohmann::json file_audit_report(const FileAuditIdentity& who, int type, const std::string& path,
                                 std::vector<std::pair<std::string, std::uint64_t>> files,
                                 nlohmann::json info) {
  const bool is_file = files.size() == 1 && files.front().first.empty();
  const std::size_t num = files.size();
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (files.size() > kAuditFiles) files.resize(kAuditFiles);
  if (!info.is_object()) info = nlohmann::json::object();
  info["ip"] = who.peer_ip;
  info["name"] = who.peer_name;
  info["num"] = num;
  auto list = nlohmann::json::array();
  for (auto& [name, size] : files) list.push_back(nlohmann::json::array({name, size}));
  info["files"] = std::move(list);
  nlohmann::json report = nlohmann::json::object();
  report["id"] = who.id;
  report["uuid"] = who.uuid;
  report["peer_id"] = who.peer_id;
  report["conn_id"] = who.conn_id;
  report["type"] = type;
  report["path"] = path;
  report["is_file"] = is_file;
  report["info"] = audit_json_text(info);
  report["nonce"] = audit_nonce();
  return report;
}

void post_file_audit(Connection& conn, int type, const std::string& path,
                     std::vector<std::pair<std::string, std::uint64_t>> files,
                     nlohmann::json info) {
  if (conn.audit.file_audit_url.empty() || !conn.audit.executor) return;
  FileAuditIdentity who{cfg::get_id(),
                        cfg::base64_encode(cfg::get_uuid()),
                        conn.login_request ? conn.login_request->my_id : std::string(),
                        conn.ip,
                        conn.peer_name(),
                        conn.id};
  auto report = file_audit_report(who, type, path, std::move(files), std::move(info));
  asio::co_spawn(
      conn.audit.executor,
      [url = conn.audit.file_audit_url, report = std::move(report), time = conn.audit.time,
       tls = conn.audit.tls_memory,
       threads = conn.audit.stream_threads]() mutable -> asio::awaitable<void> {
        auto posted = co_await post_audit(std::move(url), std::move(report), time, tls, threads);
        if (!posted) LOG_DEBUG(kTarget, "{}", posted.error().message());
      },
      asio::detached);
}

bool is_parent_folder(std::string_view parent, std::string_view path) {
  return parent_is(components(parent), components(path));
}

void remove_log_add_file(RemoveLog& log, const vqz::FileRemoveFile& request,
                         TimeSource::time_point now) {
  log.last_change = now;
  log.files.emplace_back(request.id, request.path);
}

void remove_log_add_dir(RemoveLog& log, const vqz::FileRemoveDir& request,
                        TimeSource::time_point now) {
  log.last_change = now;
  const auto dir = components(request.path);
  auto below = [&](const auto& entry) { return parent_is(dir, components(entry.second)); };
  std::erase_if(log.files, below);
  std::erase_if(log.dirs, below);
  const bool inside_logged = std::any_of(log.dirs.begin(), log.dirs.end(), [&](const auto& entry) {
    return parent_is(components(entry.second), dir);
  });
  if (!inside_logged) log.dirs.emplace_back(request.id, request.path);
}

bool remove_log_full(const RemoveLog& log) {
  const std::size_t entries = log.files.size() + log.dirs.size();
  if (entries >= kRemoveLogMaxEntries) return true;
  std::size_t bytes = 0;
  for (const auto* list : {&log.files, &log.dirs}) {
    for (const auto& entry : *list) bytes += entry.second.size();
  }
  return bytes >= kRemoveLogMaxBytes;
}

void flush_remove_log(Connection& conn) {
  auto& log = conn.remove_log;
  auto files = std::exchange(log.files, {});
  auto dirs = std::exchange(log.dirs, {});
  for (const auto& [job, path] : files) {
    send_to_cm(conn.to_cm_tx, ipc::Data{ipc::data::FileTransferLog{
                                  {"remove", transfer_log_json(job, log.conn_id, path, false)}}});
  }
  for (const auto& [job, path] : dirs) {
    send_to_cm(conn.to_cm_tx, ipc::Data{ipc::data::FileTransferLog{
                                  {"remove", transfer_log_json(job, log.conn_id, path, true)}}});
  }
}

std::unique_ptr<interfaces::ReadJob> remove_job(std::int32_t id, interfaces::ReadJobs& jobs) {
  auto found =
      std::find_if(jobs.begin(), jobs.end(), [id](const auto& job) { return job->id() == id; });
  if (found == jobs.end()) return nullptr;
  auto job = std::move(*found);
  jobs.erase(found);
  return job;
}

std::optional<std::uint64_t> decompressed_length(std::span<const std::uint8_t> data) {
  struct DCtxFree {
    void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
  };
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  thread_local std::vector<std::uint8_t> scratch(ZSTD_DStreamOutSize());
  if (!ctx) return std::nullopt;
  ZSTD_DCtx_reset(ctx.get(), ZSTD_reset_session_only);
  std::uint64_t total = 0;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  // The output is dropped as it comes, so only its length is kept. Done once the input is used
  // up and its last frame is complete; a call that neither reads nor writes means the input
  // ends inside a frame.
  for (;;) {
    ZSTD_outBuffer out{scratch.data(), scratch.size(), 0};
    const std::size_t read_before = in.pos;
    const std::size_t left = ZSTD_decompressStream(ctx.get(), &out, &in);
    if (ZSTD_isError(left)) return std::nullopt;
    total += out.pos;
    if (total > vqz_common::compress::kDecompressLimit) return std::nullopt;
    if (in.pos == in.size && left == 0) break;
    if (out.pos == 0 && in.pos == read_before) return std::nullopt;
  }
  return total;
}

asio::awaitable<bool> handle_file_action(Connection& conn, const vqz::FileAction& action) {
  using C = vqz::FileAction::UnionCase;
  if (action.union_case() == C::kNone) co_return true;
  if (!conn.login.file_transfer &&
      !(action.has_send() && action.send().file_type == SendType::Printer)) {
    co_return true;
  }
  if (!conn.file) {
    co_await send_message(conn, error_response(request_id(action), kNoFilePermission, -1));
    co_return true;
  }
  if (refused_in_one_way_mode(action) &&
      conn.deps.read_builtin_setting("one-way-file-transfer") == "Y") {
    co_await send_message(conn, one_way_file_transfer_tip(request_id(action)));
    co_return true;
  }
  switch (action.union_case()) {
    case C::kReadDir:
      send_fs(conn, ipc::fs::ReadDir{action.read_dir().path, action.read_dir().include_hidden});
      break;
    case C::kReadEmptyDirs:
      send_fs(conn, ipc::fs::ReadEmptyDirs{action.read_empty_dirs().path,
                                           action.read_empty_dirs().include_hidden});
      break;
    case C::kSend:
      co_await handle_send(conn, action.send());
      break;
    case C::kReceive:
      co_await handle_receive(conn, action.receive());
      break;
    case C::kAllFiles:
      co_await start_listing(conn, action.all_files());
      break;
    case C::kCreate: {
      const auto& r = action.create();
      send_fs(conn, ipc::fs::CreateDir{r.path, r.id});
      queue_log(conn, "create_dir", transfer_log_json(r.id, conn.id, r.path, true));
      break;
    }
    case C::kRemoveDir: {
      const auto& r = action.remove_dir();
      send_fs(conn, ipc::fs::RemoveDir{r.path, r.id, r.recursive});
      remove_log_add_dir(conn.remove_log, r, conn.time().now());
      if (remove_log_full(conn.remove_log)) flush_remove_log(conn);
      break;
    }
    case C::kRemoveFile: {
      const auto& r = action.remove_file();
      send_fs(conn, ipc::fs::RemoveFile{r.path, r.id, r.file_num});
      remove_log_add_file(conn.remove_log, r, conn.time().now());
      if (remove_log_full(conn.remove_log)) flush_remove_log(conn);
      break;
    }
    case C::kRename: {
      const auto& r = action.rename();
      send_fs(conn, ipc::fs::Rename{r.id, r.path, r.new_name});
      queue_log(conn, "rename", rename_log_json(conn.id, r.path, r.new_name));
      break;
    }
    case C::kCancel:
      handle_cancel(conn, action.cancel().id);
      break;
    case C::kSendConfirm:
      handle_send_confirm(conn, action.send_confirm());
      break;
    default:
      break;
  }
  co_return true;
}

asio::awaitable<void> handle_file_response(Connection& conn, const vqz::FileResponse& response) {
  if (!conn.file) {
    if (response.has_block()) {
      queue_for_peer(
          conn, error_response(response.block().id, kNoFilePermission, response.block().file_num));
    } else if (response.has_error()) {
      queue_for_peer(
          conn, error_response(response.error().id, kNoFilePermission, response.error().file_num));
    } else if (response.has_done()) {
      queue_for_peer(
          conn, error_response(response.done().id, kNoFilePermission, response.done().file_num));
    } else if (response.has_digest()) {
      queue_for_peer(conn, error_response(response.digest().id, kNoFilePermission,
                                          response.digest().file_num));
    }
    co_return;
  }
  auto& uploads = conn.file_state.write_jobs;
  if (auto refusal = upload_refusal(conn)) {
    // Nothing can be written any more: an upload still open hears why at its next message;
    // the rest of what its peer sends goes nowhere.
    std::int32_t id = 0;
    std::int32_t file_num = -1;
    if (response.has_block()) {
      id = response.block().id;
      file_num = response.block().file_num;
    } else if (response.has_digest()) {
      id = response.digest().id;
      file_num = response.digest().file_num;
    } else if (response.has_done()) {
      id = response.done().id;
      file_num = response.done().file_num;
    } else if (response.has_error()) {
      uploads.erase(response.error().id);
      co_return;
    }
    if (uploads.erase(id) > 0) {
      file_view(conn).finish_file_transfer_entry(conn.id, id, FileEntryEnd::failed(*refusal));
      co_await send_message(conn, error_response(id, *refusal, file_num));
    }
    co_return;
  }
  if (response.has_block()) {
    const auto& block = response.block();
    std::uint64_t length = block.data.size();
    if (block.compressed) length = decompressed_length(block.data.span()).value_or(0);
    file_view(conn).update_file_transfer_progress(conn.id, block.id, block.file_num, length);
    // Made before the wait, not inside its call: g++ 12 destroys temporaries of an awaited call
    // twice.
    ipc::Data value{ipc::data::FS{ipc::FS{ipc::fs::WriteBlock{
        block.id, block.file_num, ipc::ByteBuffer{block.data.to_vector()}, block.compressed}}}};
    co_await send_to_cm_within_budget(conn.to_cm_tx, *conn.file_state.upload_budget,
                                      std::move(value));
  } else if (response.has_error()) {
    const auto& e = response.error();
    file_view(conn).finish_file_transfer_entry(conn.id, e.id, FileEntryEnd::failed(e.error));
    uploads.erase(e.id);
    send_fs(conn, ipc::fs::WriteError{e.id, e.file_num, e.error});
  } else if (response.has_done()) {
    const auto& d = response.done();
    file_view(conn).finish_file_transfer_entry(conn.id, d.id, FileEntryEnd::done());
    // The last file sent whole: the rest is the connection manager's to answer.
    if (auto upload = uploads.find(d.id);
        upload != uploads.end() && d.file_num >= 0 &&
        static_cast<std::size_t>(d.file_num) + 1 >= upload->second) {
      uploads.erase(upload);
    }
    send_fs(conn, ipc::fs::WriteDone{d.id, d.file_num});
  } else if (response.has_digest()) {
    const auto& d = response.digest();
    send_fs(conn, ipc::fs::CheckDigest{d.id, d.file_num, d.file_size, d.last_modified, true,
                                       d.is_resume});
  }
}

asio::awaitable<void> file_permission_switched(Connection& conn, bool enabled) {
  if (enabled) co_return;
  auto& state = conn.file_state;
  auto& view = file_view(conn);
  std::vector<std::int32_t> ended;
  for (auto& job : std::exchange(state.read_jobs, {})) {
    queue_log(conn, "transfer", job->status_json(false, true, kNoFilePermission));
    ended.push_back(job->id());
  }
  for (std::int32_t id : std::exchange(state.cm_read_job_ids, {})) {
    send_fs(conn, ipc::fs::CancelRead{id, conn.id});
    ended.push_back(id);
  }
  for (const auto& [id, files] : std::exchange(state.write_jobs, {})) {
    (void)files;
    send_fs(conn, ipc::fs::CancelWrite{id});
    ended.push_back(id);
  }
  for (std::int32_t id : ended) {
    view.finish_file_transfer_entry(conn.id, id, FileEntryEnd::cancelled());
    co_await send_message(conn, error_response(id, kNoFilePermission, -1));
  }
  // Listings, and sends whose folder is still being listed, have no transfer entry yet.
  for (std::int32_t id : std::exchange(state.listing_ids, {})) {
    co_await send_message(conn, error_response(id, kNoFilePermission, -1));
  }
  for (std::int32_t id : std::exchange(state.preparing_read_ids, {})) {
    co_await send_message(conn, error_response(id, kNoFilePermission, -1));
  }
}

}  // namespace libquorvane::server::connection
