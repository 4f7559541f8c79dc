#include "src/client/video_routing.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "libs/pixora/src/common/record.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/log/log.h"

namespace libquorvane::client {

namespace {
constexpr const char* kTarget = "libquorvane::client::io_loop";

const vqz::EncodedVideoFrames* encoded_frames(const vqz::VideoFrame& frame) {
  switch (frame.union_case()) {
    case vqz::VideoFrame::UnionCase::kVp8s:
      return &frame.vp8s();
    case vqz::VideoFrame::UnionCase::kVp9s:
      return &frame.vp9s();
    case vqz::VideoFrame::UnionCase::kAv1s:
      return &frame.av1s();
    case vqz::VideoFrame::UnionCase::kH264s:
      return &frame.h264s();
    case vqz::VideoFrame::UnionCase::kH265s:
      return &frame.h265s();
    default:
      return nullptr;
  }
}
}  // namespace

std::shared_ptr<vqz_common::runtime::Channel<MediaItem>> make_media_channel() {
  // Built in place from the prvalue: no receiver is moved.
  return std::shared_ptr<vqz_common::runtime::Channel<MediaItem>>(
      new vqz_common::runtime::Channel<MediaItem>(
          vqz_common::runtime::make_unbounded_channel<MediaItem>(boost::asio::system_executor())));
}

std::optional<vqz::VideoFrame> VideoFrameQueue::force_push(vqz::VideoFrame frame) {
  std::lock_guard lock(mutex_);
  std::optional<vqz::VideoFrame> oldest;
  if (frames_.size() >= capacity_) {
    oldest = std::move(frames_.front());
    frames_.pop_front();
  }
  frames_.push_back(std::move(frame));
  return oldest;
}

std::optional<vqz::VideoFrame> VideoFrameQueue::pop() {
  std::lock_guard lock(mutex_);
  if (frames_.empty()) return std::nullopt;
  auto f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

std::size_t VideoFrameQueue::size() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

void VideoFrameQueue::clear() {
  std::lock_guard lock(mutex_);
  frames_.clear();
}

std::uint8_t video_codec_byte(const vqz::VideoFrame& frame) {
  switch (frame.union_case()) {
    case vqz::VideoFrame::UnionCase::kVp8s:
      return 0;
    case vqz::VideoFrame::UnionCase::kVp9s:
      return 1;
    case vqz::VideoFrame::UnionCase::kAv1s:
      return 2;
    case vqz::VideoFrame::UnionCase::kH264s:
      return 3;
    case vqz::VideoFrame::UnionCase::kH265s:
      return 4;
    default:
      return 5;
  }
}

bool video_frame_has_key(const vqz::VideoFrame& frame) {
  const auto* frames = encoded_frames(frame);
  if (!frames) return false;
  for (const auto& f : frames->frames)
    if (f.key) return true;
  return false;
}

VideoHandlerEntry* video_handler_find(SessionLoop& loop, std::uint64_t display) {
  auto it = loop.video_handlers.find(display);
  return it == loop.video_handlers.end() ? nullptr : &it->second;
}

void video_handlers_mark_all(SessionLoop& loop) {
  for (auto& [display, entry] : loop.video_handlers) entry.state->mark_refresh();
}

void update_record_status(SessionLoop& loop) {
  auto& lc = *loop.session.lc;
  bool state = lc.write([](SessionLoginConfig& c) {
    if (!c.record_permission) c.record_wish = false;
    return c.record_wish && c.record_permission;
  });
  if (state == loop.last_record_state) return;
  loop.last_record_state = state;
  LOG_INFO(kTarget, "Recording state: {}", state);
  for (auto& [display, entry] : loop.video_handlers) entry.sender.send(MediaRecord{state});
  loop.session.call("updateRecordStatus", nlohmann::json::array({state}));
  vqz::Message msg;
  msg.mut_misc().set_client_record_status(state);
  loop.session.send_message(std::move(msg));
}

std::size_t video_display_bound(const SessionLoop& loop) {
  return loop.session.lc->read([](const SessionLoginConfig& c) {
    if (!c.peer_info) return kVideoDisplaysUnannounced;
    return std::min(c.peer_info->displays.size(), kVideoDisplaysMax);
  });
}

void route_video_frame(SessionLoop& loop, vqz::VideoFrame frame) {
  // 1.
  loop.last_video_codec = video_codec_byte(frame);
  loop.video_state->frames_received.fetch_add(1, std::memory_order_relaxed);
  // 2. The display index is the frame's signed number taken as an unsigned 64-bit key.
  const auto display = static_cast<std::uint64_t>(static_cast<std::int64_t>(frame.display));
  VideoHandlerEntry* entry = video_handler_find(loop, display);
  if (!entry) {
    // Each handler is a thread and a decoder: only a display the host has gets one.
    if (frame.display < 0 || display >= video_display_bound(loop)) {
      LOG_DEBUG(kTarget, "Frame for display {} dropped: the peer has no such display",
                frame.display);
      return;
    }
    auto channel = make_media_channel();
    VideoHandlerEntry fresh{channel->sender, std::make_shared<VideoFrameQueue>(),
                            std::make_shared<VideoHandlerState>()};
    channel->sender.reset();
    try {
      loop.start_handler(static_cast<std::size_t>(display),
                         std::shared_ptr<MediaReceiver>(channel, &channel->receiver), fresh.queue,
                         fresh.state);
    } catch (const std::system_error& e) {
      LOG_WARN(kTarget, "Display {}: no video handler: {}", frame.display, e.what());
      return;
    }
    entry = &(loop.video_handlers[display] = std::move(fresh));
    if (loop.video_handlers.size() == 1) {
      bool wish = loop.get_option("allow-auto-record-outgoing") == "Y";
      loop.session.lc->write([&](SessionLoginConfig& c) { c.record_wish = wish; });
      update_record_status(loop);
      entry = video_handler_find(loop, display);
    }
  }
  // 3. A key frame goes straight to the handler unless the handler has fallen behind: the
  // channel is unbounded, so a host sending key frames faster than they decode would otherwise
  // fill memory. Then it waits in the drop-oldest queue like any other frame.
  if (video_frame_has_key(frame) && entry->sender.size() < kVideoHandlerBacklog) {
    entry->sender.send(std::move(frame));
    return;
  }
  if (auto dropped = entry->queue->force_push(std::move(frame))) {
    loop.video_state->frames_dropped.fetch_add(1, std::memory_order_relaxed);
    vqz::Message msg;
    msg.mut_misc().set_refresh_video(true);
    loop.session.send_message(std::move(msg));
    return;
  }
  // One notice until the handler looks: it empties the whole queue then.
  if (!entry->state->queue_noticed.exchange(true)) entry->sender.send(MediaVideoQueue{});
}

namespace {

struct HandlerDecoding {
  std::optional<pixora::common::Decoder> decoder;
  std::unique_ptr<pixora::common::Recorder> recorder;
  pixora::common::ImageRgb rgb;
  std::uint64_t second_start_ms = 0;
  std::uint32_t second_count = 0;
};

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void decode_one(HandlerDecoding& d, const vqz::VideoFrame& frame, VideoHandlerState& state,
                const VideoHandlerContext& ctx) {
  auto format = pixora::common::codec_format_of_frame(frame);
  if (format == pixora::common::CodecFormat::kUnknown) return;
  if (!d.decoder || d.decoder->format() != format) d.decoder = pixora::common::decoder_new(format);
  vqz::Chroma chroma{};
  auto decoded = d.decoder->handle_video_frame(frame, d.rgb, chroma);
  if (!decoded) {
    state.decode_errors.fetch_add(1, std::memory_order_relaxed);
    LOG_DEBUG(kTarget, "Display {}: frame not decoded: {}", ctx.display, decoded.error().message());
    return;
  }
  if (!*decoded) return;
  state.decoded.fetch_add(1, std::memory_order_relaxed);
  auto now = now_ms();
  if (now - d.second_start_ms >= 1000) {
    state.fps.store(d.second_count, std::memory_order_relaxed);
    d.second_start_ms = now;
    d.second_count = 0;
  }
  ++d.second_count;
  if (d.recorder) {
    if (auto r = d.recorder->write_frame(frame, d.rgb.w, d.rgb.h); !r)
      LOG_DEBUG(kTarget, "Display {}: recording: {}", ctx.display, r.error().message());
  }
  if (ctx.on_decoded) ctx.on_decoded(ctx.display, frame, d.rgb);
  if (ctx.on_image) ctx.on_image(ctx.display, d.rgb);
  // The peer sends the next frame once this one is seen.
  vqz::Message ack;
  ack.mut_misc().set_video_received(true);
  ctx.session.send_message(std::move(ack));
}

}  // namespace

void video_handler_loop(std::shared_ptr<MediaReceiver> receiver,
                        std::shared_ptr<VideoFrameQueue> queue,
                        std::shared_ptr<VideoHandlerState> state, VideoHandlerContext ctx) {
  HandlerDecoding d;
  while (auto item = receiver->receive_blocking()) {
    if (state->take_refresh()) {
      // The picture is to be rebuilt from the peer's next key frame; until then nothing half
      // decoded is shown.
      d.decoder.reset();
    }
    if (std::holds_alternative<MediaVideoQueue>(*item)) {
      // Cleared before the queue is emptied: a frame queued after the last pop brings a notice.
      state->queue_noticed.store(false);
      while (auto frame = queue->pop()) decode_one(d, *frame, *state, ctx);
    } else if (auto* frame = std::get_if<vqz::VideoFrame>(&*item)) {
      decode_one(d, *frame, *state, ctx);
    } else if (std::holds_alternative<MediaReset>(*item)) {
      queue->clear();
      d.decoder.reset();
    } else if (auto* record = std::get_if<MediaRecord>(&*item)) {
      if (!record->on) {
        d.recorder.reset();
      } else if (!d.recorder && !ctx.record_dir.empty()) {
        pixora::common::RecorderContext rc;
        rc.id = ctx.session.peer_id();
        rc.dir = ctx.record_dir.string();
        rc.display = ctx.display;
        rc.camera = ctx.camera;
        rc.tx = ctx.record_state;
        d.recorder = std::make_unique<pixora::common::Recorder>(std::move(rc));
      }
    }
  }
}

}  // namespace libquorvane::client
