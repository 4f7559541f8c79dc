#include "tests/support/fake_cm.h"

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "libs/base/fs/download/block_writer.h"
#include "libs/base/fs/download/confirm.h"
#include "libs/base/fs/download/digest_check.h"
#include "libs/base/fs/file_name.h"
#include "libs/base/fs/read_jobs.h"
#include "libs/base/fs/transfer_job.h"
#include "libs/base/hex_text.h"
#include "libs/base/platform/user_database.h"
#include "libs/base/process.h"
#include "libs/base/proto/engine.h"
#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/compress/compress.h"
#include "libs/vqz_common/config/app_name.h"
#include "src/ipc/data/data.h"
#include "src/ipc/ipc_server.h"
#include "src/ipc/ipc_value_transfer.h"

namespace test_support {
namespace {

namespace asio = boost::asio;
namespace ipc = libquorvane::ipc;

struct Args {
  std::string app;
  std::string record;
  std::vector<std::string> steps;
  std::optional<std::string> socket_path;
  std::optional<std::uint32_t> uid;
  long delay_ms = 0;
};

Args parse_args(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument("missing value of " + arg);
      return argv[++i];
    };
    if (arg == "--app") {
      args.app = value();
    } else if (arg == "--record") {
      args.record = value();
    } else if (arg == "--step") {
      args.steps.push_back(value());
    } else if (arg == "--socket") {
      args.socket_path = value();
    } else if (arg == "--uid") {
      args.uid = static_cast<std::uint32_t>(std::stoul(value()));
    } else if (arg == "--delay-ms") {
      args.delay_ms = std::stol(value());
    }
    // Anything else ("--cm" from whoever started us) is ignored.
  }
  if (args.app.empty() || args.record.empty()) throw std::invalid_argument("--app and --record");
  return args;
}

std::vector<std::uint8_t> parse_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

class Recorder {
 public:
  explicit Recorder(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666)) {
    if (fd_ < 0) throw std::runtime_error("cannot open the record file");
    ::fchmod(fd_, 0666);
  }
  void line(const std::string& text) {
    const std::string out = text + "\n";
    (void)!::write(fd_, out.data(), out.size());
  }

 private:
  int fd_;
};

// One frame to send: a value's text, or the bytes of a raw frame.
struct Out {
  bool raw = false;
  std::vector<std::uint8_t> bytes;
};

struct Session {
  ipc::IpcConnection connection;
  std::size_t received = 0;
  bool ended = false;
  // The value frames received so far (for "expect").
  std::vector<std::string> values;
  // (needle, step) of the "on" rules.
  std::vector<std::pair<std::string, std::string>> rules;
  bool answer_fs = false;
  // The write jobs of this connection, and a block whose bytes are the next raw frame.
  std::vector<base::fs::TransferJob> write_jobs;
  std::optional<ipc::fs::WriteBlock> pending_block;
  // Raw frames recorded by their size only ("blocks-by-size").
  bool blocks_by_size = false;
  // Every frame goes out through one writer, in order.
  std::deque<Out> outbox;
};

void queue_value(Session& session, const std::string& text) {
  session.outbox.push_back(Out{false, std::vector<std::uint8_t>(text.begin(), text.end())});
}
void queue_value(Session& session, const ipc::Data& value) {
  queue_value(session, ipc::encode_data(value));
}
void queue_raw(Session& session, std::vector<std::uint8_t> bytes) {
  session.outbox.push_back(Out{true, std::move(bytes)});
}

