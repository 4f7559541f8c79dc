/*
 * Carries out file requests for a session: transfers, deletions, new folders and renames, and the
 * saving of unfinished transfers in the peer's config. A remote request becomes a message sent by
 * peer_send, and its outcome arrives later through file_answers.cpp; a local one runs at once and
 * ends in job_status_ui. For a deletion without questions, job_status_ui also queues the next
 * removal, which comes back through file_job_remove_file. Transfers are saved as texts written by
 * transfer_job_meta and read by parse_meta, so the two must agree on the fields. The shared state
 * is the FileJobs record, created on first use by file_jobs_of.
 */
#include "src/client/file_jobs.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "libs/base/fs/file_name.h"
#include "libs/base/proto/message_codec.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/config/peer_config.h"
#include "libs/vqz_common/log/log.h"
#include "src/client/io_loop.h"
#include "src/client/local_files.h"

namespace libquorvane::client {
namespace {

constexpr std::string_view kTarget = "libquorvane::client::io_loop";
// Spaces out three things: progress reports, the reports of a deletion without questions, and the
// saving of job positions.
constexpr auto kReportGap = std::chrono::milliseconds(1000);

namespace asio = boost::asio;

bool peer_is_windows(const SessionLoop& loop) {
  return loop.session.lc->read(
      [](const SessionLoginConfig& lc) { return base::fs::is_windows_platform(lc.peer_platform); });
}

// Overwrite detection is on for peers of "1.1.10" and later.
bool overwrite_detection(const SessionLoop& loop) {
  // Parsed once, since it does not depend on the session. Versions are compared as numbers because
  // as text "1.1.9" would sort after "1.1.10".
  static const std::int64_t gate = peer_version_number("1.1.10");
  return loop.session.lc->read([](const SessionLoginConfig& lc) { return lc.version; }) >= gate;
}

vqz::Message file_action(vqz::FileAction action) {
  vqz::Message message;
  message.set_file_action(std::move(action));
  return message;
}

// Asks the peer to send, so it starts or resumes a download. For a resume, file_num is the job's
// own position and not 0.
vqz::Message send_request(std::int32_t id, std::string path, bool include_hidden,
                          std::int32_t file_num, std::int32_t file_type) {
  vqz::FileTransferSendRequest request;
  request.id = id;
  request.path = std::move(path);
  request.include_hidden = include_hidden;
  request.file_num = file_num;
  request.file_type = static_cast<vqz::FileTransferSendRequest_FileType>(file_type);
  LOG_INFO("base::fs", "new send: id {}, file_num {}, file_type {}", request.id, request.file_num,
           file_type);
  vqz::FileAction action;
  action.set_send(std::move(request));
  return file_action(std::move(action));
}

// Offers an upload to the peer: target path, file list, position and total size. The list is
// copied, so the job keeps its own.
vqz::Message receive_request(const interfaces::TransferJob& job, std::int32_t id) {
  vqz::FileTransferReceiveRequest request;
  request.id = id;
  request.path = job.remote();
  request.files = job.files;
  request.file_num = job.file_num;
  request.total_size = job.total_size;
  vqz::FileAction action;
  action.set_receive(std::move(request));
  return file_action(std::move(action));
}

// The two paths are named by side, not by direction. A download passes the item's path as remote
// and its target as local; an upload passes them the other way round.
interfaces::TransferJobOrder order_of(std::int32_t id, std::int32_t file_type, std::string remote,
                                      std::string local, bool in_memory, std::int32_t file_num,
                                      bool include_hidden, bool is_remote, bool detection) {
  interfaces::TransferJobOrder order;
  order.id = id;
  order.file_type = file_type;
  order.remote = std::move(remote);
  order.local = std::move(local);
  order.in_memory = in_memory;
  order.file_num = file_num;
  order.include_hidden = include_hidden;
  order.is_remote = is_remote;
  order.enable_overwrite_detection = detection;
  return order;
}

// The caller becomes the owner. Ignoring the result, as io_loop_cancel_job does for an upload,
// destroys the job on the spot.
std::unique_ptr<interfaces::TransferJob> take_job(interfaces::TransferJobs& jobs, std::int32_t id) {
  auto it = std::find_if(jobs.begin(), jobs.end(), [id](const auto& j) { return j->id() == id; });
  if (it == jobs.end()) return nullptr;
  auto job = std::move(*it);
  jobs.erase(it);
  return job;
}

// Reports one job and notes its count in `reported` (the counts of this round).
void report_one(const Session& session, const FileJobs& jobs, const interfaces::TransferJob& job,
                std::uint64_t elapsed_ms, std::map<std::int32_t, std::uint64_t>& reported) {
  // A job without an earlier count starts from 0, so its first report covers everything it has
  // moved so far.
  const auto last = jobs.reported_transferred.find(job.id());
  const std::uint64_t before = last == jobs.reported_transferred.end() ? 0 : last->second;
  const std::uint64_t now = job.transferred;
  // The smaller count is taken from the larger and the sign added afterwards, because unsigned
  // subtraction would wrap: 300 after 500 gives -200.
  const double delta =
      now >= before ? static_cast<double>(now - before) : -static_cast<double>(before - now);
  reported[job.id()] = now;
  const double seconds = static_cast<double>(elapsed_ms) / 1000.0;
  // A delta of 3000 over 2000 ms gives 1500 per second. With no time elapsed the speed is 0
  // instead of a division by zero.
  const double speed = seconds > 0 ? delta / seconds : 0.0;
  // The page gets the number before the job's file_num, which is -1 while file_num is still 0.
  session.call("jobProgress", nlohmann::json::array({job.id(), job.file_num - 1, speed,
                                                     static_cast<double>(job.finished_size)}));
}

// A small fingerprint of a list, holding the job ids in order and the file each job is at.
// keep_transfer_jobs_saved compares it without building the saved texts.
std::vector<std::pair<std::int32_t, std::int32_t>> positions(const interfaces::TransferJobs& jobs) {
  std::vector<std::pair<std::int32_t, std::int32_t>> out;
  out.reserve(jobs.size());
  for (const auto& job : jobs) out.emplace_back(job->id(), job->file_num);
  return out;
}

std::vector<std::string> metas(const interfaces::TransferJobs& jobs) {
  std::vector<std::string> out;
  out.reserve(jobs.size());
  for (const auto& job : jobs) out.push_back(transfer_job_meta(*job));
  return out;
}

// Used for the log. Dumping each text as JSON escapes quotes inside paths. The size test finds out
// whether an item came before, which holds even for an empty text, since that still adds two quote
// marks.
std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (const auto& text : texts) {
    if (out.size() > 1) out += ", ";
    out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return out + "]";
}

// One saved transfer. `to` is the path on this side for uploads as well, because transfer_job_meta
// fills it from order().local.
struct SavedJob {
  std::int32_t id = 0;
  std::string remote;
  std::string to;
  bool show_hidden = false;
  std::int32_t file_num = 0;
  bool is_remote = false;
};

// A saved job's text; nothing when it is not such a record.
std::optional<SavedJob> parse_meta(std::string_view text) {
  // (The parser passes over white space around the value.)
  auto value = nlohmann::json::parse(text, nullptr, false);
  // With exceptions turned off, broken text parses to a discarded value, which is not an object
  // and ends here too.
  if (!value.is_object()) return std::nullopt;
  // The parser holds numbers from zero up as unsigned and negative ones as signed, so both
  // branches are in use: 2147483648 fails the first, -1 passes the second, and 1.5 is refused as
  // no integer.
  const auto in_range = [](const nlohmann::json& number) {
    // An unsigned number past the signed 64-bit range would wrap into it when read as signed.
    if (number.is_number_unsigned())
      return number.get<std::uint64_t>() <=
             static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    return number.is_number_integer() &&
           number.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
           number.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
  };
  // Gives null for an absent key, so that an incomplete record is refused below.
  const auto member = [&](const char* key) -> const nlohmann::json* {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  const auto* id = member("id");
  const auto* remote = member("remote");
  const auto* to = member("to");
  const auto* hidden = member("show_hidden");
  const auto* file_num = member("file_num");
  const auto* is_remote = member("is_remote");
  // Each pointer is tested before it is followed, and the types are settled before the conversions
  // below. A record is taken whole or not at all: no field falls back to a default.
  if (!id || !in_range(*id) || !remote || !remote->is_string() || !to || !to->is_string() ||
      !hidden || !hidden->is_boolean() || !file_num || !in_range(*file_num) || !is_remote ||
      !is_remote->is_boolean()) {
    return std::nullopt;
  }
  return SavedJob{id->get<std::int32_t>(), remote->get<std::string>(),    to->get<std::string>(),
                  hidden->get<bool>(),     file_num->get<std::int32_t>(), is_remote->get<bool>()};
}

}  // namespace

// The ordered JSON type keeps the fields in the order written here. save_transfer_jobs compares
// these texts with the stored ones, so a new order would make unchanged jobs look changed. A key
// renamed here must be renamed in parse_meta as well, or saved jobs are refused.
std::string transfer_job_meta(const interfaces::TransferJob& job) {
  nlohmann::ordered_json meta;
  meta["id"] = job.id();
  meta["remote"] = job.remote();
  meta["to"] = job.order().local;
  meta["show_hidden"] = job.include_hidden();
  meta["file_num"] = job.file_num;
  meta["is_remote"] = job.is_remote();
  // Paths are the user's bytes: one that is not UTF-8 cannot be saved as text.
  return meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void save_transfer_jobs(SessionLoop& loop) {
  // A session that never had file jobs (remote control) leaves the saved ones of the peer alone.
  if (!loop.file_jobs) return;
  FileJobs& jobs = *loop.file_jobs;
  auto read_list = metas(jobs.read_jobs);
  auto write_list = metas(jobs.write_jobs);
  LOG_INFO(kTarget, "meta: ({}, {})", quoted_list(write_list), quoted_list(read_list));
  // Noted even if the texts turn out equal and nothing is written; otherwise
  // keep_transfer_jobs_saved would see a difference and come back here on its next call.
  jobs.saved_reads = positions(jobs.read_jobs);
  jobs.saved_writes = positions(jobs.write_jobs);
  jobs.saved_at = jobs.now();
  const std::string id = loop.session.lc->read([](const SessionLoginConfig& lc) { return lc.id; });
  // Loaded afresh and written back whole, with just the two job lists replaced, so the other
  // settings in it are carried along.
  auto config = vqz_common::config::load_peer_config(id);
  if (config.transfer.write_jobs == write_list && config.transfer.read_jobs == read_list) return;
  config.transfer.write_jobs = std::move(write_list);
  config.transfer.read_jobs = std::move(read_list);
  loop.session.lc->write([&](SessionLoginConfig& lc) { lc.save_config(std::move(config)); });
}

void keep_transfer_jobs_saved(SessionLoop& loop) {
  if (!loop.file_jobs || !loop.peer_info_handled) return;
  FileJobs& jobs = *loop.file_jobs;
  const auto reads = positions(jobs.read_jobs);
  const auto writes = positions(jobs.write_jobs);
  // The usual way out: while no job was added, removed or moved to another file, neither texts are
  // built nor the config loaded.
  if (reads == jobs.saved_reads && writes == jobs.saved_writes) return;
  const auto ids = [](const std::vector<std::pair<std::int32_t, std::int32_t>>& list) {
    std::vector<std::int32_t> out;
    for (const auto& [id, file_num] : list) out.push_back(id);
    return out;
  };
  // Tells a change in which jobs exist from mere progress. From (4,0),(5,2) to (4,1),(5,2) the ids
  // are the same and the save may wait; if job 5 is gone, the save happens at once.
  const bool listed_anew =
      ids(reads) != ids(jobs.saved_reads) || ids(writes) != ids(jobs.saved_writes);
  // A tree of small files moves on many times a second: its position is stored once a second.
  const auto now = jobs.now();
  // If the clock reads earlier than saved_at the wait does not apply, and the save sets saved_at
  // to the current reading.
  if (!listed_anew && now >= jobs.saved_at && now - jobs.saved_at < kReportGap) return;
  save_transfer_jobs(loop);
}

// Creates no transfers itself: a saved text that parses becomes an addJob call to the page.
void restore_transfer_jobs(SessionLoop& loop) {
  // Comes before the early return, so the page's list is emptied even when nothing is saved for
  // this peer.
  loop.session.call("clearAllJobs");
  const std::string id = loop.session.lc->read([](const SessionLoginConfig& lc) { return lc.id; });
  const auto config = vqz_common::config::load_peer_config(id);
  if (config.transfer.read_jobs.empty() && config.transfer.write_jobs.empty()) return;
  // Handed on to the page with each job: false at a count of 0 or 1, true from 2 on.
  const bool auto_start = loop.session.reconnect_count->load() >= 2;
  std::int32_t n = 0;
  const auto restore = [&](const std::vector<std::string>& texts, std::string_view kind) {
    for (const auto& text : texts) {
      if (text.empty()) continue;
      // Counted before the text is parsed, so a refused text uses up a number: good, bad, good
      // gives the ids 1 and 3. The count runs on from the read jobs into the write jobs, which
      // keeps ids distinct across both. The saved id is not reused.
      ++n;
      auto job = parse_meta(text);
      LOG_INFO(kTarget, "restore {}: {}", kind, text);
      if (!job) continue;
      loop.session.call(
          "addJob", nlohmann::json::array({n, job->remote, job->to, job->file_num, job->show_hidden,
                                           job->is_remote, auto_start}));
    }
  };
  restore(config.transfer.read_jobs, "read_job");
  restore(config.transfer.write_jobs, "write_job");
  loop.session.call("updateTransferList");
}

// The first call creates the record, and an engine passed later is ignored. The record's existence
// carries meaning: without it save_transfer_jobs leaves the peer's saved jobs alone, so call this
// just for sessions that handle files.
FileJobs& file_jobs_of(SessionLoop& loop,
                       const std::shared_ptr<interfaces::TransferEngine>& engine) {
  if (!loop.file_jobs) loop.file_jobs = std::make_shared<FileJobs>(engine);
  return *loop.file_jobs;
}

// A failed send is logged and not returned, so code after the await must not assume that the peer
// got the message.
asio::awaitable<void> peer_send(vqz_common::transport::FramedStream& peer,
                                const vqz::Message& message, std::string_view what) {
  auto sent = co_await peer.send(base::proto::message_write_to_bytes(message));
  if (!sent) LOG_DEBUG(kTarget, "Failed to send {}: {}", what, sent.error().message());
}

nlohmann::json folder_files_value(std::int32_t id, const std::vector<vqz::FileEntry>& entries,
                                  bool only_counts) {
  nlohmann::json value = nlohmann::json::object();
  value["id"] = id;
  // The short form, used when an upload is registered: entries of 5 and 7 bytes give num_entries 2
  // and total_size 12, with no names.
  if (only_counts) {
    double total = 0;
    for (const auto& entry : entries) total += static_cast<double>(entry.size);
    value["num_entries"] = entries.size();
    value["total_size"] = total;
    return value;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& entry : entries) {
    const int type = static_cast<int>(entry.entry_type);
    // The page knows no folder type 0: a folder goes as 1.
    // Page values are UTF-8: a name in other bytes is shown with replacement characters.
    list.push_back({{"name", base::utf8_lossy(entry.name)},
                    {"type", type == 0 ? 1 : type},
                    {"time", static_cast<double>(entry.modified_time)},
                    {"size", static_cast<double>(entry.size)}});
  }
  value["entries"] = std::move(list);
  return value;
}

void folder_files_ui(const Session& session, std::int32_t id,
                     const std::vector<vqz::FileEntry>& entries, std::string_view path,
                     bool only_counts) {
  auto value = folder_files_value(id, entries, only_counts);
  // Converted like the names in the list, since by default nlohmann::json throws when it dumps a
  // string that is not UTF-8.
  value["path"] = base::utf8_lossy(path);
  session.call("updateFolderFiles", nlohmann::json::array({std::move(value)}));
}

// Reports an outcome to the page and, for a deletion with no_confirm, drives it forward: the
// outcome of entry file_num queues the removal of the one after it. An error moves it on just as a
// success does. A local removal returns here from file_job_remove_file, a remote one when the peer
// answers.
void job_status_ui(SessionLoop& loop, FileJobs& jobs, std::int32_t id, std::int32_t file_num,
                   std::optional<std::string> error) {
  if (auto it = jobs.delete_jobs.find(id); it != jobs.delete_jobs.end() && it->second.no_confirm) {
    DeleteJob& job = it->second;
    // Widened to 64 bits so that adding one to the largest file number cannot overflow. With two
    // entries, -1 leads to entry 0, 0 leads to entry 1, and 1 leads to 2, which is past the end
    // and finishes the deletion.
    const std::int64_t next = static_cast<std::int64_t>(file_num) + 1;
    if (next >= 0 && next < static_cast<std::int64_t>(job.entries.size())) {
      const auto& entry = job.entries[static_cast<std::size_t>(next)];
      // Handed to the session as a new request instead of calling the removal directly, so a
      // folder with thousands of entries does not nest calls.
      loop.session.send_data(SessionData::RemoveFile{job.path + job.separator + entry.name, id,
                                                     static_cast<std::int32_t>(next),
                                                     job.is_remote});
      const auto now = jobs.now();
      // While entries remain, outcomes that follow the last report by less than a second are not
      // shown, errors included. The outcome of the last entry takes the other branch and is
      // reported.
      if (now < job.last_report || now - job.last_report < kReportGap) return;
      job.last_report = now;
    } else {
      // Leaves `it` and `job` dangling, so the code below relies on the parameters alone.
      jobs.delete_jobs.erase(it);
    }
  }
  if (error) {
    loop.session.call("jobError", nlohmann::json::array({id, base::utf8_lossy(*error), file_num}));
  } else {
    loop.session.call("jobDone", nlohmann::json::array({id, file_num}));
  }
}

// The pointer is borrowed and lasts until the job is taken out of its list. Adding other jobs does
// not move this one, because the list holds owning pointers.
interfaces::TransferJob* find_job(interfaces::TransferJobs& jobs, std::int32_t id) {
  for (auto& job : jobs) {
    if (job->id() == id) return job.get();
  }
  return nullptr;
}

// Points into the map: dead once the entry is erased, and showing a new deletion once the same id
// is assigned again.
DeleteJob* delete_job_find(FileJobs& jobs, std::int32_t id) {
  auto it = jobs.delete_jobs.find(id);
  return it == jobs.delete_jobs.end() ? nullptr : &it->second;
}

// Counts the files before the resume position as finished: sizes 5, 7 and 9 with file_num 2 give
// 12. Taking the smaller count keeps a position beyond the list from reading past its end. For a
// download this has to wait for the list, so on_dir calls it; an upload has its list when it
// resumes.
void job_recount_finished_size(interfaces::TransferJob& job) {
  if (!job.resume || job.file_num <= 0) return;
  const std::size_t count = std::min(job.files.size(), static_cast<std::size_t>(job.file_num));
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += job.files[i].size;
  job.finished_size = sum;
}

// The peer is told first, and the job stays listed while that send is suspended. Then the id is
// cleared from all three collections, whichever holds it. A download gets close_check before it is
// destroyed. Pointers to the job must not be used after this.
asio::awaitable<void> io_loop_cancel_job(SessionLoop& loop, FileJobs& jobs, std::int32_t id,
                                         vqz_common::transport::FramedStream& peer) {
  (void)loop;
  vqz::FileTransferCancel cancel;
  cancel.id = id;
  vqz::FileAction action;
  action.set_cancel(std::move(cancel));
  co_await peer_send(peer, file_action(std::move(action)), "file transfer cancel");
  if (auto job = take_job(jobs.write_jobs, id)) job->close_check();
  take_job(jobs.read_jobs, id);
  jobs.delete_jobs.erase(id);
}

void update_job_progress(SessionLoop& loop, FileJobs& jobs, std::uint64_t elapsed_ms) {
  // Only the jobs reported now keep their count: an ended job's goes with it.
  std::map<std::int32_t, std::uint64_t> reported;
  for (const auto& job : jobs.read_jobs) report_one(loop.session, jobs, *job, elapsed_ms, reported);
  for (const auto& job : jobs.write_jobs)
    report_one(loop.session, jobs, *job, elapsed_ms, reported);
  // Replaced after both loops, because report_one still reads the counts of the previous round.
  jobs.reported_transferred = std::move(reported);
}

void job_progress_tick(SessionLoop& loop, FileJobs& jobs) {
  const auto now = jobs.now();
  // A clock reading before last_progress counts as no time passed, which gives no report.
  const auto elapsed = now < jobs.last_progress ? std::chrono::steady_clock::duration::zero()
                                                : now - jobs.last_progress;
  if (elapsed < kReportGap) return;
  // Passes the time that really went by, not the one-second gap, so the speed stays right when
  // ticks come late: after 2.5 seconds the divisor is 2.5.
  update_job_progress(loop, jobs,
                      static_cast<std::uint64_t>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  // Moved on after a report, not on each call. Blocks that arrive faster than once a second would
  // otherwise keep pushing the next report away.
  jobs.last_progress = now;
}

asio::awaitable<void> file_jobs_pump(SessionLoop& loop, vqz_common::transport::FramedStream& peer) {
  if (!loop.file_jobs || loop.file_jobs->read_jobs.empty()) co_return;
  // The engine and the jobs stay alive across the await even if the record drops its hold.
  auto jobs = loop.file_jobs;
  co_await jobs->engine->handle_read_jobs(jobs->read_jobs, peer);
}

// Reading the request also clears it, so it is answered with true once. Registering an upload sets
// it again.
bool file_jobs_take_fast_timer(SessionLoop& loop) {
  return loop.file_jobs && std::exchange(loop.file_jobs->fast_timer_requested, false);
}

asio::awaitable<void> file_job_send_files(SessionLoop& loop, FileJobs& jobs,
                                          SessionData::SendFiles item, FramedStream& peer) {
  LOG_INFO(kTarget, "send files, is remote {}", item.is_remote);
  const bool detection = overwrite_detection(loop);
  if (item.is_remote) {
    LOG_DEBUG(kTarget, "New job {}, write to {} from remote {}", item.id, item.to, item.path);
    const bool print = item.file_type == interfaces::kFileTypePrinter;
    // A print job is kept in memory and writes to no path here, so its name is not checked and its
    // local path is left empty.
    if (!print) {
      if (auto checked = base::fs::check_download_file_name(item.path, peer_is_windows(loop));
          !checked) {
        job_status_ui(loop, jobs, item.id, -1, checked.error().message());
        co_return;
      }
    }
    auto job = jobs.engine->new_write(
        order_of(item.id, item.file_type, item.path, print ? std::string() : item.to, print,
                 item.file_num, item.include_hidden, true, detection));
    if (!job) {
      job_status_ui(loop, jobs, item.id, -1, job.error().message());
      co_return;
    }
    // Registered before the request goes out, because the peer's answers are matched by id and an
    // early listing would otherwise pass for a plain browse.
    jobs.write_jobs.push_back(std::move(*job));
    co_await peer_send(
        peer, send_request(item.id, item.path, item.include_hidden, item.file_num, item.file_type),
        "file transfer send request");
    co_return;
  }
  auto job = jobs.engine->new_read(order_of(item.id, item.file_type, item.to, item.path, false,
                                            item.file_num, item.include_hidden, false, detection));
  if (!job) {
    job_status_ui(loop, jobs, item.id, -1, job.error().message());
    co_return;
  }
  LOG_DEBUG(kTarget, "New job {}, read {} to remote {}, {} files", item.id, item.path, item.to,
            (*job)->files.size());
  folder_files_ui(loop.session, item.id, (*job)->files, item.path, true);
  // Built before the push, which moves the job out of `job`.
  auto message = receive_request(**job, item.id);
  jobs.read_jobs.push_back(std::move(*job));
  jobs.fast_timer_requested = true;
  co_await peer_send(peer, message, "file transfer receive request");
}

// Registers a transfer as file_job_send_files does, but paused and without a word to the peer;
// file_job_resume sends the request later. Until then, on_dir, on_block and on_done use the flag
// to turn away what the peer sends for it.
void file_job_add(SessionLoop& loop, FileJobs& jobs, SessionData::AddJob item) {
  const bool detection = overwrite_detection(loop);
  if (item.is_remote) {
    LOG_DEBUG(kTarget, "new write waiting job {}, write to {} from remote {}", item.id, item.to,
              item.path);
    auto job =
        jobs.engine->new_write(order_of(item.id, item.file_type, item.path, item.to, false,
                                        item.file_num, item.include_hidden, true, detection));
    if (!job) {
      job_status_ui(loop, jobs, item.id, -1, job.error().message());
      return;
    }
    (*job)->paused = true;
    jobs.write_jobs.push_back(std::move(*job));
    return;
  }
  auto job = jobs.engine->new_read(order_of(item.id, item.file_type, item.to, item.path, false,
                                            item.file_num, item.include_hidden, false, detection));
  if (!job) {
    job_status_ui(loop, jobs, item.id, -1, job.error().message());
    return;
  }
  LOG_DEBUG(kTarget, "new read waiting job {}, read {} to remote {}, {} files", item.id, item.path,
            item.to, (*job)->files.size());
  folder_files_ui(loop.session, item.id, (*job)->files, item.path, true);
  (*job)->paused = true;
  jobs.read_jobs.push_back(std::move(*job));
  jobs.fast_timer_requested = true;
}

asio::awaitable<void> file_job_resume(SessionLoop& loop, FileJobs& jobs,
                                      SessionData::ResumeJob item, FramedStream& peer) {
  (void)loop;
  if (item.is_remote) {
    auto* job = find_job(jobs.write_jobs, item.id);
    if (!job) co_return;
    // Cleared before the send: answers that arrive while it is suspended would otherwise be
    // dropped as meant for a waiting job.
    job->paused = false;
    job->resume = true;
    auto message = send_request(item.id, job->remote(), job->include_hidden(), job->file_num,
                                interfaces::kFileTypeGeneric);
    co_await peer_send(peer, message, "file transfer send request");
    co_return;
  }
  auto* job = find_job(jobs.read_jobs, item.id);
  if (!job) co_return;
  // An in-memory upload is not resumed, and its flags stay as they were.
  if (job->in_memory()) {
    LOG_ERROR(kTarget, "Resume job with memory cursor");
    co_return;
  }
  job->paused = false;
  job->resume = true;
  // Needs the resume flag set just above, without which it returns at once.
  job_recount_finished_size(*job);
  auto message = receive_request(*job, item.id);
  co_await peer_send(peer, message, "file transfer receive request");
}

// Brings the user's answer to overrideFileConfirm back to the transfer. Overwriting is expressed
// as starting at block 0, keeping the file as a skip.
asio::awaitable<void> file_job_set_write_override(SessionLoop& loop, FileJobs& jobs,
                                                  SessionData::SetWriteOverride item,
                                                  FramedStream& peer) {
  (void)loop;
  vqz::FileTransferSendConfirmRequest request;
  request.id = item.id;
  request.file_num = item.file_num;
  if (item.need_override) {
    request.set_offset_blk(0);
  } else {
    request.set_skip(true);
  }
  const auto answer = item.need_override ? interfaces::OverwriteAnswer::kOverwrite
                                         : interfaces::OverwriteAnswer::kSkip;
  auto* job = find_job(item.is_upload ? jobs.read_jobs : jobs.write_jobs, item.id);
  if (!job) co_return;
  // Kept on this job, so it has no effect on other transfers.
  if (item.remember) job->overwrite_answer = answer;
  co_await job->confirm(request);
  // In a download the peer is the sender and has to be told. In an upload the sender is the job
  // that was just confirmed.
  if (item.is_upload) co_return;
  vqz::FileAction action;
  action.set_send_confirm(std::move(request));
  co_await peer_send(peer, file_action(std::move(action)), "file transfer send confirm");
}

// Gathers the files of a folder and records the deletion, but removes nothing itself; the removals
// come later as RemoveFile requests.
asio::awaitable<void> file_job_remove_dir_all(SessionLoop& loop, FileJobs& jobs,
                                              SessionData::RemoveDirAll item, FramedStream& peer) {
  if (item.is_remote) {
    // Follows the peer's platform, because job_status_ui uses it to join the folder and an entry
    // into a path the peer will open.
    const std::string separator = peer_is_windows(loop) ? "\\" : "/";
    vqz::ReadAllFiles read;
    read.id = item.id;
    read.path = item.path;
    read.include_hidden = item.include_hidden;
    vqz::FileAction action;
    action.set_all_files(std::move(read));
    co_await peer_send(peer, file_action(std::move(action)), "read all files");
    // Starts with an empty list, which on_dir fills when the peer's listing arrives. An earlier
    // deletion under the same id is replaced.
    jobs.delete_jobs.insert_or_assign(item.id,
                                      DeleteJob{{}, item.path, separator, true, false, jobs.now()});
    co_return;
  }
  auto entries = jobs.engine->list_all(item.path, item.include_hidden);
  if (!entries) {
    job_status_ui(loop, jobs, item.id, -1, entries.error().message());
    co_return;
  }
  // Shown before the entries are moved into the record below.
  folder_files_ui(loop.session, item.id, *entries, item.path, false);
  jobs.delete_jobs.insert_or_assign(
      item.id, DeleteJob{std::move(*entries), item.path, "/", false, false, jobs.now()});
}

void file_job_confirm_delete(SessionLoop& loop, FileJobs& jobs,
                             SessionData::ConfirmDeleteFiles item) {
  auto* job = delete_job_find(jobs, item.id);
  // Also covers a remote deletion whose list has not arrived: with no entries, even file number 0
  // is out of range and no question is asked.
  if (!job || item.file_num < 0 || static_cast<std::size_t>(item.file_num) >= job->entries.size()) {
    return;
  }
  loop.session.call(
      "confirmDeleteFiles",
      nlohmann::json::array(
          {item.id, item.file_num,
           base::utf8_lossy(job->entries[static_cast<std::size_t>(item.file_num)].name)}));
}

// Registers no job. An answer under this id goes to the page through job_status_ui.
asio::awaitable<void> file_job_remove_dir(SessionData::RemoveDir item, FramedStream& peer) {
  vqz::FileRemoveDir remove;
  remove.id = item.id;
  remove.path = std::move(item.path);
  remove.recursive = true;
  vqz::FileAction action;
  action.set_remove_dir(std::move(remove));
  co_await peer_send(peer, file_action(std::move(action)), "remove dir");
}

asio::awaitable<void> file_job_remove_file(SessionLoop& loop, FileJobs& jobs,
                                           SessionData::RemoveFile item, FramedStream& peer) {
  if (item.is_remote) {
    vqz::FileRemoveFile remove;
    remove.id = item.id;
    remove.path = std::move(item.path);
    // Sent along because job_status_ui works out the next entry from the file number in the peer's
    // answer.
    remove.file_num = item.file_num;
    vqz::FileAction action;
    action.set_remove_file(std::move(remove));
    co_await peer_send(peer, file_action(std::move(action)), "remove file");
    co_return;
  }
  // The helper's result is the error text, or nothing on success. In a deletion without questions
  // this call also queues the next entry.
  job_status_ui(loop, jobs, item.id, item.file_num, remove_local_file(item.path));
}

asio::awaitable<void> file_job_create_dir(SessionLoop& loop, FileJobs& jobs,
                                          SessionData::CreateDir item, FramedStream& peer) {
  if (item.is_remote) {
    vqz::FileDirCreate create;
    create.id = item.id;
    create.path = std::move(item.path);
    vqz::FileAction action;
    action.set_create(std::move(create));
    co_await peer_send(peer, file_action(std::move(action)), "create dir");
    co_return;
  }
  // A local folder is made and reported at once, with -1 because no entry of a list is concerned.
  job_status_ui(loop, jobs, item.id, -1, create_local_dir(item.path));
}

asio::awaitable<void> file_job_rename(SessionLoop& loop, FileJobs& jobs,
                                      SessionData::RenameFile item, FramedStream& peer) {
  if (item.is_remote) {
    vqz::FileRename rename;
    rename.id = item.id;
    rename.path = std::move(item.path);
    rename.new_name = std::move(item.new_name);
    vqz::FileAction action;
    action.set_rename(std::move(rename));
    co_await peer_send(peer, file_action(std::move(action)), "rename");
    co_return;
  }
  // As with a new folder, the local outcome is reported straight away, while a remote rename is
  // reported when the peer answers.
  job_status_ui(loop, jobs, item.id, -1, rename_local_file(item.path, item.new_name));
}

}  // namespace libquorvane::client
