// The screen of the per-user server ("--server", a real process on Xvfb) as a remote-desktop
// peer sees it: a scripted peer logs in with the codecs it can decode, receives video frames of
// display 0 in the codec it prefers, the first one a key frame, acknowledges each one and
// decodes them to what was drawn on the display; it answers the server's delay probes. The server
// runs as an account that is not root beside a stand-in connection manager of that account,
// registered with the test ID server and reached through its relay (server_e2e_fixture.h).
#include <png.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "libs/pixora/src/common/decoder.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "tests/e2e/drawn_pattern.h"
#include "tests/e2e/headless_session.h"
#include "tests/e2e/peer_exchange.h"
#include "tools/test-rendezvous/test_peer.h"

namespace {

using namespace server_e2e;
namespace pc = pixora::common;
using vqz_common::transport::FramedStream;

using headless_e2e::kPassword;

// Fills a rectangle of display `display`'s root window with a colour (0xRRGGBB).
void fill(const std::string& display, std::int16_t x, std::int16_t y, std::uint16_t w,
          std::uint16_t h, std::uint32_t rgb) {
  drawn_pattern::fill(display, {x, y, w, h, rgb});
}

// Draws one-pixel-wide vertical lines of a colour, `count` of them `step` pixels apart, in one
// request.
void lines(const std::string& display, std::int16_t x, std::int16_t y, std::uint16_t h, int count,
           int step, std::uint32_t rgb) {
  std::vector<xcb_rectangle_t> rects;
  for (int i = 0; i < count; ++i)
    rects.push_back({static_cast<std::int16_t>(x + i * step), y, 1, h});
  drawn_pattern::fill_rects(display, rgb, rects);
}

// Keeps the screen changing while a peer watches, so frames keep coming: a thread turns the
// 64x64 square in the top left corner white and black in turn every 50 ms until stopped.
class CornerPainter {
 public:
  explicit CornerPainter(std::string display)
      : display_(std::move(display)), thread_([this] {
          for (int i = 0; drawing_; ++i) {
            fill(display_, 0, 0, 64, 64, (i % 2) ? 0xffffff : 0x000000);
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  CornerPainter(const CornerPainter&) = delete;
  CornerPainter& operator=(const CornerPainter&) = delete;
  ~CornerPainter() { stop(); }

  void stop() {
    drawing_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  const std::string display_;
  std::atomic<bool> drawing_{true};
  std::thread thread_;
};

const vqz::EncodedVideoFrames* frames_of(const vqz::VideoFrame& frame) {
  if (frame.has_vp8s()) return &frame.vp8s();
  if (frame.has_vp9s()) return &frame.vp9s();
  if (frame.has_av1s()) return &frame.av1s();
  return nullptr;
}

struct Outcome {
  std::optional<vqz::LoginResponse> login;
  std::vector<vqz::VideoFrame> frames;
  std::vector<std::chrono::steady_clock::time_point> arrived;
  std::optional<vqz::ScreenshotResponse> screenshot;
};

// How many pictures the frames decode to (every frame must decode).
int decoded_pictures(const std::vector<vqz::VideoFrame>& frames, pc::CodecFormat format) {
  pc::Decoder decoder = pc::decoder_new(format, 1);
  pc::ImageRgb rgb;
  vqz::Chroma chroma{};
  int pictures = 0;
  for (const auto& frame : frames) {
    auto got = decoder.handle_video_frame(frame, rgb, chroma);
    EXPECT_TRUE(got) << got.error().message();
    if (got && *got) ++pictures;
  }
  return pictures;
}

class VideoStreamTest : public headless_e2e::PasswordServerTest {
 protected:
  void start() {
    start_password_server();
    if (HasFatalFailure()) return;
    export_display();
  }

  // The server's display in this process's environment.
  void export_display() {
    for (const auto& [name, value] : display_->env()) ::setenv(name.c_str(), value.c_str(), 1);
  }

  // The screen filled with `rgb`, then kept changing in its corner until the painter goes.
  std::unique_ptr<CornerPainter> paint(std::uint32_t rgb) {
    fill(display_->display(), 0, 0, 1280, 800, rgb);
    return std::make_unique<CornerPainter>(display_->display());
  }

  // Logs in as a remote-desktop peer that decodes `prefer` (and the rest), then takes `count`
  // video frames, acknowledging each.
  static asio::awaitable<Outcome> watch(test_rendezvous::TestPeer& peer, std::string id,
                                        vqz::SupportedDecoding::PreferCodec prefer,
                                        std::size_t count, std::uint64_t session_id = 4712,
                                        std::chrono::milliseconds start_after = 0ms,
                                        std::optional<std::string> screenshot_sid = {},
                                        std::shared_ptr<std::atomic<bool>> done = nullptr) {
    Viewer viewer;
    viewer.prefer = prefer;
    viewer.count = count;
    viewer.session_id = session_id;
    viewer.start_after = start_after;
    viewer.screenshot_sid = std::move(screenshot_sid);
    viewer.done = std::move(done);
    co_return co_await watch_as(peer, std::move(id), std::move(viewer));
  }

  // What a watching peer asks for.
  struct Viewer {
    vqz::SupportedDecoding::PreferCodec prefer = vqz::SupportedDecoding::PreferCodec::VP8;
    std::size_t count = 0;
    std::uint64_t session_id = 4712;
    std::chrono::milliseconds start_after = 0ms;
    std::optional<std::string> screenshot_sid;
    std::shared_ptr<std::atomic<bool>> done;
    // Full colour resolution wished for (VP9 and AV1 can).
    bool i444 = false;
    // Told of each frame taken (the count so far), on the peer's loop.
    std::function<void(std::size_t)> on_frame;
    // After `start_after`, the viewer also waits until this holds (looked at every 50 ms, 30 s at
    // most).
    std::function<bool()> start_when;
  };

  static asio::awaitable<Outcome> watch_as(test_rendezvous::TestPeer& peer, std::string id,
                                           Viewer viewer) {
    const auto prefer = viewer.prefer;
    const std::size_t count = viewer.count;
    const std::uint64_t session_id = viewer.session_id;
    const std::chrono::milliseconds start_after = viewer.start_after;
    const std::optional<std::string> screenshot_sid = viewer.screenshot_sid;
    const std::shared_ptr<std::atomic<bool>> done = viewer.done;
    Outcome o;
    if (start_after > 0ms) {
      asio::steady_timer timer(co_await asio::this_coro::executor, start_after);
      co_await timer.async_wait(asio::use_awaitable);
    }
    for (int i = 0; viewer.start_when && !viewer.start_when() && i < 600; ++i) {
      asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    auto connection = co_await peer.connect(id);
    if (!connection) co_return o;
    FramedStream& stream = connection->stream;
    auto hash =
        co_await peer_exchange::receive_until(stream, [](const auto& m) { return m.has_hash(); });
    if (!hash) co_return o;
    auto login = test_rendezvous::login_message({.id = id,
                                                 .my_name = "e2e viewer",
                                                 .session_id = session_id,
                                                 .password = std::string(kPassword)},
                                                hash->hash());
    vqz::SupportedDecoding decoding;
    decoding.ability_vp8 = decoding.ability_vp9 = decoding.ability_av1 = 1;
    decoding.prefer = prefer;
    if (viewer.i444) {
      vqz::CodecAbility able;
      able.vp9 = true;
      able.av1 = true;
      decoding.i444 = able;
      decoding.prefer_chroma = vqz::Chroma::I444;
    }
    vqz::OptionMessage option;
    option.supported_decoding = decoding;
    login.mut_login_request().option = option;
    if (!co_await test_rendezvous::send_message(stream, login)) co_return o;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // With `done` the peer watches until it is set, and sets it once it has `count` frames.
    auto finished = [&] {
      if (done) {
        if (count > 0 && o.frames.size() >= count) *done = true;
        return done->load();
      }
      return o.frames.size() >= count && !(screenshot_sid && !o.screenshot);
    };
    while (!finished() && std::chrono::steady_clock::now() < deadline) {
      auto m = co_await test_rendezvous::receive_message(stream, 5000);
      if (!m) break;
      if (m->has_login_response()) o.login = m->login_response();
      // Delay probes are answered as a viewer does: the quality controller keeps the frame
      // rate while they are.
      if (m->has_test_delay() && !m->test_delay().from_client) {
        if (!co_await test_rendezvous::send_message(stream, *m)) break;
        continue;
      }
      if (m->has_screenshot_response()) o.screenshot = m->screenshot_response();
      if (!m->has_video_frame()) continue;
      if (screenshot_sid && o.frames.empty()) {
        vqz::Message request;
        request.mut_screenshot_request().display = 0;
        request.mut_screenshot_request().sid = *screenshot_sid;
        if (!co_await test_rendezvous::send_message(stream, request)) break;
      }
      o.frames.push_back(m->video_frame());
      o.arrived.push_back(std::chrono::steady_clock::now());
      if (viewer.on_frame) viewer.on_frame(o.frames.size());
      vqz::Message ack;
      ack.mut_misc().set_video_received(true);
      if (!co_await test_rendezvous::send_message(stream, ack)) break;
    }
    co_return o;
  }
};

TEST_F(VideoStreamTest, ViewerGetsFramesOfWhatIsDrawnInItsCodec) {
  start();
  if (HasFatalFailure()) return;
  auto painter = paint(0xff0000);
  test_rendezvous::TestPeer peer(peer_settings());
  Outcome o = run(watch(peer, id_, vqz::SupportedDecoding::PreferCodec::VP8, 30));
  painter->stop();

  ASSERT_TRUE(o.login && o.login->has_peer_info())
      << (o.login ? o.login->error() : "<no answer>") << "\n"
      << diagnostics();
  ASSERT_GE(o.frames.size(), 30u) << diagnostics();
  const auto* first = frames_of(o.frames[0]);
  ASSERT_NE(first, nullptr);
  ASSERT_FALSE(first->frames.empty());
  EXPECT_TRUE(first->frames[0].key);
  pc::Decoder decoder = pc::decoder_new(pc::CodecFormat::kVP8, 1);
  pc::ImageRgb rgb;
  rgb.fmt = pc::ImageFormat::kRaw;
  vqz::Chroma chroma{};
  int pictures = 0;
  bool red_seen = false;
  bool white_corner_seen = false;
  for (const auto& frame : o.frames) {
    EXPECT_TRUE(frame.has_vp8s());
    EXPECT_EQ(frame.display, 0);
    auto got = decoder.handle_video_frame(frame, rgb, chroma);
    ASSERT_TRUE(got) << got.error().message();
    if (!*got) continue;
    ++pictures;
    ASSERT_EQ(rgb.w, 1280u);
    ASSERT_EQ(rgb.h, 800u);
    const std::uint8_t* center = rgb.raw.data() + 500 * rgb.stride() + 640 * 3;
    const std::uint8_t* corner = rgb.raw.data() + 20 * rgb.stride() + 20 * 3;
    red_seen |= center[0] > 200 && center[1] < 60 && center[2] < 60;
    white_corner_seen |= corner[0] > 200 && corner[1] > 200 && corner[2] > 200;
  }
  EXPECT_EQ(pictures, static_cast<int>(o.frames.size()));
  // What was drawn: the red screen and the corner square that turns white.
  EXPECT_TRUE(red_seen);
  EXPECT_TRUE(white_corner_seen);
  EXPECT_TRUE(wait_log("new video service: monitor0")) << diagnostics();
}

// A second viewer joining: the run is rebuilt for it, so its first frame is a key frame, and
// the first viewer's stream goes on and still decodes frame by frame.
TEST_F(VideoStreamTest, SecondViewerStartsWithAKeyFrame) {
  start();
  if (HasFatalFailure()) return;
  auto painter = paint(0x0000ff);
  test_rendezvous::TestPeer first_peer(peer_settings());
  test_rendezvous::TestPeer second_peer(peer_settings());
  using namespace asio::experimental::awaitable_operators;
  const auto [first,
              second] = run([](test_rendezvous::TestPeer& a, test_rendezvous::TestPeer& b,
                               std::string id) -> asio::awaitable<std::tuple<Outcome, Outcome>> {
    // Both stop together once the second viewer has its frames. The second joins once the
    // first has frames (a loaded machine may take longer than its 3 s to start the stream).
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto first_frames = std::make_shared<std::atomic<std::size_t>>(0);
    Viewer first;
    first.prefer = vqz::SupportedDecoding::PreferCodec::VP9;
    first.session_id = 4712;
    first.done = done;
    first.on_frame = [first_frames](std::size_t n) { *first_frames = n; };
    Viewer second;
    second.prefer = vqz::SupportedDecoding::PreferCodec::VP9;
    second.count = 5;
    second.session_id = 4713;
    second.start_after = 3s;
    second.done = done;
    second.start_when = [first_frames] { return *first_frames >= 3; };
    co_return co_await (watch_as(a, id, std::move(first)) && watch_as(b, id, std::move(second)));
  }(first_peer, second_peer, id_));
  painter->stop();

  ASSERT_GE(second.frames.size(), 5u) << diagnostics();
  ASSERT_GE(first.frames.size(), 10u) << diagnostics();
  const auto* joined = frames_of(second.frames[0]);
  ASSERT_TRUE(joined && !joined->frames.empty());
  EXPECT_TRUE(joined->frames[0].key);
  EXPECT_EQ(decoded_pictures(second.frames, pc::CodecFormat::kVP9),
            static_cast<int>(second.frames.size()));
  EXPECT_EQ(decoded_pictures(first.frames, pc::CodecFormat::kVP9),
            static_cast<int>(first.frames.size()));
  // The first viewer got frames after the second one joined.
  EXPECT_GT(first.arrived.back(), second.arrived.front());
  EXPECT_TRUE(wait_log("switch due to new subscriber")) << diagnostics();
}

// A viewer leaving while another watches: the one that stays keeps getting frames that decode,
// on its own relayed stream, after the other's connection closed.
TEST_F(VideoStreamTest, ViewerLeavingLeavesTheOtherWatching) {
  start();
  if (HasFatalFailure()) return;
  auto painter = paint(0x30a030);
  test_rendezvous::TestPeer staying_peer(peer_settings());
  test_rendezvous::TestPeer leaving_peer(peer_settings());
  struct Shared {
    std::atomic<bool> left{false};
    std::atomic<std::size_t> at_leave{0};
    std::atomic<std::size_t> seen{0};
  };
  auto shared = std::make_shared<Shared>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  Viewer staying;
  staying.prefer = vqz::SupportedDecoding::PreferCodec::VP9;
  staying.done = done;
  staying.on_frame = [shared, done](std::size_t n) {
    shared->seen = n;
    // Twenty frames after the other viewer's connection closed are enough.
    if (shared->left && n >= shared->at_leave + 20) *done = true;
  };
  Viewer leaving;
  leaving.prefer = vqz::SupportedDecoding::PreferCodec::VP9;
  leaving.count = 5;
  leaving.session_id = 4713;
  leaving.start_after = 3s;
  using namespace asio::experimental::awaitable_operators;
  auto [stayed, left] =
      run([](test_rendezvous::TestPeer& a, test_rendezvous::TestPeer& b, std::string id, Viewer va,
             Viewer vb,
             std::shared_ptr<Shared> shared) -> asio::awaitable<std::tuple<Outcome, Outcome>> {
        auto leave = [](test_rendezvous::TestPeer& peer, std::string id, Viewer viewer,
                        std::shared_ptr<Shared> shared) -> asio::awaitable<Outcome> {
          Outcome o = co_await watch_as(peer, std::move(id), std::move(viewer));
          // The connection closed as the watch returned.
          shared->at_leave = shared->seen.load();
          shared->left = true;
          co_return o;
        };
        co_return co_await (watch_as(a, id, std::move(va)) && leave(b, id, std::move(vb), shared));
      }(staying_peer, leaving_peer, id_, staying, leaving, shared));
  painter->stop();

  ASSERT_GE(left.frames.size(), 5u) << diagnostics();
  ASSERT_TRUE(shared->left);
  ASSERT_GE(stayed.frames.size(), shared->at_leave + 20) << diagnostics();
  EXPECT_EQ(decoded_pictures(stayed.frames, pc::CodecFormat::kVP9),
            static_cast<int>(stayed.frames.size()));
}

// A screenshot asked for while watching: the answer carries the session id and a PNG of the
// whole display, which decodes to what was drawn.
TEST_F(VideoStreamTest, ScreenshotIsAPngOfTheDisplay) {
  start();
  if (HasFatalFailure()) return;
  auto painter = paint(0x00ff00);
  fill(display_->display(), 0, 400, 1280, 400, 0x0000ff);
  test_rendezvous::TestPeer peer(peer_settings());
  Outcome o = run(watch(peer, id_, vqz::SupportedDecoding::PreferCodec::VP9, 3, 4714, 0ms,
                        std::string("shot-1")));
  painter->stop();

  ASSERT_TRUE(o.screenshot) << diagnostics();
  EXPECT_EQ(o.screenshot->sid, "shot-1");
  EXPECT_EQ(o.screenshot->msg, "");
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, o.screenshot->data.data(),
                                               o.screenshot->data.size()))
      << image.message;
  image.format = PNG_FORMAT_RGBA;
  ASSERT_EQ(image.width, 1280u);
  ASSERT_EQ(image.height, 800u);
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) << image.message;
  auto at = [&](std::size_t x, std::size_t y) {
    const std::uint8_t* p = rgba.data() + (y * 1280 + x) * 4;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(at(640, 200), (std::array<int, 3>{0, 255, 0}));
  EXPECT_EQ(at(640, 600), (std::array<int, 3>{0, 0, 255}));
}

// A display change made with xrandr while a viewer watches: a monitor set on the left half of
// the screen becomes display 0, the run is rebuilt for it and the frames that follow decode at
// its size.
TEST_F(VideoStreamTest, XrandrMonitorChangeSwitchesToTheNewSize) {
  start();
  if (HasFatalFailure()) return;
  auto painter = paint(0xd03030);
  std::optional<base::Result<base::ProcessOutput>> xrandr;
  test_rendezvous::TestPeer peer(peer_settings());
  Viewer viewer;
  viewer.prefer = vqz::SupportedDecoding::PreferCodec::VP9;
  viewer.count = 60;
  viewer.on_frame = [&](std::size_t n) {
    if (n != 10) return;
    base::ProcessOptions po;
    po.env = display_->env();
    po.timeout = 20s;
    xrandr = base::run_process(
        {"xrandr", "--screen", "0", "--setmonitor", "LEFT", "640/169x800/211+0+0", "none"}, po);
  };
  Outcome o = run(watch_as(peer, id_, viewer));
  painter->stop();
  ASSERT_TRUE(xrandr && *xrandr && (*xrandr)->success())
      << (xrandr && *xrandr ? (*xrandr)->err : "xrandr did not run");
  ASSERT_GE(o.frames.size(), 60u) << diagnostics();
  pc::Decoder decoder = pc::decoder_new(pc::CodecFormat::kVP9, 1);
  pc::ImageRgb rgb;
  rgb.fmt = pc::ImageFormat::kRaw;
  vqz::Chroma chroma{};
  std::vector<std::pair<std::size_t, std::size_t>> sizes;
  for (const auto& frame : o.frames) {
    auto got = decoder.handle_video_frame(frame, rgb, chroma);
    ASSERT_TRUE(got) << got.error().message();
    if (!*got) continue;
    if (sizes.empty() || sizes.back() != std::pair{rgb.w, rgb.h}) sizes.emplace_back(rgb.w, rgb.h);
  }
  // First the whole screen, then the new monitor, and no way back.
  ASSERT_EQ(sizes.size(), 2u) << ::testing::PrintToString(sizes) << diagnostics();
  EXPECT_EQ(sizes[0], (std::pair<std::size_t, std::size_t>{1280, 800}));
  EXPECT_EQ(sizes[1], (std::pair<std::size_t, std::size_t>{640, 800}));
  EXPECT_TRUE(wait_log("Display { name: \"LEFT\", x: 0, y: 0, width: 640, height: 800 } changed"))
      << diagnostics();
}

// Red one-pixel lines on green: full colour resolution keeps each line red beside a green
// neighbour; with chroma halved a line and the neighbour that shares its colour samples look
// alike. The picture must also decode to the green screen and the painted corner.
struct ChromaCase {
  const char* name;
  vqz::SupportedDecoding::PreferCodec prefer;
  bool i444;
  pc::CodecFormat format;
};

class VideoCodecStreamTest : public VideoStreamTest,
                             public ::testing::WithParamInterface<ChromaCase> {};

TEST_P(VideoCodecStreamTest, DecodesToWhatWasDrawn) {
  const ChromaCase& c = GetParam();
  start();
  if (HasFatalFailure()) return;
  auto painter = paint(0x00ff00);
  constexpr int kLines = 100, kFirstLine = 400;
  lines(display_->display(), kFirstLine, 200, 400, kLines, 4, 0xff0000);
  test_rendezvous::TestPeer peer(peer_settings());
  Viewer viewer;
  viewer.prefer = c.prefer;
  viewer.count = 20;
  viewer.i444 = c.i444;
  Outcome o = run(watch_as(peer, id_, viewer));
  painter->stop();

  ASSERT_GE(o.frames.size(), 20u) << diagnostics();
  const auto* first = frames_of(o.frames[0]);
  ASSERT_TRUE(first && !first->frames.empty());
  EXPECT_TRUE(first->frames[0].key);
  pc::Decoder decoder = pc::decoder_new(c.format, 1);
  pc::ImageRgb rgb;
  rgb.fmt = pc::ImageFormat::kRaw;
  vqz::Chroma chroma{};
  int pictures = 0;
  bool white_corner_seen = false;
  for (const auto& frame : o.frames) {
    EXPECT_EQ(pc::codec_format_of_frame(frame), c.format);
    auto got = decoder.handle_video_frame(frame, rgb, chroma);
    ASSERT_TRUE(got) << got.error().message();
    if (!*got) continue;
    ++pictures;
    ASSERT_EQ(rgb.w, 1280u);
    ASSERT_EQ(rgb.h, 800u);
    EXPECT_EQ(chroma, c.i444 ? vqz::Chroma::I444 : vqz::Chroma::I420);
    const std::uint8_t* corner = rgb.raw.data() + 20 * rgb.stride() + 20 * 3;
    white_corner_seen |= corner[0] > 200 && corner[1] > 200 && corner[2] > 200;
  }
  EXPECT_EQ(pictures, static_cast<int>(o.frames.size()));
  EXPECT_TRUE(white_corner_seen);
  auto at = [&](std::size_t x, std::size_t y) { return rgb.raw.data() + y * rgb.stride() + x * 3; };
  const std::uint8_t* green = at(200, 500);
  EXPECT_TRUE(green[0] < 60 && green[1] > 200 && green[2] < 60)
      << int(green[0]) << "," << int(green[1]) << "," << int(green[2]);
  // Red minus green on each line, less the same on its right neighbour (which shares the line's
  // colour samples when they are halved): about 510 at full resolution, about 0 halved.
  double contrast = 0;
  for (int i = 0; i < kLines; ++i) {
    const std::uint8_t* line = at(kFirstLine + 4 * i, 400);
    const std::uint8_t* next = at(kFirstLine + 4 * i + 1, 400);
    contrast += (int(line[0]) - int(line[1])) - (int(next[0]) - int(next[1]));
  }
  contrast /= kLines;
  if (c.i444)
    EXPECT_GT(contrast, 300) << "the lines lost their colour";
  else
    EXPECT_LT(contrast, 200) << "halved colour resolution kept the lines";
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, VideoCodecStreamTest,
    ::testing::Values(ChromaCase{"Av1I420", vqz::SupportedDecoding::PreferCodec::AV1, false,
                                 pc::CodecFormat::kAV1},
                      ChromaCase{"Vp9I444", vqz::SupportedDecoding::PreferCodec::VP9, true,
                                 pc::CodecFormat::kVP9},
                      ChromaCase{"Av1I444", vqz::SupportedDecoding::PreferCodec::AV1, true,
                                 pc::CodecFormat::kAV1}),
    [](const ::testing::TestParamInfo<ChromaCase>& info) { return std::string(info.param.name); });

// The server records what it sends when "allow-auto-record-incoming" is "Y": a WebM file in the
// user's video folder that ffprobe reads as VP9 at the display's size, with at least the frames
// the viewer got.
class VideoRecordingTest : public VideoStreamTest {};

TEST_F(VideoRecordingTest, IncomingSessionIsRecordedAsWebm) {
  const fs::path ffprobe = "/usr/bin/ffprobe";
  if (!fs::exists(ffprobe)) GTEST_SKIP() << "no ffprobe";
  std::map<std::string, std::string> options;
  options["allow-auto-record-incoming"] = "Y";
  start_password_server({}, std::move(options), [this] {
    EXPECT_TRUE(base::write_file_atomic(home_->config_dir() / "user-dirs.dirs",
                                        "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n"));
  });
  if (HasFatalFailure()) return;
  export_display();
  auto painter = paint(0x3040d0);
  test_rendezvous::TestPeer peer(peer_settings());
  Outcome o = run(watch(peer, id_, vqz::SupportedDecoding::PreferCodec::VP9, 40));
  painter->stop();
  ASSERT_GE(o.frames.size(), 40u) << diagnostics();

  // The file is complete once the run ends with the viewer gone; until then it grows.
  struct Probe {
    std::string codec;
    int width = 0, height = 0;
    long frames = 0;
  };
  auto probe = [&](const fs::path& file) {
    Probe p;
    base::ProcessOptions po;
    po.timeout = 20s;
    auto done =
        base::run_process({ffprobe.string(), "-v", "error", "-count_frames", "-select_streams",
                           "v:0", "-show_entries", "stream=codec_name,width,height,nb_read_frames",
                           "-of", "default=noprint_wrappers=1", file.string()},
                          po);
    if (!done || !done->success()) return p;
    std::istringstream lines_of(done->out);
    for (std::string line; std::getline(lines_of, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "codec_name") p.codec = value;
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) continue;
      if (key == "width") p.width = std::stoi(value);
      if (key == "height") p.height = std::stoi(value);
      if (key == "nb_read_frames") p.frames = std::stol(value);
    }
    return p;
  };
  std::vector<fs::path> files;
  Probe total;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    files.clear();
    total = {};
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(home_->home(), ec)) {
      if (e.is_regular_file() && e.path().extension() == ".webm") files.push_back(e.path());
    }
    bool all_read = !files.empty();
    for (const auto& file : files) {
      Probe p = probe(file);
      all_read &= p.codec == "vp9" && p.width == 1280 && p.height == 800;
      total.frames += p.frames;
    }
    if (all_read && total.frames >= static_cast<long>(o.frames.size())) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(files.empty()) << diagnostics();
  for (const auto& file : files) {
    EXPECT_TRUE(file.filename().string().starts_with("incoming_")) << file;
    Probe p = probe(file);
    EXPECT_EQ(p.codec, "vp9") << file;
    EXPECT_EQ(p.width, 1280) << file;
    EXPECT_EQ(p.height, 800) << file;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  EXPECT_GE(total.frames, static_cast<long>(o.frames.size())) << diagnostics();
}

}  // namespace