asio::awaitable<void> sleep_ms(long ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

namespace fsys = std::filesystem;

std::uint64_t modified_seconds(const fsys::path& path) {
  std::error_code ec;
  const auto time = fsys::last_write_time(path, ec);
  if (ec) return 0;
  const auto system = std::chrono::file_clock::to_sys(time);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

vqz::FileEntry entry_of(const fsys::directory_entry& entry, std::string name) {
  vqz::FileEntry out;
  std::error_code ec;
  const bool link = entry.is_symlink(ec);
  const bool dir = entry.is_directory(ec);
  out.entry_type = dir ? (link ? vqz::FileType::DirLink : vqz::FileType::Dir)
                       : (link ? vqz::FileType::FileLink : vqz::FileType::File);
  out.is_hidden = entry.path().filename().string().starts_with(".");
  out.name = std::move(name);
  out.size = dir ? 0 : static_cast<std::uint64_t>(entry.file_size(ec));
  if (ec) out.size = 0;
  out.modified_time = modified_seconds(entry.path());
  return out;
}

// The entries of one folder, by name.
std::expected<vqz::FileDirectory, std::string> list_dir(const std::string& dir,
                                                        bool include_hidden) {
  vqz::FileDirectory out;
  out.path = dir;
  std::error_code ec;
  fsys::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec.message());
  for (const auto& entry : it) {
    vqz::FileEntry e = entry_of(entry, entry.path().filename().string());
    if (e.is_hidden && !include_hidden) continue;
    out.entries.push_back(std::move(e));
  }
  std::sort(out.entries.begin(), out.entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// Every file below `dir` (a single file: itself, with an empty name), names relative to it.
std::expected<vqz::FileDirectory, std::string> list_files(const std::string& dir,
                                                          bool include_hidden) {
  vqz::FileDirectory out;
  out.path = dir;
  std::error_code ec;
  if (fsys::is_regular_file(dir, ec)) {
    out.entries.push_back(entry_of(fsys::directory_entry(dir), ""));
    return out;
  }
  fsys::recursive_directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec.message());
  for (auto i = fsys::begin(it); i != fsys::end(it); i.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    if (!include_hidden && i->path().filename().string().starts_with(".")) {
      if (i->is_directory(ec)) i.disable_recursion_pending();
      continue;
    }
    if (!i->is_regular_file(ec)) continue;
    out.entries.push_back(entry_of(*i, fsys::relative(i->path(), dir).string()));
  }
  std::sort(out.entries.begin(), out.entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// The folder an empty `ReadDir` names, the one a file-transfer session starts in when the peer
// asked for none: the home folder of the user the manager runs as, else the root.
std::string home_view() {
  std::error_code ec;
  if (const char* home = std::getenv("HOME"); home && *home && fsys::is_directory(home, ec)) {
    return home;
  }
  if (auto user = base::platform::user_by_uid(::geteuid());
      user && !user->home.empty() && fsys::is_directory(user->home, ec)) {
    return user->home;
  }
  return "/";
}

void answer_fs_write(Session& session, const ipc::FS& request);

// The connection manager's answers to one `FS` request.
void answer_fs(Session& session, const ipc::FS& request) {
  if (const auto* read = std::get_if<ipc::fs::ReadDir>(&request.value)) {
    auto listing = list_dir(read->dir.empty() ? home_view() : read->dir, read->include_hidden);
    vqz::Message message;
    if (listing) {
      message.mut_file_response().mut_dir() = std::move(*listing);
    } else {
      auto& error = message.mut_file_response().mut_error();
      error.error = listing.error();
    }
    queue_value(session, ipc::Data{ipc::data::RawMessage{base::proto::write_to_bytes(message)}});
  } else if (const auto* all = std::get_if<ipc::fs::ReadAllFiles>(&request.value)) {
    auto listing = list_files(all->path, all->include_hidden);
    ipc::data::AllFilesResult result{.id = all->id, .conn_id = all->conn_id, .path = all->path};
    if (listing) {
      listing->id = all->id;
      result.result = base::proto::write_to_bytes(*listing);
    } else {
      result.result = std::unexpected(listing.error());
    }
    queue_value(session, ipc::Data{std::move(result)});
  } else if (const auto* file = std::get_if<ipc::fs::ReadFile>(&request.value)) {
    auto listing = list_files(file->path, file->include_hidden);
    ipc::data::ReadJobInitResult init{.id = file->id,
                                      .file_num = file->file_num,
                                      .include_hidden = file->include_hidden,
                                      .conn_id = file->conn_id};
    if (!listing) {
      init.result = std::unexpected(listing.error());
      queue_value(session, ipc::Data{std::move(init)});
      return;
    }
    listing->id = file->id;
    init.result = base::proto::write_to_bytes(*listing);
    queue_value(session, ipc::Data{std::move(init)});
    for (std::size_t n = 0; n < listing->entries.size(); ++n) {
      const auto& entry = listing->entries[n];
      const fsys::path path =
          entry.name.empty() ? fsys::path(file->path) : fsys::path(file->path) / entry.name;
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        // Read with the rights of the user this process runs as.
        queue_value(session,
                    ipc::Data{ipc::data::FileReadError{.id = file->id,
                                                       .file_num = static_cast<std::int32_t>(n),
                                                       .err = std::strerror(errno),
                                                       .conn_id = file->conn_id}});
        return;
      }
      const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                            std::istreambuf_iterator<char>());
      constexpr std::size_t kBlock = 128 * 1024;
      for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
        ipc::data::FileBlockFromCM block{.id = file->id,
                                         .file_num = static_cast<std::int32_t>(n),
                                         .compressed = false,
                                         .conn_id = file->conn_id};
        queue_value(session, ipc::Data{block});
        queue_raw(session,
                  std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                            bytes.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                bytes.size(), at + kBlock))));
      }
    }
    queue_value(session, ipc::Data{ipc::data::FileReadDone{
                             .id = file->id,
                             .file_num = static_cast<std::int32_t>(listing->entries.size()) - 1,
                             .conn_id = file->conn_id}});
  } else {
    answer_fs_write(session, request);
  }
}

