// The program's transfer engine: the jobs of libs/base/fs behind the session loop's port. Uploads
// read local files and send them in blocks; downloads write the blocks that arrive below the
// chosen folder (libs/base/fs/download), never replacing or reusing a local file without the
// answer for that file.

#include "src/client/interfaces/engine_transfer_jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "libs/base/fs/download/block_writer.h"
#include "libs/base/fs/download/confirm.h"
#include "libs/base/fs/download/digest_check.h"
#include "libs/base/fs/file_name.h"
#include "libs/base/fs/read_jobs.h"
#include "libs/base/fs/transfer_job.h"
#include "libs/base/proto/message_codec.h"
#include "libs/base/proto/wire.h"
#include "libs/vqz_common/compress/compress.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/beside.h"
#include "libs/vqz_common/transport/bytes_codec.h"
#include "src/client/interfaces/transfer_jobs.h"

namespace libquorvane::client::interfaces {
namespace {

namespace bfs = base::fs;
namespace dl = base::fs::download;
namespace asio = boost::asio;

constexpr std::string_view kTarget = "libquorvane::client::interfaces";
// Steps of the uploads per call of the pump: it goes on while a block went out, and hands the
// loop back after this many so that the peer's messages are not held up.
constexpr int kStepsPerPump = 16;
// Steps of the pump between its turns through the runtime.
constexpr int kStepsPerTurn = 2;

vqz::FileTransferSendConfirmRequest confirm_request(std::int32_t id, std::int32_t file_num) {
  vqz::FileTransferSendConfirmRequest request;
  request.id = id;
  request.file_num = file_num;
  return request;
}

using Helpers = std::shared_ptr<vqz_common::runtime::BesideHelpers>;

// Storage and compression for the blocks of uploads, on whichever thread reads them.
class BlockPackingIo final : public bfs::ReadJobsIo {
 public:
  base::Result<void> send(vqz::Message /*message*/) override {
    return base::make_error("blocks are only packed here");
  }
  std::vector<std::uint8_t> compress(std::span<const std::uint8_t> data) override {
    return vqz_common::compress::compress_if_smaller(data);
  }
  std::vector<std::uint8_t> take_block_storage() override {
    return vqz_common::transport::take_payload_storage();
  }
  base::proto::Bytes share_block(std::vector<std::uint8_t>&& block) override {
    return vqz_common::transport::shared_payload(std::move(block));
  }
};

// The message a block goes out in.
vqz::Message block_message(vqz::FileTransferBlock block) {
  vqz::FileResponse response;
  response.set_block(std::move(block));
  vqz::Message message;
  message.set_file_response(std::move(response));
  return message;
}

}  // namespace

std::size_t raw_block_message_head(std::int32_t id, std::int32_t file_num, std::size_t size,
                                   std::span<std::uint8_t, kRawBlockHeadRoom> room) {
  using base::proto::varint_size;
  // Message.file_response (18) holds FileResponse.block (2), which holds FileTransferBlock's
  // id (1, int32), file_num (2, sint32) and data (3); compressed and blk_id are left at their
  // defaults and so are not written, as the codec leaves them out.
  constexpr std::uint32_t kFileResponse = 18, kBlock = 2, kId = 1, kFileNum = 2, kData = 3;
  constexpr std::uint32_t kVarint = 0, kLengthDelimited = 2;
  const auto id_value = static_cast<std::uint64_t>(static_cast<std::int64_t>(id));
  const auto file_num_value = static_cast<std::uint64_t>(
      (static_cast<std::uint32_t>(file_num) << 1) ^ (file_num < 0 ? 0xffffffffu : 0u));
  const std::uint64_t block_size =
      (id != 0 ? base::proto::tag_size(kId) + varint_size(id_value) : 0) +
      (file_num != 0 ? base::proto::tag_size(kFileNum) + varint_size(file_num_value) : 0) +
      base::proto::tag_size(kData) + varint_size(size) + size;
  const std::uint64_t response_size =
      base::proto::tag_size(kBlock) + varint_size(block_size) + block_size;
  std::array<std::uint8_t, kRawBlockHeadRoom> head{};
  std::size_t at = 0;
  auto varint = [&](std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) head[at++] = static_cast<std::uint8_t>(v | 0x80);
    head[at++] = static_cast<std::uint8_t>(v);
  };
  auto tag = [&](std::uint32_t number, std::uint32_t wire) { varint((number << 3) | wire); };
  tag(kFileResponse, kLengthDelimited);
  varint(response_size);
  tag(kBlock, kLengthDelimited);
  varint(block_size);
  if (id != 0) {
    tag(kId, kVarint);
    varint(id_value);
  }
  if (file_num != 0) {
    tag(kFileNum, kVarint);
    varint(file_num_value);
  }
  tag(kData, kLengthDelimited);
  varint(size);
  std::memcpy(room.data() + room.size() - at, head.data(), at);
  return at;
}

