#pragma once

// The peer's file-transfer requests of an authorised connection: the session gate, one-way
// mode and the `file` permission, the requests carried out in this process (reads for the peer,
// the recursive listing) and those handed to the connection manager as `FS` requests, the
// blocks and answers of the peer's uploads, the file-count limit and the file audit reports.
//
// When this process runs as root it never reads files for the peer: reads and recursive
// listings go to the connection manager, which runs as the desktop user, and their results come
// back through read_results.h. A recursive listing done here, and the listing of a folder the
// peer asked to be sent, run on a blocking pool and come back on the connection's command
// channel (`AllFilesResult`, `ReadJobInitResult`), so the main loop goes on meanwhile; they stop
// when the connection ends.
//
// Changed from the agreed names: the permission switch is an awaitable
// (`file_permission_switched`), since it tells the peer about the transfers it ends.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/message.pb.h"
#include "src/ipc/data/data.h"
#include "src/server/connection/connection.h"
#include "src/server/connection/file_state.h"
#include "src/server/interfaces/file_jobs.h"

namespace libquorvane::server::connection {

inline constexpr const char* kNoFilePermission = "No permission of file transfer";
inline constexpr const char* kFileCountTarget = "libquorvane::ui_cm_interface";
inline constexpr const char* kRemotePrint = "Remote print";

// What one connection may have under way: a peer that asks for far more (and reads nothing) is
// refused at once instead of piling walks and their results up in this process.
inline constexpr std::size_t kListingsAtOnce = 2;
inline constexpr std::size_t kReadJobsAtOnce = 2;
// The most files one listing or read job holds, whatever "file-transfer-max-files" allows: a
// walk stops one file past it.
inline constexpr std::size_t kMaxTransferFiles = 50000;
inline constexpr const char* kTooManyListings =
    "too many file listings at once (at most 2 per session); ask again when one has finished";
inline constexpr const char* kTooManyReadJobs =
    "too many file transfers at once (at most 2 per session); ask again when one has finished";
// The start of the error an upload gets once nothing can write it (the reason follows).
inline constexpr const char* kNoConnectionManager =
    "The file cannot be written: the connection manager is not reachable";
// The start of the error a read or a listing gets, run as root, once nothing can read it.
inline constexpr const char* kNoConnectionManagerToRead =
    "The file cannot be read: the connection manager is not reachable";

// A FileAction of the peer; always true (the connection stays).
asio::awaitable<bool> handle_file_action(Connection& conn, const vqz::FileAction& action);

// A FileResponse of the peer (its side of an upload into this computer): each becomes an `FS`
// request to the connection manager. Without the `file` permission the peer gets the refusal
// (queued on the connection's outbound channel) instead.
asio::awaitable<void> handle_file_response(Connection& conn, const vqz::FileResponse& response);

// The connection's `file` permission was switched. Off ends every transfer of the connection:
// its read jobs here and in the connection manager, its uploads and its pending listings; the
// peer gets the refusal for each.
asio::awaitable<void> file_permission_switched(Connection& conn, bool enabled);

// The connection's file jobs and its file view.
interfaces::FileJobs& file_jobs(Connection& conn);
interfaces::FileView& file_view(Connection& conn);

// Queues the request for the connection manager; a closed channel drops it.
void send_fs(Connection& conn, ipc::FS::Variant request);

vqz::Message dir_response(std::int32_t id, std::string path, std::vector<vqz::FileEntry> files);
vqz::Message error_response(std::int32_t id, std::string_view error, std::int32_t file_num);

// The limit of the text of "file-transfer-max-files": trimmed, an unsigned decimal with an
// optional "+"; 0 gives 10000; anything else (empty, signs alone, other characters, too large)
// gives no limit (the largest value).
std::size_t parse_file_count_limit(std::string_view text);
// The refusal text (also logged) when `count` is above `limit`.
std::optional<std::string> check_file_count(std::size_t count, std::size_t limit);
// The bound a walk or job of this process keeps: the configured limit, at most
// kMaxTransferFiles.
std::size_t transfer_file_limit(std::size_t configured);
// check_file_count against the configured limit; past kMaxTransferFiles (a larger limit or none
// configured) the refusal says that this is the most one transfer may hold.
std::optional<std::string> check_transfer_count(std::size_t count, std::size_t configured);

// A `send` of this process is listed on the blocking pool; the listing comes back as a
// `ReadJobInitResult` on the command channel. is_listed_read_job tells such a result from the
// connection manager's; read_job_listed makes the read job from it (its file count checked,
// its files answered to the peer) or sends the listing's error (a failed listing with file
// number 0, one over the file-count limit, refused on the pool already, with -1).
bool is_listed_read_job(const FileState& state, const ipc::Data& result);
asio::awaitable<void> read_job_listed(Connection& conn, ipc::data::ReadJobInitResult listed);

// Once the link to the connection manager has ended, what still waits for it ends with a
// `FileTransferError` naming the cause: the uploads (kNoConnectionManager and the link's end
// text) and, for a process run as root, the manager's read jobs and the listings
// (kNoConnectionManagerToRead and the end text). Their requests after that are refused at once.
asio::awaitable<void> end_transfers_without_manager(Connection& conn);

// A message of the connection manager on its way to the peer (`RawMessage`). The manager
// answers a refused upload there, to the peer alone: its file list left the target, or a block,
// a digest or the end of a file could not be written. A FileTransferError under the id of an
// upload still waiting here ends that upload on this side too: its transfer entry ends failed
// and it leaves `write_jobs`. Anything else is left alone.
void manager_message_to_peer(Connection& conn, std::span<const std::uint8_t> message);

// (name, size) of each file, in order.
std::vector<std::pair<std::string, std::uint64_t>> file_sizes(
    const std::vector<vqz::FileEntry>& files);
// file_sizes, with every name "Remote print" for a print job.
std::vector<std::pair<std::string, std::uint64_t>> files_for_audit(
    interfaces::ReadJobType type, const std::vector<vqz::FileEntry>& files);

struct FileAuditIdentity {
  std::string id;
  std::string uuid;  // Base64
  std::string peer_id;
  std::string peer_ip;
  std::string peer_name;
  std::int32_t conn_id = 0;
};
// The file audit object: at most ten files, the largest first; "nonce" a fresh UUID.
nlohmann::json file_audit_report(const FileAuditIdentity& who, int type, const std::string& path,
                                 std::vector<std::pair<std::string, std::uint64_t>> files,
                                 nlohmann::json info);
// Posts the report in a task of its own; nothing without a file audit address.
void post_file_audit(Connection& conn, int type, const std::string& path,
                     std::vector<std::pair<std::string, std::uint64_t>> files,
                     nlohmann::json info = nlohmann::json::object());

// The removal log: a removed folder replaces the removals below it that are already logged,
// and a removal inside a logged folder is not logged again (files are always logged). It goes
// to the manager after a second without removals, or at once when it holds this many entries or
// this many bytes of paths: a peer that never pauses cannot make it grow without end.
inline constexpr std::size_t kRemoveLogMaxEntries = 1000;
inline constexpr std::size_t kRemoveLogMaxBytes = 1024 * 1024;
void remove_log_add_file(RemoveLog& log, const vqz::FileRemoveFile& request,
                         TimeSource::time_point now);
void remove_log_add_dir(RemoveLog& log, const vqz::FileRemoveDir& request,
                        TimeSource::time_point now);
// The log holds kRemoveLogMaxEntries entries or kRemoveLogMaxBytes of paths.
bool remove_log_full(const RemoveLog& log);
// Sends every logged removal to the manager as a "remove" notice (files, then folders) and
// empties the log.
void flush_remove_log(Connection& conn);
// The parent folder of a path, compared component by component: "a//b/" and "a/b" are equal.
// None for a root or a path without components.
bool is_parent_folder(std::string_view parent, std::string_view path);

// Takes the first job with that id out of the list.
std::unique_ptr<interfaces::ReadJob> remove_job(std::int32_t id, interfaces::ReadJobs& jobs);

// The plain length of zstd frames, found without keeping the output; none when the data does
// not decompress or exceeds the decompression limit of session payloads.
std::optional<std::uint64_t> decompressed_length(std::span<const std::uint8_t> data);

}  // namespace libquorvane::server::connection