namespace bfs = base::fs;
namespace dl = base::fs::download;

// A session message for the peer, which the connection passes on as it stands.
void send_to_peer(Session& session, const vqz::Message& message) {
  queue_value(session, ipc::Data{ipc::data::RawMessage{base::proto::write_to_bytes(message)}});
}

std::vector<bfs::TransferJob>::iterator find_write_job(Session& session, std::int32_t id) {
  return std::find_if(session.write_jobs.begin(), session.write_jobs.end(),
                      [id](const bfs::TransferJob& job) { return job.id == id; });
}

// The bytes of a `WriteBlock` arrived: written into its job below the job's folder; a failure
// fails the block's file. A block of no job is dropped.
void write_block(Session& session, const ipc::fs::WriteBlock& request,
                 std::vector<std::uint8_t> bytes) {
  auto job = find_write_job(session, request.id);
  if (job == session.write_jobs.end()) return;
  vqz::FileTransferBlock block;
  block.id = request.id;
  block.file_num = request.file_num;
  block.compressed = request.compressed;
  block.data = base::proto::Bytes::from_vector(std::move(bytes));
  if (auto written =
          dl::download_job_run(*job, std::move(block), &vqz_common::compress::decompress_block);
      !written) {
    send_to_peer(session,
                 bfs::file_error_message(request.id, written.error().message(), request.file_num));
  }
}