namespace {

// A message encoded for sending: on its own, or a raw block's frame that shares the buffer the
// block was read into (no copy of the block).
using Wire = std::variant<base::proto::EncodedBytes, base::proto::Bytes>;
std::span<const std::uint8_t> wire_span(const Wire& wire) {
  if (const auto* bytes = std::get_if<base::proto::Bytes>(&wire)) return bytes->span();
  return std::get<base::proto::EncodedBytes>(wire).span();
}

// The blocks of an upload's open file, read, packed and encoded on a helper thread ahead of the
// session's sends, so that the sending thread only seals and writes them. Blocks are read at
// their offsets (pread) from a descriptor of its own, and handed out in order; one the helper has
// not begun when it is wanted is read on the caller's thread, so a helper without a core never
// leaves the sending slower than reading there. Reading ahead ends at the file's end, at a short
// or failed read, when the job's file or stream changes, and before anything else of the job
// uses the stream (stop()): what was not handed out is dropped and the stream's position is set
// where the blocks handed out end, as if they had been read there.
class ReadAhead {
 public:
  explicit ReadAhead(Helpers helpers) : helpers_(std::move(helpers)) {}
  ~ReadAhead() { stop(); }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next block of `job`'s open file stream.
  base::Result<bfs::FileBlockData> next(bfs::TransferJob& job, bool compress) {
    const int fd = job.stream->fd();
    if (active_ &&
        (fd != job_fd_ || job.id != id_ || job.file_num != file_num_ || compress != compress_)) {
      stop();
    }
    if (!active_ && !start(job, compress)) {
      BlockPackingIo io;
      return bfs::read_file_block(
          [&job](std::span<std::uint8_t> out) { return job.stream->read(out); }, compress, io);
    }
    // Topped up in runs of half the room: the helper is woken once a run, not once a block. No
    // block is given past the one that starts at the file's size (it finds the end, or what was
    // added since), unless none is left to take.
    if (given_ - taken_ <= kAhead / 2) {
      while (given_ - taken_ < kAhead && (next_offset_ <= size_ || given_ == taken_)) give();
    }
    queue_.finish_through(taken_ + 1);
    Slot& slot = slots_[taken_ % kAhead];
    ++taken_;
    auto data = std::move(slot.data);
    slot.data = bfs::FileBlockData{};
    encoded_ = std::move(slot.encoded);
    slot.encoded.reset();
    if (data && data->size > 0) {
      offset_ += data->size;
      encoded_data_ = data->data.data();
    } else {
      encoded_.reset();
    }
    // After the end, a short or a failed read nothing read further on is trusted: a file that
    // grows is read on from where its blocks ended, as if read here.
    if (!data || data->size < bfs::kBlockSize) stop();
    return data;
  }

  // The encoding made ahead of the message that carries `block`, the block last handed out.
  std::optional<base::Result<Wire>> take_encoded(const vqz::FileTransferBlock& block) {
    if (!encoded_ || block.data.data() != encoded_data_ || block.id != id_ ||
        block.file_num != file_num_ || block.blk_id != 0) {
      return std::nullopt;
    }
    encoded_data_ = nullptr;
    return std::exchange(encoded_, std::nullopt);
  }

  void stop() {
    if (!active_) return;
    // What the helper has not begun is dropped, not read here only to be thrown away.
    dropping_.store(true, std::memory_order_relaxed);
    try {
      queue_.finish();
    } catch (...) {
      // The pieces catch what they run into: nothing is thrown here.
    }
    dropping_.store(false, std::memory_order_relaxed);
    for (; taken_ < given_; ++taken_) {
      slots_[taken_ % kAhead] = Slot{};
    }
    if (::lseek(own_fd_, static_cast<off_t>(offset_), SEEK_SET) < 0) {
      LOG_WARN(kTarget, "Cannot set the read position of job {} file {}: {}", id_, file_num_,
               std::system_category().message(errno));
    }
    ::close(own_fd_);
    own_fd_ = -1;
    active_ = false;
  }

