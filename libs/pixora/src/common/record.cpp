/*
 * Writes batches of encoded video frames into WebM files and reports files and frames through a
 * callback. For each batch Recorder first makes sure that the open file matches the frame size and
 * codec, then vets each timestamp and passes the frame to WebmRecorder, which drives libavformat.
 * A changed size or codec, or a timestamp that runs backwards, closes the file and starts another.
 * The muxer never opens a path itself: its output goes through callbacks into a descriptor opened
 * here. Closing a recording decides whether its file is kept or removed.
 */
#include "libs/pixora/src/common/record.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "libs/base/utf8_text.h"
#include "libs/pixora/src/common/decoder.h"
#include "libs/vqz_common/log/log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace pixora::common {
namespace {

constexpr std::string_view kLogTarget = "pixora::common::record";

base::Error system_error(int err) { return base::Error(std::strerror(err), base::ErrorKind::kIo); }

std::string av_error_text(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof(text));
  return text;
}

// Creates `dir` and its missing parents, each 0700 (less the umask).
base::Result<void> create_dirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(system_error(ENOTDIR));
  }
  // Makes each prefix that ends before a slash or at the end: "/a/b" gives "/a", then "/a/b".
  // EEXIST is accepted, as a parent may exist or another process may have just made it.
  for (std::size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(system_error(errno));
  }
  // EEXIST does not say what exists, so the final path is checked to be a directory. An empty path
  // also ends here, with the error from stat.
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(system_error(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(system_error(ENOTDIR));
  return {};
}

// Opens `path` for writing, 0600 (less the umask), never through a symbolic link. A name that
// exists is reused only when it is a regular file of ours; it is truncated then.
base::Result<int> open_recording(const std::string& path) {
  // O_EXCL makes this succeed only for a file created by this very call, which therefore needs no
  // further checks.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  if (errno != EEXIST) return std::unexpected(system_error(errno));
  // O_NONBLOCK: a FIFO planted under the name must not hang us before the check below.
  fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(system_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(system_error(err));
  }
  // Checked on the open descriptor, not the path, so the file examined is the one written to.
  // O_TRUNC was left out above so that a file failing this test keeps its contents.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return base::make_error(fmt::format("{} exists and is not a regular file of this user", path),
                            base::ErrorKind::kPermission);
  }
  // Empties the file, sets the mode a new one would ask for, and takes O_NONBLOCK off again now
  // that the file is known to be regular.
  if (::ftruncate(fd, 0) != 0 || ::fchmod(fd, 0600) != 0 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(system_error(err));
  }
  return fd;
}

AVCodecID codec_id(CodecFormat format) {
  switch (format) {
    case CodecFormat::kVP8:
      return AV_CODEC_ID_VP8;
    case CodecFormat::kVP9:
      return AV_CODEC_ID_VP9;
    // Recorder::check lets only VP8, VP9 and AV1 through to the muxer, so the default stands for
    // AV1.
    default:
      return AV_CODEC_ID_AV1;
  }
}

// The sequence header OBUs of an AV1 key frame, through libavcodec's extract_extradata filter.
std::vector<std::uint8_t> av1_sequence_header(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> out;
  const AVBitStreamFilter* filter = av_bsf_get_by_name("extract_extradata");
  AVBSFContext* bsf = nullptr;
  // Every failure returns an empty vector, which av1_sequence_headers_sound then rejects because
  // it has seen no sequence header.
  if (size == 0 || filter == nullptr || av_bsf_alloc(filter, &bsf) < 0) return out;
  AVPacket* pkt = av_packet_alloc();
  bsf->par_in->codec_id = AV_CODEC_ID_AV1;
  bsf->par_in->codec_type = AVMEDIA_TYPE_VIDEO;
  if (pkt != nullptr && av_bsf_init(bsf) >= 0 && size <= INT32_MAX &&
      av_new_packet(pkt, static_cast<int>(size)) >= 0) {
    std::memcpy(pkt->data, data, size);
    // Sending hands the packet's data to the filter and leaves the packet blank, so the same one
    // can receive the output.
    if (av_bsf_send_packet(bsf, pkt) >= 0 && av_bsf_receive_packet(bsf, pkt) >= 0) {
      std::size_t n = 0;
      // The side data belongs to the packet, so it is copied out before the packet is freed.
      const std::uint8_t* extra = av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, &n);
      if (extra != nullptr) out.assign(extra, extra + n);
    }
  }
  av_packet_free(&pkt);
  av_bsf_free(&bsf);
  return out;
}

