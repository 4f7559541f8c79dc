// unit
#include "src/client/video_routing.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <optional>
#include <system_error>
#include <thread>

#include "libs/pixora/src/common/codec_test_support.h"
#include "libs/pixora/src/common/vpxcodec.h"
#include "src/client/peer_support.h"
#include "src/client/session_test_support.h"
#include "tests/support/temp_home.h"

namespace libquorvane::client {
namespace {

namespace pc = pixora::common;

// One pusher and one popper on their own threads: the popper sees frames in push order, and
// every frame is popped, dropped as the oldest, or still waiting.
TEST(VideoFrameQueue, DropOldestUnderConcurrentUse) {
  VideoFrameQueue queue;
  constexpr int kFrames = 100000;
  std::atomic<bool> done{false};
  std::vector<int> popped;
  std::thread popper([&] {
    while (true) {
      auto f = queue.pop();
      if (f) {
        popped.push_back(f->display);
      } else if (done.load()) {
        break;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::vector<int> dropped;
  for (int i = 0; i < kFrames; ++i) {
    vqz::VideoFrame f;
    f.display = i;
    if (auto old = queue.force_push(std::move(f))) dropped.push_back(old->display);
    ASSERT_LE(queue.size(), video_frame_queue_capacity);
  }
  done = true;
  popper.join();
  EXPECT_EQ(popped.size() + dropped.size(), static_cast<std::size_t>(kFrames));
  EXPECT_TRUE(std::is_sorted(popped.begin(), popped.end()));
  EXPECT_TRUE(std::adjacent_find(popped.begin(), popped.end()) == popped.end());
  EXPECT_TRUE(std::is_sorted(dropped.begin(), dropped.end()));
}

std::vector<vqz::VideoFrame> encode_frames(int n, std::uint32_t key_every) {
  auto encoder = pc::vpx_encoder_new(
      pc::VpxEncoderConfig{160, 120, 1.0f, pc::VpxCodecId::kVP9, key_every}, false, 1);
  EXPECT_TRUE(encoder);
  std::vector<vqz::VideoFrame> frames;
  for (int i = 0; static_cast<int>(frames.size()) < n && i < n * 4; ++i) {
    auto pic = pc::codec_test::moving_scene(160, 120, i);
    auto yuv = pc::codec_test::to_layout(pic, (*encoder)->yuv_layout());
    if (auto f = (*encoder)->encode_to_video_frame(pc::EncodeInput::from_yuv(yuv), i * 33))
      frames.push_back(*f);
  }
  return frames;
}

struct HandlerRig {
  testing::TestSession t;
  vqz_common::runtime::Channel<SessionData> items =
      vqz_common::runtime::make_unbounded_channel<SessionData>(boost::asio::system_executor());
  std::shared_ptr<vqz_common::runtime::Channel<MediaItem>> channel = make_media_channel();
  MediaSender& media_sender = channel->sender;
  std::shared_ptr<VideoFrameQueue> queue = std::make_shared<VideoFrameQueue>();
  std::shared_ptr<VideoHandlerState> state = std::make_shared<VideoHandlerState>();
  std::atomic<int> images{0};
  std::mutex mutex;
  std::vector<pc::RecordState::Kind> records;
  VideoHandlerContext ctx;

  explicit HandlerRig(std::filesystem::path dir) {
    t.session.sender->replace(items.sender);
    ctx.session = t.session;
    ctx.display = 2;
    ctx.on_image = [this](std::size_t display, const pc::ImageRgb& rgb) {
      EXPECT_EQ(display, 2u);
      EXPECT_EQ(rgb.w, 160u);
      ++images;
    };
    ctx.record_dir = std::move(dir);
    ctx.record_state = [this](pc::RecordState s) {
      std::lock_guard lock(mutex);
      if (records.empty() || records.back() != s.kind) records.push_back(s.kind);
    };
  }
  // Starts the handler on what was sent so far and waits for it to end (the channel closes).
  void run() {
    media_sender.reset();
    std::thread handler(video_handler_loop,
                        std::shared_ptr<MediaReceiver>(channel, &channel->receiver), queue, state,
                        ctx);
    handler.join();
  }
  int acks() {
    int n = 0;
    while (auto item = items.receiver.try_receive()) {
      auto* m = std::get_if<SessionData::Message>(&item->item);
      n += m && m->message.misc().has_video_received();
    }
    return n;
  }
};

// The handler thread decodes direct and queued frames in order, hands each image on and
// acknowledges each decoded frame once; a recording switched on makes a file and ends it.
TEST(VideoHandlerLoop, DecodeAcknowledgeRecord) {
  test_support::TempHome home;
  auto frames = encode_frames(8, 4);  // key frames at 0 and 4
  ASSERT_EQ(frames.size(), 8u);
  ASSERT_TRUE(video_frame_has_key(frames[0]));
  ASSERT_FALSE(video_frame_has_key(frames[1]));
  HandlerRig rig(home.root() / "rec");
  rig.media_sender.send(MediaRecord{true});
  rig.media_sender.send(frames[0]);
  for (int i = 1; i < 4; ++i) {
    rig.queue->force_push(frames[i]);
    rig.media_sender.send(MediaVideoQueue{});
  }
  rig.media_sender.send(MediaRecord{false});
  rig.run();
  EXPECT_EQ(rig.images.load(), 4);
  EXPECT_EQ(rig.state->decoded.load(), 4u);
  EXPECT_EQ(rig.state->decode_errors.load(), 0u);
  EXPECT_EQ(rig.acks(), 4);
  ASSERT_GE(rig.records.size(), 2u);
  EXPECT_EQ(rig.records.front(), pc::RecordState::Kind::kNewFile);
  EXPECT_TRUE(rig.records.back() == pc::RecordState::Kind::kRemoveFile ||
              rig.records.back() == pc::RecordState::Kind::kWriteTail);
}

// A reset drops what waits in the queue; a refresh mark restarts the decoder, so frames decode
// again from the next key frame.
TEST(VideoHandlerLoop, ResetDropsTheQueue) {
  test_support::TempHome home;
  auto frames = encode_frames(8, 4);
  ASSERT_EQ(frames.size(), 8u);
  HandlerRig rig(home.root() / "rec");
  for (int i = 0; i < 3; ++i) rig.queue->force_push(frames[i]);
  rig.media_sender.send(MediaReset{});
  rig.media_sender.send(MediaVideoQueue{});
  rig.media_sender.send(frames[4]);
  rig.run();
  EXPECT_EQ(rig.queue->size(), 0u);
  EXPECT_EQ(rig.images.load(), 1);
  EXPECT_EQ(rig.acks(), 1);
}

TEST(VideoRouting, CodecBytesAndKeyFrames) {
  vqz::VideoFrame f;
  EXPECT_EQ(video_codec_byte(f), 5);
  EXPECT_FALSE(video_frame_has_key(f));
  vqz::EncodedVideoFrames e;
  e.frames.resize(3);
  f.set_h265s(e);
  EXPECT_EQ(video_codec_byte(f), 4);
  EXPECT_FALSE(video_frame_has_key(f));
  e.frames[1].key = true;
  f.set_av1s(e);
  EXPECT_EQ(video_codec_byte(f), 2);
  EXPECT_TRUE(video_frame_has_key(f));
  f.mut_yuv();
  EXPECT_EQ(video_codec_byte(f), 5);
}

// A host names any int32 as a frame's display; each new one used to start a thread and a decoder.
// Only the displays of the stored peer information (at most kVideoDisplaysMax, and a small number
// while none is stored) get handlers; frames for them are still routed, a display announced later
// gets one, and a handler that cannot be started drops the frame without ending the loop.
TEST(VideoRouting, OnlyDisplaysTheHostHasGetAHandler) {
  struct Case {
    std::optional<std::size_t> displays;  // in the stored peer information
    std::size_t handlers;
  };
  for (Case c : {Case{2, 2}, Case{std::nullopt, kVideoDisplaysUnannounced},
                 Case{10000, kVideoDisplaysMax}}) {
    SCOPED_TRACE(c.handlers);
    test_support::TempHome home;
    testing::TestSession t;
    if (c.displays) {
      t.session.lc->write(
          [&](SessionLoginConfig& lc) { lc.peer_info.emplace().displays.resize(*c.displays); });
    }
    SessionLoop loop(t.session);
    loop.local_option = [](std::string_view) { return std::string(); };
    std::vector<std::size_t> started;
    bool refuse_next = true;
    loop.start_video_handler = [&](std::size_t display, std::shared_ptr<MediaReceiver>,
                                   std::shared_ptr<VideoFrameQueue>,
                                   std::shared_ptr<VideoHandlerState>) {
      if (std::exchange(refuse_next, false))
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      started.push_back(display);
    };
    auto frame = [](std::int32_t display) {
      vqz::VideoFrame f;
      f.display = display;
      f.mut_rgb();
      return f;
    };
    route_video_frame(loop, frame(0));  // its handler cannot start
    EXPECT_TRUE(loop.video_handlers.empty());
    for (std::int32_t d :
         {std::numeric_limits<std::int32_t>::min(), -1, std::numeric_limits<std::int32_t>::max()})
      route_video_frame(loop, frame(d));
    for (std::int32_t d = -300; d < 1000; ++d) route_video_frame(loop, frame(d));
    ASSERT_EQ(loop.video_handlers.size(), c.handlers);
    std::vector<std::size_t> expected(c.handlers);
    std::iota(expected.begin(), expected.end(), std::size_t{0});
    EXPECT_EQ(started, expected);
    route_video_frame(loop, frame(0));
    route_video_frame(loop, frame(1));
    EXPECT_EQ(loop.video_handlers.at(0).queue->size(), 2u);
    EXPECT_EQ(loop.video_handlers.at(1).queue->size(), 2u);
    if (c.displays == 2u) {
      // The host adds a display: its frames are routed from then on.
      session_update_displays(t.session, std::vector<vqz::DisplayInfo>(3));
      route_video_frame(loop, frame(2));
      route_video_frame(loop, frame(3));
      EXPECT_EQ(started, (std::vector<std::size_t>{0, 1, 2}));
      EXPECT_EQ(loop.video_handlers.at(2).queue->size(), 1u);
    }
  }
}

// A handler that falls behind a host flooding frames, key frames above all, holds a bounded
// backlog: key frames go straight to it only while little waits in its channel, later ones join
// the drop-oldest queue, and one waiting-frame notice stands for all frames queued since the
// handler last looked. Every frame that was not dropped still reaches the handler, and once it
// has caught up, queued and key frames reach it as before.
TEST(VideoRouting, AHandlerThatFallsBehindHoldsABoundedBacklog) {
  testing::TestSession t;
  t.session.lc->write([](SessionLoginConfig& lc) { lc.peer_info.emplace().displays.resize(1); });
  SessionLoop loop(t.session);
  loop.local_option = [](std::string_view) { return std::string(); };
  std::shared_ptr<MediaReceiver> receiver;
  std::shared_ptr<VideoFrameQueue> queue;
  std::shared_ptr<VideoHandlerState> state;
  loop.start_video_handler = [&](std::size_t, std::shared_ptr<MediaReceiver> r,
                                 std::shared_ptr<VideoFrameQueue> q,
                                 std::shared_ptr<VideoHandlerState> s) {
    receiver = std::move(r);
    queue = std::move(q);
    state = std::move(s);
  };
  // Not a VP9 frame: each one the handler takes is one decode error.
  auto frame = [](bool key) {
    vqz::VideoFrame f;
    vqz::EncodedVideoFrames e;
    e.frames.resize(1);
    e.frames[0].key = key;
    e.frames[0].data = base::proto::Bytes(std::string(64, '\0'));
    f.set_vp9s(e);
    return f;
  };
  constexpr std::uint64_t kFrames = 5000;
  for (std::uint64_t i = 0; i < kFrames; ++i) route_video_frame(loop, frame(i % 2 == 0));
  ASSERT_TRUE(receiver);
  EXPECT_LE(loop.video_handlers.at(0).sender.size(), kVideoHandlerBacklog);
  EXPECT_EQ(queue->size(), video_frame_queue_capacity);
  const std::uint64_t dropped = loop.video_state->frames_dropped.load();
  EXPECT_GT(dropped, 0u);

  auto taken_reaches = [&](std::uint64_t n) {
    while (state->decode_errors.load() < n) std::this_thread::yield();
    EXPECT_EQ(state->decode_errors.load(), n);
  };
  VideoHandlerContext ctx;
  ctx.session = t.session;
  std::thread handler(video_handler_loop, receiver, queue, state, ctx);
  taken_reaches(kFrames - dropped);
  route_video_frame(loop, frame(false));
  taken_reaches(kFrames - dropped + 1);
  route_video_frame(loop, frame(true));
  taken_reaches(kFrames - dropped + 2);
  loop.video_handlers.clear();
  receiver.reset();
  handler.join();
}

}  // namespace
}  // namespace libquorvane::client