 private:
  // Blocks read ahead: 2 MiB of a file at most, and the helper is woken once per 8 blocks.
  static constexpr std::size_t kAhead = 16;
  static constexpr std::size_t kReadHereBelow = 4 * bfs::kBlockSize;

  struct Slot {
    base::Result<bfs::FileBlockData> data = bfs::FileBlockData{};
    std::optional<base::Result<Wire>> encoded;
  };

  bool start(bfs::TransferJob& job, bool compress) {
    const int fd = job.stream->fd();
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    // A file with no more than a few blocks left is read here: handing it over would cost more
    // than reading it.
    if (info.st_size < at + static_cast<off_t>(kReadHereBelow)) return false;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return false;
    own_fd_ = own;
    size_ = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    job_fd_ = fd;
    id_ = job.id;
    file_num_ = job.file_num;
    compress_ = compress;
    offset_ = static_cast<std::uint64_t>(at);
    next_offset_ = offset_;
    active_ = true;
    return true;
  }

  void give() {
    Slot* slot = &slots_[given_ % kAhead];
    const std::uint64_t at = next_offset_;
    next_offset_ += bfs::kBlockSize;
    ++given_;
    // A block whose piece never ran or failed is an error, never an empty block: that would read
    // as the file's end and the upload would end short as if it were whole.
    slot->data = base::make_error("The block was not read", base::ErrorKind::kIo);
    slot->encoded.reset();
    queue_.push(*helpers_, [slot, at, fd = own_fd_, id = id_, file_num = file_num_,
                            compress = compress_, dropping = &dropping_] {
      if (dropping->load(std::memory_order_relaxed)) return;
      try {
        read_ahead_block(*slot, at, fd, id, file_num, compress);
      } catch (const std::exception& e) {
        slot->data = base::make_error(e.what(), base::ErrorKind::kIo);
        slot->encoded.reset();
      }
    });
  }

  // Reads the block at `at` into storage with room for its message's encoding in front, so
  // that a block sent raw is sealed straight from the buffer it was read into: the message's
  // head is written before the bytes. A block that compresses goes out encoded on its own.
  static void read_ahead_block(Slot& slot, std::uint64_t at, int fd, std::int32_t id,
                               std::int32_t file_num, bool compress) {
    BlockPackingIo io;
    std::vector<std::uint8_t> buffer = io.take_block_storage();
    // Reused storage is filled over what it held; only room it never had is cleared.
    buffer.resize(kRawBlockHeadRoom + bfs::kBlockSize);
    std::size_t filled = 0;
    while (filled < bfs::kBlockSize) {
      const ssize_t got = ::pread(fd, buffer.data() + kRawBlockHeadRoom + filled,
                                  bfs::kBlockSize - filled, static_cast<off_t>(at + filled));
      if (got == 0) break;
      if (got > 0) {
        filled += static_cast<std::size_t>(got);
      } else if (errno != EINTR) {
        slot.data = base::make_error(std::system_category().message(errno), base::ErrorKind::kIo);
        return;
      }
    }
    const auto read = std::span<const std::uint8_t>(buffer).subspan(kRawBlockHeadRoom, filled);
    if (filled == 0) {
      slot.data = bfs::FileBlockData{};
      return;
    }
    vqz::FileTransferBlock block;
    block.id = id;
    block.file_num = file_num;
    if (compress) {
      auto packed = io.compress(read);
      if (!packed.empty() && packed.size() < filled) {
        block.data = base::proto::Bytes::from_vector(std::move(packed));
        block.compressed = true;
        slot.data = bfs::FileBlockData{filled, block.data, true};
        auto encoded = base::proto::message_write_to_bytes(block_message(std::move(block)));
        if (encoded) {
          slot.encoded = Wire(std::move(*encoded));
        } else {
          slot.encoded = std::unexpected(encoded.error());
        }
        // The storage goes back for the next block.
        (void)io.share_block(std::move(buffer));
        return;
      }
    }
    const std::size_t head = raw_block_message_head(
        id, file_num, filled,
        std::span<std::uint8_t, kRawBlockHeadRoom>(buffer.data(), kRawBlockHeadRoom));
    buffer.resize(kRawBlockHeadRoom + filled);
    const base::proto::Bytes whole = io.share_block(std::move(buffer));
    slot.data = bfs::FileBlockData{filled, whole.slice(kRawBlockHeadRoom, filled), false};
    slot.encoded = Wire(whole.slice(kRawBlockHeadRoom - head, head + filled));
  }