// The write side of the `FS` requests: the files a peer sends are written by the user this
// process runs as, below the folder the request names, with the engine of libs/base/fs.
void answer_fs_write(Session& session, const ipc::FS& request) {
  if (const auto* write = std::get_if<ipc::fs::NewWrite>(&request.value)) {
    auto job = bfs::transfer_job_new_write(write->id, bfs::TransferJobType::Generic, "",
                                           bfs::LocalPath{write->path}, write->file_num, false,
                                           false, write->overwrite_detection);
    // The pairs hold each file's name and modification time (the connection sends them so):
    // the time is what the finished file gets.
    std::vector<vqz::FileEntry> entries;
    for (const auto& [name, modified] : write->files) {
      vqz::FileEntry entry;
      entry.name = name;
      entry.modified_time = modified;
      entries.push_back(std::move(entry));
    }
    if (auto checked = bfs::check_received_file_list(job, entries); !checked) {
      send_to_peer(session,
                   bfs::file_error_message(write->id, checked.error().message(), write->file_num));
      return;
    }
    job.files = std::move(entries);
    job.total_size = write->total_size;
    job.conn_id = write->conn_id;
    if (auto old = find_write_job(session, write->id); old != session.write_jobs.end()) {
      session.write_jobs.erase(old);
    }
    session.write_jobs.push_back(std::move(job));
  } else if (const auto* cancel = std::get_if<ipc::fs::CancelWrite>(&request.value)) {
    auto job = find_write_job(session, cancel->id);
    if (job == session.write_jobs.end()) return;
    job->stream.reset();
    bfs::transfer_job_remove_download_file(*job);
    session.write_jobs.erase(job);
  } else if (const auto* block = std::get_if<ipc::fs::WriteBlock>(&request.value)) {
    session.pending_block = *block;
  } else if (const auto* done = std::get_if<ipc::fs::WriteDone>(&request.value)) {
    auto job = find_write_job(session, done->id);
    if (job == session.write_jobs.end()) return;
    const base::Result<void> finished = dl::finish_write_job(*job);
    session.write_jobs.erase(job);
    if (finished) {
      send_to_peer(session, bfs::file_done_message(done->id, done->file_num));
    } else {
      send_to_peer(session,
                   bfs::file_error_message(done->id, finished.error().message(), done->file_num));
    }
  } else if (const auto* error = std::get_if<ipc::fs::WriteError>(&request.value)) {
    auto job = find_write_job(session, error->id);
    if (job == session.write_jobs.end()) return;
    session.write_jobs.erase(job);
    send_to_peer(session, bfs::file_error_message(error->id, error->err, error->file_num));
  } else if (const auto* check = std::get_if<ipc::fs::CheckDigest>(&request.value)) {
    auto job = find_write_job(session, check->id);
    if (job == session.write_jobs.end() || check->file_num < 0 ||
        static_cast<std::size_t>(check->file_num) >= job->files.size() ||
        job->local_path() == nullptr) {
      return;
    }
    vqz::FileTransferDigest digest;
    digest.id = check->id;
    digest.file_num = check->file_num;
    digest.file_size = check->file_size;
    digest.last_modified = check->last_modified;
    digest.is_upload = check->is_upload;
    digest.is_resume = check->is_resume;
    // The job moves on to the digest's file, so that a resume answered for it applies to it.
    auto compared = dl::write_job_check_digest(*job, check->is_resume, digest);
    if (!compared) {
      send_to_peer(session,
                   bfs::file_error_message(check->id, compared.error().message(), check->file_num));
      return;
    }
    job->files[static_cast<std::size_t>(check->file_num)].size = check->file_size;
    vqz::Message message;
    if (const auto* local = std::get_if<dl::NeedConfirm>(&*compared)) {
      auto& reply = message.mut_file_response().mut_digest();
      reply = local->digest;
      reply.id = check->id;
      reply.file_num = check->file_num;
      reply.is_upload = check->is_upload;
    } else {
      auto& confirm = message.mut_file_action().mut_send_confirm();
      confirm.id = check->id;
      confirm.file_num = check->file_num;
      confirm.set_offset_blk(0);
    }
    send_to_peer(session, message);
  } else if (const auto* confirm = std::get_if<ipc::fs::SendConfirm>(&request.value)) {
    auto answer = base::proto::parse_from_bytes<vqz::FileTransferSendConfirmRequest>(
        std::span<const std::uint8_t>(confirm->value), 100);
    if (!answer) return;
    auto job = find_write_job(session, answer->id);
    if (job == session.write_jobs.end()) return;
    if (auto applied = dl::transfer_job_confirm(*job, *answer); !applied) {
      // A resume this side cannot carry out ends the job (the peer ends it on the error): the
      // blocks already on their way start at the offset and must not become the file's start.
      session.write_jobs.erase(job);
      send_to_peer(session, bfs::file_error_message(answer->id, applied.error().message(),
                                                    answer->file_num));
    }
  }
}

// A "send", "raw" or "fill" step queued; false for any other step.
bool queue_step(Session& session, const std::string& step) {
  const auto space = step.find(' ');
  const std::string verb = step.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : step.substr(space + 1);
  if (verb == "send") {
    queue_value(session, rest);
  } else if (verb == "raw") {
    queue_raw(session, parse_hex(rest));
  } else if (verb == "fill") {
    std::istringstream in(rest);
    std::size_t n = 0;
    std::string byte;
    in >> n >> byte;
    queue_raw(session, std::vector<std::uint8_t>(n, parse_hex(byte).at(0)));
  } else {
    return false;
  }
  return true;
}

asio::awaitable<void> write_frames(std::shared_ptr<Session> session) {
  auto& frames = session->connection.frames();
  while (!session->ended) {
    if (session->outbox.empty()) {
      co_await sleep_ms(2);
      continue;
    }
    // Taken off the queue once written, so that an empty queue means everything went out.
    const Out out = session->outbox.front();
    if (out.raw) {
      co_await ipc::send_raw_frame(frames, out.bytes);
    } else {
      co_await frames.send(std::span<const std::uint8_t>(out.bytes));
    }
    if (!session->outbox.empty()) session->outbox.pop_front();
  }
}

