#pragma once

// The session recorder: the encoded frames of one video stream (a display or a camera) written
// as they are into WebM files, a new file whenever the size or codec changes or the timestamps
// go back. The container is written by libavformat's WebM muxer through our own descriptor.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "libs/base/clock.h"
#include "libs/base/result.h"
#include "libs/pixora/src/common/codec.h"
#include "proto/message.pb.h"

namespace pixora::common {

// What an uploader hears of the files: a new file (with its path), a recorded batch, the end of
// a file that stays, the removal of one that does not.
struct RecordState {
  enum class Kind { kNewFile, kNewFrame, kWriteTail, kRemoveFile };
  Kind kind = Kind::kNewFrame;
  std::string path;
  bool operator==(const RecordState&) const = default;
};

// The sending end of the uploader's channel: it never blocks, and a receiver that has gone is
// the sender's concern, never the recorder's.
using RecordStateSender = std::function<void(RecordState)>;

// Fixed for a recorder's life.
struct RecorderContext {
  RecordStateSender tx;
  // The ID written into file names.
  std::string id;
  // The folder for recordings.
  std::string dir;
  // Index of the display or camera.
  std::size_t display = 0;
  // True on the controlled side ("incoming" recordings).
  bool server = false;
  bool camera = false;
};

// The current file.
struct RecorderContext2 {
  std::string filename;
  std::size_t width = 0;
  std::size_t height = 0;
  CodecFormat format = CodecFormat::kUnknown;
};

// The file name of a recording opened now: "incoming_" or "outgoing_", the ID with the
// characters file systems refuse turned into "_", the local time as _YYYYmmddHHMMSSmmm_, then
// "display" or "camera" with the index, "_" and the codec in lower case, ".webm"; joined to
// `dir`, which is created 0700 with its missing parents.
base::Result<std::string> recording_file_name(const RecorderContext2& ctx2,
                                              const RecorderContext& ctx, const base::Clock& clock);

class WebmRecorder;

// One recorded stream. Nothing touches the disk before the first frame; releasing the recorder
// finishes the open file. Runs on the thread that hands it frames, under its owner's lock.
class Recorder {
 public:
  explicit Recorder(RecorderContext ctx, const base::Clock& clock = base::system_clock());
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Records the batch of the VideoFrame's union; `w` × `h` is the frame size.
  base::Result<void> write_frame(const vqz::VideoFrame& frame, std::size_t w, std::size_t h);

  // The current file, if any.
  const std::optional<RecorderContext2>& current() const { return ctx2_; }

 private:
  base::Result<void> check(std::size_t w, std::size_t h, CodecFormat format);
  base::Result<void> check_pts(std::int64_t pts, bool key, std::size_t w, std::size_t h,
                               CodecFormat format);

  std::optional<std::int64_t> last_pts_;
  RecorderContext ctx_;
  std::optional<RecorderContext2> ctx2_;
  std::unique_ptr<WebmRecorder> writer_;
  bool check_failed_ = false;
  const base::Clock& clock_;
};

// Records the frame of a message that carries one; the result is dropped.
void recorder_write_message(Recorder& recorder, const vqz::Message& message, std::size_t w,
                            std::size_t h);

inline base::Result<void> recorder_write_frame(Recorder& recorder, const vqz::VideoFrame& frame,
                                               std::size_t w, std::size_t h) {
  return recorder.write_frame(frame, w, h);
}

}  // namespace pixora::common