  Helpers helpers_;
  vqz_common::runtime::BesideQueue queue_{kAhead};
  std::array<Slot, kAhead> slots_;
  bool active_ = false;
  int own_fd_ = -1;
  int job_fd_ = -1;
  std::int32_t id_ = 0;
  std::int32_t file_num_ = 0;
  bool compress_ = false;
  std::uint64_t size_ = 0;         // the file's size when reading ahead began
  std::uint64_t offset_ = 0;       // where the blocks handed out end
  std::uint64_t next_offset_ = 0;  // where the next block given to the helper starts
  std::uint64_t given_ = 0;        // blocks given to the queue since it was made
  std::uint64_t taken_ = 0;        // of those, the ones handed out or dropped
  std::optional<base::Result<Wire>> encoded_;
  const std::uint8_t* encoded_data_ = nullptr;
  std::atomic<bool> dropping_{false};  // stop() is dropping what was not begun
};

class EngineJob final : public TransferJob {
 public:
  EngineJob(TransferJobOrder order, bfs::TransferJob record, Helpers helpers)
      : TransferJob(std::move(order)),
        record_(std::move(record)),
        in_memory_(std::holds_alternative<bfs::Bytes>(record_.data_source)),
        helpers_(std::move(helpers)) {
    files = record_.files;
    push();
    if (helpers_ != nullptr && !in_memory_ && !is_remote()) {
      ahead_ = std::make_unique<ReadAhead>(helpers_);
    }
  }
  // A write still going on ends before the file it writes to closes, and so does reading ahead.
  ~EngineJob() override {
    (void)end_write();
    stop_reading_ahead();
  }

  // The upload's reading ahead of its open file (none for print data or downloads).
  ReadAhead* read_ahead() { return ahead_.get(); }
  void stop_reading_ahead() {
    if (ahead_) ahead_->stop();
  }

  // ---- Download side ----
  // Blocks that go into files (opening each file, and finishing the one before at the first
  // block of the next) are written in their order on a helper thread while the caller receives
  // the next ones; a few wait their turn, and when they fill the queue the caller writes the
  // oldest itself unless the helper is writing one. Every other operation of the job (a digest,
  // the done, the file list) first ends the writes queued. A failed write drops the blocks after
  // it, and its failure is the failure of the job's next operation; until the writes have ended
  // the job's fields show the last block written.
  asio::awaitable<base::Result<void>> write_block(vqz::FileTransferBlock block) override {
    show_written();
    if (write_failed_.load(std::memory_order_acquire) || loop_changed_record()) {
      if (auto before = end_write(); !before) co_return before;
      pull();
    }
    if (helpers_ == nullptr || in_memory_) {
      auto written = dl::download_job_run(record_, std::move(block), decompress_);
      push();
      co_return written;
    }
    writing_.push(*helpers_, [this, block = std::move(block)]() mutable {
      if (write_failed_.load(std::memory_order_relaxed)) return;
      base::Result<void> written;
      try {
        written = dl::download_job_run(record_, std::move(block), decompress_);
      } catch (const std::exception& e) {
        // As inline, where it would have left the step the same way.
        written = base::make_error(std::string("Failed to write a block: ") + e.what(),
                                   base::ErrorKind::kIo);
      }
      block = {};  // the received storage goes back to the stream
      std::lock_guard lock(written_mutex_);
      written_ =
          Shown{record_.file_num, record_.total_size, record_.finished_size, record_.transferred};
      fresh_written_ = true;
      if (!written) {
        write_failure_ = written.error();
        write_failed_.store(true, std::memory_order_release);
      }
    });
    co_return base::Result<void>();
  }

  base::Result<void> set_files(std::vector<vqz::FileEntry> entries) override {
    if (auto before = end_write(); !before) return before;
    if (auto installed = bfs::install_received_file_list(record_, std::move(entries)); !installed) {
      return installed;
    }
    files = record_.files;
    push();
    return {};
  }