// Whether the muxer may parse these OBUs: each one well formed inside the buffer, and in every
// sequence header the variable-length number of the timing information ends inside its OBU.
// libavformat's reader of that number does not stop at the end of its input, so a sequence
// header cut short there would hang the muxer.
bool av1_sequence_headers_sound(const std::vector<std::uint8_t>& obus) {
  std::size_t at = 0;
  bool seen = false;
  while (at < obus.size()) {
    // The OBU header byte holds a forbidden bit, four type bits, an extension flag and a size
    // flag. 0x0A is type 1 (sequence header) with a size field.
    const std::uint8_t header = obus[at++];
    if (header & 0x80) return false;
    const int type = (header >> 3) & 0x0f;
    if (header & 0x04) {
      if (at >= obus.size()) return false;
      ++at;
    }
    // Without a size field the OBU runs to the end of the buffer.
    std::size_t size = obus.size() - at;
    if (header & 0x02) {
      std::uint64_t value = 0;
      int i = 0;
      for (;; ++i) {
        // The size is a LEB128 number of at most 8 bytes, seven bits each, lowest first: 0x8A 0x01
        // is 10 + (1 << 7) = 138.
        if (i == 8 || at >= obus.size()) return false;
        const std::uint8_t b = obus[at++];
        value |= std::uint64_t(b & 0x7f) << (7 * i);
        if (!(b & 0x80)) break;
      }
      // Compared as 64 bits before narrowing, so a huge size cannot wrap and look small.
      if (value > obus.size() - at) return false;
      size = static_cast<std::size_t>(value);
    }
    if (type == 1) {
      seen = true;
      const std::uint8_t* p = obus.data() + at;
      std::size_t bit = 0;
      const std::size_t bits = size * 8;
      // Reads n bits, highest first, or nothing when fewer remain in this OBU. Reading 0 bits
      // succeeds with 0.
      auto read = [&](int n) -> std::optional<std::uint32_t> {
        if (bits - bit < static_cast<std::size_t>(n) || bit > bits) return std::nullopt;
        std::uint32_t v = 0;
        for (int k = 0; k < n; ++k, ++bit) v = v << 1 | ((p[bit / 8] >> (7 - bit % 8)) & 1);
        return v;
      };
      auto start = read(5);  // seq_profile, still_picture, reduced_still_picture_header
      if (!start) return false;
      // The last of the five bits is the reduced header flag; when it is set, no timing
      // information follows.
      if (!(*start & 1)) {
        auto timing = read(1);
        if (!timing) return false;
        if (*timing) {
          // Two 32-bit timing fields, whose values do not matter here; they only have to be
          // present.
          if (!read(32) || !read(32)) return false;
          auto equal = read(1);
          if (!equal) return false;
          if (*equal) {
            // The number starts with a run of zeros ended by a one, then has as many bits as there
            // were zeros: 00101 is two zeros, the one and the two bits 01. A run of 32 is refused,
            // which also keeps the read below within its 32-bit result.
            int zeros = 0;
            for (;;) {
              auto b = read(1);
              if (!b) return false;
              if (*b) break;
              if (++zeros >= 32) return false;
            }
            if (!read(zeros)) return false;
          }
        }
      }
    }
    at += size;
  }
  // An empty buffer, or one without any sequence header, is not sound either.
  return seen;
}

}  // namespace

// One open recording: the WebM muxer writing through callbacks into the descriptor we opened.
class WebmRecorder {
 public:
  static base::Result<std::unique_ptr<WebmRecorder>> create(const RecorderContext& ctx,
                                                            const RecorderContext2& ctx2,
                                                            const base::Clock& clock) {
    auto fd = open_recording(ctx2.filename);
    if (!fd) return std::unexpected(fd.error());
    // From here the recorder owns the descriptor, and close_muxer closes it on every path.
    auto w = std::unique_ptr<WebmRecorder>(new WebmRecorder(ctx, ctx2, *fd, clock));
    // VP8 and VP9 need nothing from the stream for the header; AV1's CodecPrivate comes from the
    // sequence header of the first key frame, so its header waits for that frame.
    if (!w->open_muxer() || (ctx2.format != CodecFormat::kAV1 && !w->write_header())) {
      // The file stays as it is; nothing is announced for it.
      w->close_muxer();
      // Keeps the destructor from running finish, which would unlink the file and send a state for
      // it.
      w->abandoned_ = true;
      return base::make_error("Failed to create webm mux");
    }
    return w;
  }

  ~WebmRecorder() {
    if (!abandoned_) finish();
  }