asio::awaitable<void> record_frames(std::shared_ptr<Session> session, Recorder& recorder) {
  bool raw_next = false;
  for (;;) {
    auto frame = co_await session->connection.frames().next();
    if (!frame || !*frame) break;
    const auto& bytes = **frame;
    const std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    if (raw_next) {
      raw_next = false;
      if (session->blocks_by_size) {
        recorder.line("raw-block " + std::to_string(copy.size()));
      } else {
        recorder.line("raw " + fake_cm_hex(copy));
      }
      if (session->answer_fs && session->pending_block) {
        const auto request = *std::exchange(session->pending_block, std::nullopt);
        write_block(*session, request, copy);
      }
    } else if (auto value = ipc::decode_frame(copy)) {
      const std::string text(copy.begin(), copy.end());
      recorder.line("value " + text);
      raw_next = ipc::announces_raw_frame(*value);
      session->values.push_back(text);
      for (const auto& [needle, step] : session->rules) {
        if (text.find(needle) != std::string::npos) queue_step(*session, step);
      }
      if (session->answer_fs) {
        if (const auto* request = value->get<ipc::data::FS>()) answer_fs(*session, request->value);
      }
    } else {
      recorder.line("bad " + fake_cm_hex(copy));
    }
    ++session->received;
  }
  session->ended = true;
  recorder.line("closed");
}

// A step that only sets how the session answers; false for any other step.
bool set_session_rule(Session& session, const std::string& step) {
  const auto space = step.find(' ');
  const std::string verb = step.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : step.substr(space + 1);
  if (verb == "on") {
    const auto gap = rest.find(' ');
    if (gap != std::string::npos)
      session.rules.emplace_back(rest.substr(0, gap), rest.substr(gap + 1));
    return true;
  }
  if (verb == "answer-fs") {
    session.answer_fs = true;
    return true;
  }
  if (verb == "blocks-by-size") {
    session.blocks_by_size = true;
    return true;
  }
  return false;
}

// Plays the steps from `first` on (the ones before it were set before the first frame was read).
asio::awaitable<void> play(std::shared_ptr<Session> session, const std::vector<std::string>& steps,
                           std::size_t first) {
  for (std::size_t index = first; index < steps.size(); ++index) {
    const std::string& step = steps[index];
    const auto space = step.find(' ');
    const std::string verb = step.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : step.substr(space + 1);
    if (queue_step(*session, step)) {
      // Played by the writer, in order.
    } else if (verb == "wait") {
      const std::size_t n = std::stoul(rest);
      for (int i = 0; i < 1000 && session->received < n && !session->ended; ++i) {
        co_await sleep_ms(10);
      }
    } else if (verb == "expect") {
      const auto seen = [&] {
        for (const auto& value : session->values) {
          if (value.find(rest) != std::string::npos) return true;
        }
        return false;
      };
      for (int i = 0; i < 1000 && !seen() && !session->ended; ++i) co_await sleep_ms(10);
    } else if (set_session_rule(*session, step)) {
      // Takes effect for the frames read from now on.
    } else if (verb == "sleep") {
      co_await sleep_ms(std::stol(rest));
    } else if (verb == "close" || verb == "exit") {
      // What was queued goes out first.
      for (int i = 0; i < 5000 && !session->outbox.empty() && !session->ended; ++i) {
        co_await sleep_ms(2);
      }
      if (verb == "exit") ::_exit(0);
      session->connection.close();
      co_return;
    }
  }
}