  DigestDecision download_digest(const vqz::FileTransferDigest& digest,
                                 bool resume_allowed) override {
    DigestDecision decision;
    if (auto before = end_write(); !before) {
      decision.kind = DigestDecision::Kind::kError;
      decision.error = before.error().message();
      return decision;
    }
    pull();
    record_.digest_size = digest.file_size;
    record_.digest_modified = digest.last_modified;
    auto checked = dl::download_check_digest(record_, resume_allowed, digest);
    push();
    if (!checked) {
      decision.kind = DigestDecision::Kind::kError;
      decision.error = checked.error().message();
      return decision;
    }
    auto request = confirm_request(digest.id, digest.file_num);
    if (std::holds_alternative<dl::NoSuchFile>(*checked)) {
      request.set_offset_blk(0);
    } else {
      const auto& local = std::get<dl::NeedConfirm>(*checked).digest;
      if (!answer_for(local, request)) return decision;  // ask
    }
    decision.kind = DigestDecision::Kind::kConfirm;
    decision.confirm = request;
    // The receiving side applies its answer before it sends it.
    (void)bfs::download::transfer_job_confirm(record_, request);
    push();
    return decision;
  }

  // The peer's done ends the whole job. Only the current file can still be open (each earlier
  // one was finished when a block or digest of the next arrived), and the number the sender puts
  // in its done is its own file counter, which after the last file is the number of files:
  // finishing by that number would leave the last file in its staging file.
  base::Result<void> finish_file(std::int32_t /*file_num*/) override {
    if (auto before = end_write_or_drop_file(); !before) return before;
    pull();
    base::Result<void> finished;
    if (record_.stream) finished = dl::finish_current_file(record_);
    push();
    if (!finished) return finished;
    return every_file_arrived();
  }

  base::Result<std::vector<std::uint8_t>> take_print_data() override {
    if (auto before = end_write(); !before) return std::unexpected(before.error());
    if (!record_.stream || !record_.stream->is_memory()) {
      if (auto* bytes = std::get_if<bfs::Bytes>(&record_.data_source)) {
        return std::exchange(bytes->data, {});
      }
      return base::make_error("no print data", base::ErrorKind::kInvalidData);
    }
    auto data = std::move(record_.stream->memory_bytes().data);
    record_.stream.reset();
    return data;
  }

  void close_check() override {
    (void)end_write();
    stop_reading_ahead();
    pull();
    bfs::transfer_job_remove_download_file(record_);
    record_.stream.reset();
  }

  // ---- Upload side ----
  DigestDecision upload_digest(const vqz::FileTransferDigest& digest) override {
    DigestDecision decision;
    auto request = confirm_request(digest.id, digest.file_num);
    if (!answer_for(digest, request)) return decision;
    decision.kind = DigestDecision::Kind::kConfirm;
    decision.confirm = std::move(request);
    return decision;
  }

  asio::awaitable<void> confirm(vqz::FileTransferSendConfirmRequest request) override {
    // A failed write is kept for the job's next operation that reports one.
    if (auto before = end_write(); !before) held_failure_ = before.error();
    // The answer may move or reopen the file being read.
    stop_reading_ahead();
    pull();
    const std::int32_t file_num = request.file_num;
    auto applied = bfs::download::transfer_job_confirm(record_, request);
    push();
    if (!applied) {
      LOG_WARN(kTarget, "Job {} cannot carry out the answer for file {}: {}", id(), file_num,
               applied.error().message());
      // A resume that cannot be carried out fails that file; the peer hears of it with the
      // uploads' next step.
      if (!is_remote()) {
        pending_errors.push_back(
            bfs::file_error_message(id(), applied.error().message(), file_num));
      }
    }
    co_return;
  }

  // The loop's fields are the record's after every operation; the finished size is the loop's
  // (it recounts it for a resumed job) before one.
  void pull() {
    record_.finished_size = finished_size;
    record_.is_resume = resume;
    if (overwrite_answer == OverwriteAnswer::kOverwrite) {
      record_.default_overwrite_strategy = true;
    } else if (overwrite_answer == OverwriteAnswer::kSkip) {
      record_.default_overwrite_strategy = false;
    }
    pulled_ = Pulled{finished_size, resume, overwrite_answer};
  }
  // (The file list changes only when it is taken: it is copied then, not after every block.)
  void push() {
    file_num = record_.file_num;
    total_size = record_.total_size;
    finished_size = record_.finished_size;
    transferred = record_.transferred;
    pulled_.finished_size = finished_size;
  }

