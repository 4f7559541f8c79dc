#pragma once

// Video frames of the peer, one handler thread per display: the routing of each frame (key frames
// straight to the handler, the rest through a drop-oldest queue of 120), the handler loop that
// decodes them and hands the images on, and the session's recording state.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "libs/pixora/src/common/decoder.h"
#include "libs/pixora/src/common/record.h"
#include "proto/message.pb.h"
#include "src/client/io_loop.h"

namespace libquorvane::client {

// The codec byte of a frame: vp8s 0, vp9s 1, av1s 2, h264s 3, h265s 4, anything else 5.
std::uint8_t video_codec_byte(const vqz::VideoFrame& frame);
// Whether the frame's encoded payload holds a key frame.
bool video_frame_has_key(const vqz::VideoFrame& frame);

// Displays a frame may name before the peer information has told them, and at most after.
inline constexpr std::size_t kVideoDisplaysUnannounced = 16;
inline constexpr std::size_t kVideoDisplaysMax = 64;
// How many displays (cameras in a camera session) the peer can send frames for: the length of
// the stored peer information's display list, at most kVideoDisplaysMax, or
// kVideoDisplaysUnannounced while none is stored.
std::size_t video_display_bound(const SessionLoop& loop);

// How many items may wait in a handler's channel before key frames join the drop-oldest queue
// instead of going straight to the handler.
inline constexpr std::size_t kVideoHandlerBacklog = 8;

// Routes one frame to the handler of its display, creating the handler on first sight; a frame
// for a display outside [0, video_display_bound) gets no handler and is dropped.
void route_video_frame(SessionLoop& loop, vqz::VideoFrame frame);

VideoHandlerEntry* video_handler_find(SessionLoop& loop, std::uint64_t display);
void video_handlers_mark_all(SessionLoop& loop);

// Recomputes the recording state (wish and permission) and, when it changed, tells every handler,
// the page and the peer.
void update_record_status(SessionLoop& loop);

// What a handler thread needs besides its channel and queue.
struct VideoHandlerContext {
  Session session;
  std::size_t display = 0;
  bool camera = false;
  std::shared_ptr<SharedVideoState> video_state;
  // Decoded images; empty: dropped.
  std::function<void(std::size_t display, const pixora::common::ImageRgb&)> on_image;
  // Each decoded image with the frame it came from; empty: not told.
  std::function<void(std::size_t display, const vqz::VideoFrame&, const pixora::common::ImageRgb&)>
      on_decoded;
  // Where recordings go; empty: recording is refused.
  std::filesystem::path record_dir;
  // Told of each recording file made, frame written and file kept or removed.
  std::function<void(pixora::common::RecordState)> record_state;
};

// The body of a display's handler thread: decodes what arrives until its channel closes. Every
// decoded frame is acknowledged to the peer with one `Misc` `video_received`.
void video_handler_loop(std::shared_ptr<MediaReceiver> receiver,
                        std::shared_ptr<VideoFrameQueue> queue,
                        std::shared_ptr<VideoHandlerState> state, VideoHandlerContext context);

}  // namespace libquorvane::client