  // Adds one frame; false when it was skipped (no key frame yet) or refused by the muxer.
  bool write_video(const vqz::EncodedVideoFrame& frame) {
    // Decoding can only start at a key frame, so frames before the first one are dropped.
    if (frame.key) {
      key_seen_ = true;
    } else if (!key_seen_) {
      return false;
    }
    // An empty frame has nothing to record (and an empty packet would ask the muxer to flush).
    if (oc_ == nullptr || frame.data.empty() || frame.data.size() > INT32_MAX) return false;
    // Reached for AV1 only, as create has already written the header for VP8 and VP9. The
    // extradata must be set before the header, which stores it as CodecPrivate.
    if (!header_written_) {
      const auto extra = av1_sequence_header(frame.data.data(), frame.data.size());
      if (!av1_sequence_headers_sound(extra)) {
        LOG_ERROR(kLogTarget,
                  "Failed to set codec private: no sound sequence header in the key frame");
        return false;
      }
      AVCodecParameters* par = stream_->codecpar;
      // An earlier attempt whose header write failed may have left extradata behind.
      av_freep(&par->extradata);
      par->extradata_size = 0;
      // libavcodec requires zeroed padding after extradata; extradata_size below leaves the
      // padding out.
      par->extradata =
          static_cast<std::uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      if (par->extradata == nullptr) return false;
      std::memcpy(par->extradata, extra.data(), extra.size());
      par->extradata_size = static_cast<int>(extra.size());
      if (!write_header()) return false;
    }
    if (av_new_packet(pkt_, static_cast<int>(frame.data.size())) < 0) return false;
    std::memcpy(pkt_->data, frame.data.data(), frame.data.size());
    pkt_->stream_index = stream_->index;
    pkt_->pts = pkt_->dts = frame.pts;
    pkt_->time_base = AVRational{1, 1000};
    // Timestamps arrive in milliseconds, but writing the header may change the stream's time base,
    // so they are rescaled to whatever it is now.
    av_packet_rescale_ts(pkt_, AVRational{1, 1000}, stream_->time_base);
    if (frame.key) pkt_->flags |= AV_PKT_FLAG_KEY;
    const int r = av_write_frame(oc_, pkt_);
    // av_write_frame leaves the packet with its caller. Unreferencing frees the data and resets
    // the fields, so the key flag does not leak into the next frame.
    av_packet_unref(pkt_);
    if (r < 0) {
      LOG_DEBUG(kLogTarget, "frame not muxed: {}", av_error_text(r));
      return false;
    }
    // Set only after the muxer accepted a frame; finish removes a file that never got one.
    written_ = true;
    return true;
  }

 private:
  WebmRecorder(const RecorderContext& ctx, const RecorderContext2& ctx2, int fd,
               const base::Clock& clock)
      : ctx_(ctx), ctx2_(ctx2), fd_(fd), clock_(clock), start_(clock.now()) {}

  static int write_cb(void* opaque, std::uint8_t* buf, int size) {
    auto* self = static_cast<WebmRecorder*>(opaque);
    int done = 0;
    // write may take only part of the buffer or be interrupted by a signal, so it is repeated
    // until everything is out.
    while (done < size) {
      const ssize_t n = ::write(self->fd_, buf + done, static_cast<std::size_t>(size - done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return AVERROR(errno);
      }
      done += static_cast<int>(n);
    }
    return done;
  }

  static std::int64_t seek_cb(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<WebmRecorder*>(opaque);
    // With AVSEEK_SIZE libavformat asks for the size of the output and wants no move.
    if (whence & AVSEEK_SIZE) {
      struct stat st {};
      return ::fstat(self->fd_, &st) == 0 ? st.st_size : AVERROR(errno);
    }
    // AVSEEK_FORCE is only a hint on top of whence, and lseek would reject it.
    const off_t r = ::lseek(self->fd_, offset, whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : r;
  }

  bool open_muxer() {
    if (avformat_alloc_output_context2(&oc_, nullptr, "webm", nullptr) < 0 || oc_ == nullptr)
      return false;
    constexpr int kBufferSize = 64 * 1024;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBufferSize));
    if (buffer == nullptr) return false;
    io_ = avio_alloc_context(buffer, kBufferSize, 1, this, nullptr, write_cb, seek_cb);
    if (io_ == nullptr) {
      // The buffer passes to the I/O context only when that was created; until then it must be
      // freed here.
      av_free(buffer);
      return false;
    }
    io_->seekable = AVIO_SEEKABLE_NORMAL;
    oc_->pb = io_;
    // Tells libavformat that the I/O context is the caller's, so close_muxer has to free it.
    oc_->flags |= AVFMT_FLAG_CUSTOM_IO;
    stream_ = avformat_new_stream(oc_, nullptr);
    pkt_ = av_packet_alloc();
    if (stream_ == nullptr || pkt_ == nullptr) return false;
    stream_->time_base = AVRational{1, 1000};
    AVCodecParameters* par = stream_->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = codec_id(ctx2_.format);
    par->width = static_cast<int>(ctx2_.width);
    par->height = static_cast<int>(ctx2_.height);
    return true;
  }