  bfs::TransferJob record_;
  std::vector<vqz::Message> pending_errors;

 private:
  // Ends the step handed to a helper, if any, and shows its outcome in the job's fields; its
  // failure (or one kept from an operation that could not report it) is returned once.
  base::Result<void> end_write() {
    if (writing_.pending()) {
      try {
        writing_.finish();
      } catch (const std::exception& e) {
        // As inline, where it would have left the step the same way.
        write_failure_ = base::make_error(std::string("Failed to write a block: ") + e.what(),
                                          base::ErrorKind::kIo)
                             .error();
      }
      fresh_written_ = false;
      push();
      if (write_failure_) held_failure_ = std::move(*write_failure_);
      write_failure_.reset();
      write_failed_.store(false, std::memory_order_relaxed);
    }
    if (held_failure_) {
      auto failure = std::move(*held_failure_);
      held_failure_.reset();
      return std::unexpected(std::move(failure));
    }
    return {};
  }
  // The same where a failed write would otherwise be followed by nothing (the peer's done): the
  // file goes as it goes when the failure is reported with its block (the job is cancelled).
  base::Result<void> end_write_or_drop_file() {
    auto ended = end_write();
    if (!ended) {
      bfs::transfer_job_remove_download_file(record_);
      record_.stream.reset();
    }
    return ended;
  }

  // The job's fields as the helper's last write left the record.
  struct Shown {
    std::int32_t file_num;
    std::uint64_t total_size;
    std::uint64_t finished_size;
    std::uint64_t transferred;
  };
  // What the last pull() gave the record from the loop's fields.
  struct Pulled {
    std::uint64_t finished_size = 0;
    bool resume = false;
    OverwriteAnswer overwrite_answer = OverwriteAnswer::kNone;
  };

  // Shows the progress of the writes so far in the job's fields.
  void show_written() {
    std::lock_guard lock(written_mutex_);
    if (!fresh_written_) return;
    fresh_written_ = false;
    file_num = written_.file_num;
    total_size = written_.total_size;
    finished_size = written_.finished_size;
    transferred = written_.transferred;
    pulled_.finished_size = finished_size;
  }
  // Whether the loop changed a field the record takes from it since the last pull().
  bool loop_changed_record() const {
    return finished_size != pulled_.finished_size || resume != pulled_.resume ||
           overwrite_answer != pulled_.overwrite_answer;
  }

  // A run of blocks waiting for the helper: enough to ride out a few milliseconds in which the
  // helper has no core, few enough that the received storage stays in the stream's pool.
  static constexpr std::size_t kQueuedBlocks = 16;

  const bool in_memory_;  // the blocks go into memory (a print job), not into files
  Helpers helpers_;
  Pulled pulled_;
  std::mutex written_mutex_;
  Shown written_{};
  bool fresh_written_ = false;
  // The first failed write of the queue's run: set on the writing thread, taken by end_write().
  std::optional<base::Error> write_failure_;
  std::atomic<bool> write_failed_{false};
  std::optional<base::Error> held_failure_;
  vqz_common::runtime::BesideQueue writing_{kQueuedBlocks};
  const dl::Decompress decompress_ = &vqz_common::compress::decompress_block;
  std::unique_ptr<ReadAhead> ahead_;

  // The peer's done ends a download: one whose file is not at its place did not succeed (a file
  // skipped while only its staging file stood in the way, one the peer could not read).
  base::Result<void> every_file_arrived() const {
    if (!std::holds_alternative<bfs::NotDownload>(record_.download_confirmation)) {
      for (std::size_t i = 0; i < record_.files.size(); ++i) {
        auto target = bfs::download_entry_destination(record_, i);
        if (!target) return std::unexpected(target.error());
        struct stat st {};
        if (::lstat(target->c_str(), &st) != 0) {
          return base::make_error("file not received: " + record_.files[i].name,
                                  base::ErrorKind::kNotFound);
        }
      }
    }
    return {};
  }