asio::awaitable<int> serve(const Args& args, Recorder& recorder) {
  const auto executor = co_await asio::this_coro::executor;
  std::optional<ipc::IpcListener> listener;
  if (args.socket_path) {
    ::unlink(args.socket_path->c_str());
    asio::local::stream_protocol::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(asio::local::stream_protocol(), ec);
    if (!ec) acceptor.bind(asio::local::stream_protocol::endpoint(*args.socket_path), ec);
    if (!ec) acceptor.listen(64, ec);
    if (ec) {
      recorder.line("error " + ec.message());
      co_return 2;
    }
    listener.emplace(ipc::IpcListener{std::move(acceptor), "_cm", *args.socket_path});
  } else {
    auto started = co_await ipc::ipc_server_start("_cm");
    if (!started) {
      recorder.line("error " + started.error().message());
      co_return 2;
    }
    listener.emplace(std::move(*started));
  }
  recorder.line("ready");
  for (;;) {
    auto socket = co_await ipc::ipc_listener_accept(*listener);
    if (!socket) co_return 2;
    recorder.line("accepted");
    auto session = std::make_shared<Session>();
    session->connection = ipc::IpcConnection(std::move(*socket));
    // The rules the script starts with hold from the first frame on: a client's frames can all be
    // read before the script's own task first runs.
    std::size_t first = 0;
    while (first < args.steps.size() && set_session_rule(*session, args.steps[first])) ++first;
    asio::co_spawn(executor, record_frames(session, recorder), asio::detached);
    asio::co_spawn(executor, write_frames(session), asio::detached);
    asio::co_spawn(executor, play(session, args.steps, first), asio::detached);
  }
}

}  // namespace

std::string fake_cm_hex(const std::vector<std::uint8_t>& bytes) { return base::hex_text(bytes); }

std::vector<std::string> fake_cm_arguments(const FakeCmOptions& options) {
  std::vector<std::string> args{"--app", options.app_name, "--record", options.record.string()};
  for (const auto& step : options.script) {
    args.push_back("--step");
    args.push_back(step);
  }
  if (options.socket_path) {
    args.push_back("--socket");
    args.push_back(*options.socket_path);
  }
  if (options.uid) {
    args.push_back("--uid");
    args.push_back(std::to_string(*options.uid));
  }
  if (options.start_delay.count() > 0) {
    args.push_back("--delay-ms");
    args.push_back(std::to_string(options.start_delay.count()));
  }
  return args;
}

int fake_cm_main(int argc, char** argv) {
  try {
    const Args args = parse_args(argc, argv);
    Recorder recorder(args.record);
    if (args.uid) {
      const gid_t gid = static_cast<gid_t>(*args.uid);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
          ::setresuid(*args.uid, *args.uid, *args.uid) != 0) {
        recorder.line("error cannot change the user");
        return 2;
      }
    }
    if (args.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(args.delay_ms));
    vqz_common::config::set_app_name(args.app);
    asio::io_context context;
    int code = 0;
    asio::co_spawn(
        context, [&]() -> asio::awaitable<void> { code = co_await serve(args, recorder); },
        asio::detached);
    context.run();
    return code;
  } catch (const std::exception& error) {
    return 3;
  }
}

std::vector<std::string> read_fake_cm_record(const std::filesystem::path& record) {
  std::ifstream in(record, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::filesystem::path FakeCm::program() {
  const char* dir = std::getenv("PELVANTOR_BINARY_DIR");
  if (!dir) throw std::runtime_error("PELVANTOR_BINARY_DIR is not set");
  return std::filesystem::path(dir) / "tests" / "support" / "fake-cm";
}

FakeCm::FakeCm(FakeCmOptions options) : options_(std::move(options)) {
  std::vector<std::string> argv{program().string()};
  auto args = fake_cm_arguments(options_);
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = base::spawn_process(argv);
  if (!pid) throw std::runtime_error("cannot start fake-cm: " + pid.error().message());
  process_ = ChildProcess(*pid);
}

bool FakeCm::wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                      std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done(records())) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool FakeCm::wait_ready(std::chrono::milliseconds limit) const {
  return wait_for(
      [](const auto& lines) {
        for (const auto& line : lines) {
          if (line == "ready") return true;
        }
        return false;
      },
      limit);
}

bool FakeCm::wait_frames(std::size_t n, std::chrono::milliseconds limit) const {
  return wait_for([&](const auto&) { return frames().size() >= n; }, limit);
}

std::vector<std::string> FakeCm::records() const { return read_fake_cm_record(options_.record); }

std::vector<std::string> FakeCm::frames() const {
  std::vector<std::string> out;
  for (auto& line : records()) {
    if (line.starts_with("value ") || line.starts_with("raw ") || line.starts_with("raw-block ") ||
        line.starts_with("bad ")) {
      out.push_back(std::move(line));
    }
  }
  return out;
}

}  // namespace test_support