  bool write_header() {
    const int r = avformat_write_header(oc_, nullptr);
    if (r < 0) {
      LOG_ERROR(kLogTarget, "webm header: {}", av_error_text(r));
      return false;
    }
    header_written_ = true;
    return true;
  }

  // May be called in any half-built state and more than once, as each part is tested and then
  // cleared. The order matters: the trailer still needs the I/O context, and the flush still needs
  // the descriptor.
  void close_muxer() {
    if (oc_ != nullptr) {
      // A trailer is valid only after a successful header.
      if (header_written_) av_write_trailer(oc_);
      avformat_free_context(oc_);
      oc_ = nullptr;
    }
    if (io_ != nullptr) {
      avio_flush(io_);
      // Freed through the context because libavformat may have replaced the buffer it was given.
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
    av_packet_free(&pkt_);
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  void finish() {
    // The file is complete and closed before it is removed or announced, so a receiver of
    // kWriteTail can open it at once.
    close_muxer();
    using namespace std::chrono_literals;
    // Keeps a file only if it got a frame and at least one second has passed since the recorder
    // was made. After 800 ms the file is unlinked and kRemoveFile is sent.
    const bool keep = written_ && clock_.now() - start_ >= 1s;
    if (!keep) ::unlink(ctx2_.filename.c_str());
    if (ctx_.tx)
      ctx_.tx(RecordState{keep ? RecordState::Kind::kWriteTail : RecordState::Kind::kRemoveFile,
                          ctx2_.filename});
  }

  RecorderContext ctx_;
  // A copy, needed because Recorder::check replaces its own context before it destroys this
  // object, and finish must still name the old file.
  RecorderContext2 ctx2_;
  int fd_;
  // Held by reference and read again in finish, so the clock must outlive the recorder.
  const base::Clock& clock_;
  std::chrono::steady_clock::time_point start_;
  AVFormatContext* oc_ = nullptr;
  AVIOContext* io_ = nullptr;
  // Owned by oc_ and freed with it.
  AVStream* stream_ = nullptr;
  AVPacket* pkt_ = nullptr;
  bool header_written_ = false;
  bool abandoned_ = false;
  bool key_seen_ = false;
  bool written_ = false;
};

base::Result<std::string> recording_file_name(const RecorderContext2& ctx2,
                                              const RecorderContext& ctx,
                                              const base::Clock& clock) {
  if (auto r = create_dirs(ctx.dir); !r) return std::unexpected(r.error());
  std::string id;
  // Made valid UTF-8 first, so the lead byte below gives the true length of each character.
  const std::string text = base::utf8_lossy(ctx.id);
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const std::string_view ch(text.data() + i, std::min(len, text.size() - i));
    bool replace = false;
    // Replaces control characters and those not allowed in file names on common systems; the slash
    // would also change the folder. "a:b/c" becomes "a_b_c".
    if (len == 1) {
      replace = c < 0x20 || c == 0x7f ||
                std::string_view("\"*/:<>?\\|").find(char(c)) != std::string_view::npos;
    } else if (len == 2) {
      // U+0080 to U+009F: C2 80 .. C2 9F.
      replace = c == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F;
    }
    id += replace ? std::string_view("_") : ch;
    i += ch.size();
  }
  const auto wall = clock.wall_now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch());
  const time_t secs = static_cast<time_t>(ms.count() / 1000);
  struct tm local {};
  localtime_r(&secs, &local);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &local);
  std::string codec = codec_format_name(ctx2.format);
  for (char& c : codec) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string name = fmt::format(
      "{}_{}_{}{:03}_{}{}_{}.webm", ctx.server ? "incoming" : "outgoing", id, stamp,
      ((ms.count() % 1000) + 1000) % 1000, ctx.camera ? "camera" : "display", ctx.display, codec);
  // The folder's own bytes: the file goes into the folder just made, whatever its name's encoding.
  std::string dir = ctx.dir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + name;
}

Recorder::Recorder(RecorderContext ctx, const base::Clock& clock)
    : ctx_(std::move(ctx)), clock_(clock) {}

// Defaulted here, where WebmRecorder is a complete type and can be destroyed. Destroying it
// finishes the open file.
Recorder::~Recorder() = default;