  // The answer to a digest of a file that stands in the way: a resume where the receiving end
  // offers one (a staging file whose record matches the sender's file), else the remembered
  // choice; false when the user must be asked.
  bool answer_for(const vqz::FileTransferDigest& digest,
                  vqz::FileTransferSendConfirmRequest& request) const {
    if (resume && digest.transferred_size > 0 &&
        digest.transferred_size <= std::numeric_limits<std::uint32_t>::max()) {
      request.set_offset_blk(static_cast<std::uint32_t>(digest.transferred_size));
      return true;
    }
    switch (overwrite_answer) {
      case OverwriteAnswer::kOverwrite:
        request.set_offset_blk(0);
        return true;
      case OverwriteAnswer::kSkip:
        request.set_skip(true);
        return true;
      case OverwriteAnswer::kNone:
        return false;
    }
    return false;
  }
};

// A message of an upload's step, with its encoding when that was made ahead.
struct Outgoing {
  vqz::Message message;
  std::optional<base::Result<Wire>> encoded;
};

// The io of a step over the uploads: their messages are collected for sending after the step,
// and the blocks of their files come from their reading ahead, encoded with it.
class UploadStepIo final : public bfs::ReadJobsIo {
 public:
  UploadStepIo(std::vector<Outgoing>& out,
               const std::vector<std::pair<class EngineJob*, std::int32_t>>& owners)
      : out_(out), owners_(owners) {}

  base::Result<void> send(vqz::Message message) override {
    std::optional<base::Result<Wire>> encoded;
    if (message.has_file_response() && message.file_response().has_block()) {
      const auto& block = message.file_response().block();
      if (auto* ahead = ahead_of(block.id)) encoded = ahead->take_encoded(block);
    }
    out_.push_back({std::move(message), std::move(encoded)});
    return {};
  }
  std::vector<std::uint8_t> compress(std::span<const std::uint8_t> data) override {
    return packing_.compress(data);
  }
  std::vector<std::uint8_t> take_block_storage() override { return packing_.take_block_storage(); }
  base::proto::Bytes share_block(std::vector<std::uint8_t>&& block) override {
    return packing_.share_block(std::move(block));
  }
  base::Result<bfs::FileBlockData> read_file_data(bfs::TransferJob& job, bool compress) override {
    if (auto* ahead = ahead_of(job.id)) return ahead->next(job, compress);
    return ReadJobsIo::read_file_data(job, compress);
  }

 private:
  ReadAhead* ahead_of(std::int32_t id) const;

  std::vector<Outgoing>& out_;
  const std::vector<std::pair<class EngineJob*, std::int32_t>>& owners_;
  BlockPackingIo packing_;
};

ReadAhead* UploadStepIo::ahead_of(std::int32_t id) const {
  for (const auto& [owner, owner_id] : owners_) {
    if (owner_id == id) return owner->read_ahead();
  }
  return nullptr;
}

// One step over the uploads that are not paused; the messages to send are appended to `out`.
// True when another step now would make progress.
bool step_uploads(TransferJobs& jobs, std::vector<Outgoing>& out) {
  std::vector<bfs::TransferJob> records;
  std::vector<std::pair<EngineJob*, std::int32_t>> owners;
  for (auto& job : jobs) {
    auto* engine = dynamic_cast<EngineJob*>(job.get());
    if (engine == nullptr || engine->paused) continue;
    for (auto& message : engine->pending_errors) out.push_back({std::move(message), {}});
    engine->pending_errors.clear();
    engine->pull();
    owners.emplace_back(engine, engine->record_.id);
    records.push_back(std::move(engine->record_));
  }
  if (records.empty()) return false;
  UploadStepIo io(out, owners);
  auto status = bfs::handle_read_jobs(records, io);
  // The records left are the original ones in their order, less the one that ended.
  std::size_t next = 0;
  std::vector<const TransferJob*> ended;
  for (auto& [owner, id] : owners) {
    if (next < records.size() && records[next].id == id) {
      owner->record_ = std::move(records[next++]);
      owner->push();
    } else {
      ended.push_back(owner);
    }
  }
  if (!status) {
    LOG_DEBUG(kTarget, "Read jobs step failed: {}", status.error().message());
  } else if (!status->empty()) {
    LOG_INFO(kTarget, "Upload ended: {}", *status);
  }
  std::erase_if(jobs, [&](const std::unique_ptr<TransferJob>& job) {
    return std::find(ended.begin(), ended.end(), job.get()) != ended.end();
  });
  // The records are back in their jobs: whether one more step makes progress now.
  std::vector<bfs::TransferJob> view;
  bool ready = false;
  for (auto& job : jobs) {
    auto* engine = dynamic_cast<EngineJob*>(job.get());
    if (engine == nullptr || engine->paused) continue;
    view.push_back(std::move(engine->record_));
    ready = ready || !engine->pending_errors.empty();
  }
  ready = ready || bfs::read_jobs_ready(view);
  std::size_t back = 0;
  for (auto& job : jobs) {
    auto* engine = dynamic_cast<EngineJob*>(job.get());
    if (engine == nullptr || engine->paused) continue;
    engine->record_ = std::move(view[back++]);
  }
  return ready && status.has_value();
}

class EngineTransferEngine final : public TransferEngine {
 public:
  base::Result<std::unique_ptr<TransferJob>> new_read(TransferJobOrder order) override {
    auto record = bfs::transfer_job_new_read(
        order.id,
        order.file_type == kFileTypePrinter ? bfs::TransferJobType::Printer
                                            : bfs::TransferJobType::Generic,
        order.remote, bfs::LocalPath{order.local}, order.file_num, order.include_hidden, false,
        order.enable_overwrite_detection);
    if (!record) return std::unexpected(record.error());
    return std::make_unique<EngineJob>(std::move(order), std::move(*record), helpers_);
  }

  base::Result<std::unique_ptr<TransferJob>> new_write(TransferJobOrder order) override {
    const bool print = order.file_type == kFileTypePrinter;
    bfs::DataSource target;
    if (order.in_memory) {
      target = bfs::Bytes{};
    } else {
      target = bfs::LocalPath{order.local};
    }
    auto record = bfs::transfer_job_new_write(
        order.id, print ? bfs::TransferJobType::Printer : bfs::TransferJobType::Generic,
        order.remote, std::move(target), order.file_num, order.include_hidden, order.is_remote,
        order.enable_overwrite_detection);
    return std::make_unique<EngineJob>(std::move(order), std::move(record), helpers_);
  }

  base::Result<std::vector<vqz::FileEntry>> list_all(std::string_view path,
                                                     bool include_hidden) override {
    return bfs::list_files_recursive(std::string(path), include_hidden);
  }

  asio::awaitable<void> handle_read_jobs(TransferJobs& jobs,
                                         vqz_common::transport::FramedStream& peer) override {
    // A step's messages, encoded for sending: the blocks of files come encoded from the jobs'
    // reading ahead, so the step costs this thread little beside the sealing.
    using Encoded = std::vector<base::Result<Wire>>;
    auto step = [&jobs](Encoded& encoded) {
      std::vector<Outgoing> out;
      const bool again = step_uploads(jobs, out);
      for (auto& item : out) {
        if (item.encoded) {
          encoded.push_back(std::move(*item.encoded));
        } else if (auto made = base::proto::message_write_to_bytes(item.message)) {
          encoded.push_back(Wire(std::move(*made)));
        } else {
          encoded.push_back(std::unexpected(made.error()));
        }
      }
      return again;
    };
    Encoded out;
    bool again = step(out);
    for (int steps = 1;; ++steps) {
      for (const auto& message : out) {
        if (!message) {
          LOG_DEBUG(kTarget, "Failed to send a file block: {}", message.error().message());
          co_return;
        }
        if (auto sent = co_await peer.send(wire_span(*message)); !sent) {
          LOG_DEBUG(kTarget, "Failed to send a file block: {}", sent.error().message());
          co_return;
        }
      }
      if (!again || steps >= kStepsPerPump) co_return;
      // Back to the runtime every few steps: what the sends left there runs before the next
      // blocks are sealed. The sealed stream holds frames for the next ones before it wakes its
      // writer, and an upload's blocks fill its queue in a few frames: a writer woken only then
      // gets no time to start, and the sending thread ends up writing them itself. Woken every
      // second block, it writes two at a time and has two blocks' sealing to start in.
      if (steps % kStepsPerTurn == 0) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      out.clear();
      again = step(out);
    }
  }

  void handle_empty_dirs(const vqz::ReadEmptyDirsResponse& response) override {
    LOG_DEBUG(kTarget, "empty folders of {}: {}", response.path, response.empty_dirs.size());
  }

 private:
  // The threads downloads write their blocks on and uploads read theirs ahead on; each job keeps
  // them until it has gone.
  Helpers helpers_ = std::make_shared<vqz_common::runtime::BesideHelpers>();
};

}  // namespace

std::shared_ptr<TransferEngine> engine_transfer_engine() {
  return std::make_shared<EngineTransferEngine>();
}

}  // namespace libquorvane::client::interfaces