base::Result<void> Recorder::write_frame(const vqz::VideoFrame& frame, std::size_t w,
                                         std::size_t h) {
  // A failed check is final: every later call on this Recorder is refused without trying the disk
  // again.
  if (check_failed_) return base::make_error("check failed");
  const vqz::EncodedVideoFrames* batch = nullptr;
  using Case = vqz::VideoFrame::UnionCase;
  switch (frame.union_case()) {
    case Case::kVp8s:
      batch = &frame.vp8s();
      break;
    case Case::kVp9s:
      batch = &frame.vp9s();
      break;
    case Case::kAv1s:
      batch = &frame.av1s();
      break;
    case Case::kH264s:
      batch = &frame.h264s();
      break;
    case Case::kH265s:
      batch = &frame.h265s();
      break;
    default:
      return base::make_error("unsupported frame type");
  }
  const CodecFormat format = codec_format_of_frame(frame);
  // Runs before the loop so that a file matching this size and codec is open before any timestamp
  // is examined.
  if (auto r = check(w, h, format); !r) {
    check_failed_ = true;
    LOG_ERROR(kLogTarget, "check failed: {}", r.error().message());
    return r;
  }
  for (const auto& f : batch->frames) {
    // May replace writer_ in the middle of a batch. A batch that starts without a key frame fails
    // here without setting check_failed_, so a later key frame can still begin the recording.
    if (auto r = check_pts(f.pts, f.key, w, h, format); !r) return r;
    // A frame the muxer skips or refuses does not stop the batch, so the result is not looked at.
    if (writer_) writer_->write_video(f);
  }
  // Sent once per batch, not once per frame.
  if (ctx_.tx) ctx_.tx(RecordState{RecordState::Kind::kNewFrame, {}});
  return {};
}

base::Result<void> Recorder::check(std::size_t w, std::size_t h, CodecFormat format) {
  if (!ctx2_ || ctx2_->width != w || ctx2_->height != h || ctx2_->format != format) {
    RecorderContext2 next{{}, w, h, format};
    auto name = recording_file_name(next, ctx_, clock_);
    if (!name) return std::unexpected(name.error());
    next.filename = std::move(*name);
    ctx2_ = std::move(next);
    // The old file is finished before the new one opens, so its closing state goes out ahead of
    // kNewFile, and its unlink cannot hit a new file of the same name.
    writer_.reset();
  }
  if (writer_) return {};
  // Tested after the old recording has closed, so a switch to H264 or H265 still ends that file
  // properly before the error.
  if (format != CodecFormat::kVP8 && format != CodecFormat::kVP9 && format != CodecFormat::kAV1)
    return base::make_error("unsupported codec type");
  auto writer = WebmRecorder::create(ctx_, *ctx2_, clock_);
  if (!writer) return std::unexpected(writer.error());
  writer_ = std::move(*writer);
  // A new file has no previous timestamp, which makes check_pts demand a key frame first.
  last_pts_.reset();
  if (ctx_.tx) ctx_.tx(RecordState{RecordState::Kind::kNewFile, ctx2_->filename});
  return {};
}

base::Result<void> Recorder::check_pts(std::int64_t pts, bool key, std::size_t w, std::size_t h,
                                       CodecFormat format) {
  if (!key && !last_pts_) return base::make_error("first frame is not key frame");
  const std::int64_t prev = last_pts_.value_or(0);
  last_pts_ = pts;
  // Equal timestamps pass; only a step back, such as 5000 to 40, starts a new file.
  if (pts >= prev) return {};
  LOG_INFO(kLogTarget, "pts {} -> {}, change record filename", prev, pts);
  writer_.reset();
  // Clearing the context forces check to build a fresh name although size and codec are unchanged.
  ctx2_.reset();
  if (auto r = check(w, h, format); !r) {
    check_failed_ = true;
    LOG_ERROR(kLogTarget, "check failed: {}", r.error().message());
    return r;
  }
  // check has just cleared last_pts_, so it is set again; otherwise the next delta frame would be
  // refused as a first frame. If the current frame is no key frame, the new writer skips frames
  // until one comes.
  last_pts_ = pts;
  return {};
}

void recorder_write_message(Recorder& recorder, const vqz::Message& message, std::size_t w,
                            std::size_t h) {
  // Messages without a video frame, or with an empty one, are ignored, and errors from write_frame
  // do not reach the caller.
  if (!message.has_video_frame()) return;
  const vqz::VideoFrame& frame = message.video_frame();
  if (frame.union_case() == vqz::VideoFrame::UnionCase::kNone) return;
  (void)recorder.write_frame(frame, w, h);
}

}  // namespace pixora::common
