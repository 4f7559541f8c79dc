// ctest-label: integration
// The video service's run on a real X server (Xvfb) with the real X11 capturer and encoders:
// viewers that decode what they get (and acknowledge it, or stay silent), the reasons a run is
// rebuilt, the wait for silent viewers on an injected clock, and a viewer joining others.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "libs/base/image/png.h"
#include "libs/pixora/src/common/codec_test_support.h"
#include "libs/pixora/src/common/decoder.h"
#include "libs/pixora/src/common/display_list.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/server/service/fake_sleeper.h"
#include "src/server/video_service/video_port.h"
#include "src/server/video_service/video_screenshot.h"
#include "src/server/video_service/video_service.h"
#include "tests/support/xvfb.h"

namespace libquorvane::server::video_service {
namespace {

namespace pc = pixora::common;
using namespace std::chrono_literals;
using vqz_common::log::LogCapture;

// Above 230,400 pixels, where the AV1 encoder's fastest settings would apply.
constexpr int kWidth = 640;
constexpr int kHeight = 480;

class MemoryOptions final : public pc::CodecOptions {
 public:
  std::string get_option(const std::string& key) override {
    std::lock_guard lock(mutex_);
    return values_[key];
  }
  void set_option(const std::string& key, const std::string& value) override {
    std::lock_guard lock(mutex_);
    values_[key] = value;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

// Fills a rectangle of the root window with a 24-bit colour (0xRRGGBB).
void fill(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t rgb) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_gcontext_t gc = xcb_generate_id(c);
  const std::uint32_t values[] = {rgb};
  xcb_create_gc(c, gc, screen->root, XCB_GC_FOREGROUND, values);
  const xcb_rectangle_t rect{x, y, w, h};
  xcb_generic_error_t* error =
      xcb_request_check(c, xcb_poly_fill_rectangle_checked(c, screen->root, gc, 1, &rect));
  EXPECT_EQ(error, nullptr);
  std::free(error);
  xcb_disconnect(c);
}

// Draws the frame counter of the codec tests at the top left in one request, so that a capture
// sees all of its cells from one value.
void put_counter(std::uint32_t value) {
  namespace ct = pixora::common::codec_test;
  constexpr std::size_t kW = ct::kCounterCell * ct::kCounterBits, kH = 2 * ct::kCounterCell;
  std::vector<std::uint32_t> pixels(kW * kH);
  for (std::size_t y = 0; y < kH; ++y)
    for (std::size_t x = 0; x < kW; ++x)
      pixels[y * kW + x] = ct::counter_cell_white(value, static_cast<int>(y / ct::kCounterCell),
                                                  static_cast<int>(x / ct::kCounterCell))
                               ? 0xffffff
                               : 0x000000;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, screen->root, 0, nullptr);
  xcb_generic_error_t* error = xcb_request_check(
      c, xcb_put_image_checked(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, kW, kH, 0, 0, 0,
                               screen->root_depth, static_cast<std::uint32_t>(pixels.size() * 4),
                               reinterpret_cast<const std::uint8_t*>(pixels.data())));
  EXPECT_EQ(error, nullptr);
  std::free(error);
  xcb_disconnect(c);
}

const vqz::EncodedVideoFrames* frames_of(const vqz::VideoFrame& frame) {
  if (frame.has_vp8s()) return &frame.vp8s();
  if (frame.has_vp9s()) return &frame.vp9s();
  if (frame.has_av1s()) return &frame.av1s();
  return nullptr;
}

// A viewer's video queue: keeps every frame, and acknowledges each one like a connection that
// took it off its queue (unless silent).
class Viewer final : public service::MessageSender {
 public:
  Viewer(VideoRegistry& registry, service::ConnectionId id, bool acknowledges)
      : registry_(registry), id_(id), acknowledges_(acknowledges) {}

  bool try_send(service::QueuedMessage item) override {
    if (!item.message->has_video_frame()) return true;
    {
      std::lock_guard lock(mutex_);
      frames_.push_back(item.message);
    }
    changed_.notify_all();
    if (acknowledges_) {
      registry_.report_frame_fetched(static_cast<std::size_t>(item.message->video_frame().display),
                                     id_, item.queued_at);
    }
    return true;
  }
  bool wait_frames(std::size_t n, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
  }
  std::vector<service::MessagePtr> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  service::ServiceSubscriber subscriber(const std::shared_ptr<Viewer>& self) const {
    return {id_, self, self};
  }

 private:
  VideoRegistry& registry_;
  const service::ConnectionId id_;
  const bool acknowledges_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<service::MessagePtr> frames_;
};

// Decodes a viewer's frames in order; the last picture as RGB bytes.
struct Decoded {
  pc::ImageRgb rgb;
  int pictures = 0;
  // The counter each picture shows, in order (none where its cells disagree).
  std::vector<std::optional<std::uint32_t>> counters;
  pc::CodecFormat format = pc::CodecFormat::kUnknown;
  bool first_key = false;
  std::array<std::uint8_t, 3> at(std::size_t x, std::size_t y) const {
    const std::uint8_t* p = rgb.raw.data() + y * rgb.stride() + x * 3;
    return {p[0], p[1], p[2]};
  }
};
Decoded decode_all(const std::vector<service::MessagePtr>& frames) {
  Decoded out;
  out.rgb.fmt = pc::ImageFormat::kRaw;
  if (frames.empty()) return out;
  out.format = pc::codec_format_of_frame(frames[0]->video_frame());
  const auto* first = frames_of(frames[0]->video_frame());
  out.first_key = first && !first->frames.empty() && first->frames[0].key;
  pc::Decoder decoder = pc::decoder_new(out.format, 1);
  vqz::Chroma chroma{};
  for (const auto& message : frames) {
    auto got = decoder.handle_video_frame(message->video_frame(), out.rgb, chroma);
    EXPECT_TRUE(got) << got.error().message();
    if (got && *got) {
      ++out.pictures;
      out.counters.push_back(pc::codec_test::read_counter([&](std::size_t x, std::size_t y) {
        const auto rgb = out.at(x, y);
        return rgb[0] + rgb[1] + rgb[2] > 384;
      }));
    }
  }
  return out;
}

bool near(std::array<std::uint8_t, 3> got, std::uint32_t rgb) {
  const int want[] = {int(rgb >> 16 & 0xff), int(rgb >> 8 & 0xff), int(rgb & 0xff)};
  for (int i = 0; i < 3; ++i) {
    if (std::abs(int(got[i]) - want[i]) > 40) return false;
  }
  return true;
}

class VideoServiceXvfbTest : public ::testing::Test {
 public:
  // The encoder over the test's ports, no options set, privacy mode held by `privacy_owner_`.
  class Host final : public VideoRunHost {
   public:
    explicit Host(VideoServiceXvfbTest& test) : test_(test) {}
    base::Result<EncoderSetup> setup_encoder(std::uint32_t w, std::uint32_t h, float ratio,
                                             bool client_record, bool record_incoming, bool camera,
                                             std::size_t index) override {
      return video_service::setup_encoder(*test_.ports_, w, h, ratio, client_record,
                                          record_incoming, camera, index);
    }
    std::string get_option(std::string_view) override { return std::string(); }
    std::int32_t privacy_owner() override { return test_.privacy_owner_.load(); }
    void screenshot_offer(VideoSource source, std::size_t index, const pc::Frame& frame) override {
      video_service::screenshot_offer(test_.registry_, source, index, frame);
    }

   private:
    VideoServiceXvfbTest& test_;
  };
  // The Xvfb screen through the capture library; the display service's list is `displays_`.
  class Displays final : public VideoDisplays {
   public:
    explicit Displays(VideoServiceXvfbTest& test) : test_(test) {}
    bool is_x11() override { return true; }
    base::Result<std::vector<pc::Display>> display_list_all() override {
      return pc::display_list_all();
    }
    base::Result<std::unique_ptr<pc::Capturer>> capturer_new(pc::Display display) override {
      return pc::capturer_new(std::move(display));
    }
    std::vector<vqz::DisplayInfo> sync_displays_get() override {
      std::lock_guard lock(test_.displays_mutex_);
      return test_.displays_;
    }

   private:
    VideoServiceXvfbTest& test_;
  };

  static void SetUpTestSuite() {
    test_support::XvfbOptions options;
    options.width = kWidth;
    options.height = kHeight;
    auto started = test_support::Xvfb::start(options);
    ASSERT_TRUE(started) << started.error().message();
    xvfb_ = std::move(*started).release();
    for (const auto& [name, value] : xvfb_->env()) ::setenv(name.c_str(), value.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(xvfb_, nullptr);
    save_dir_ = std::filesystem::path(::testing::TempDir()) / "video_service_rec";
    ports_ = std::make_shared<EncoderSetupPorts>(
        EncoderSetupPorts{negotiation_, [] { return std::string("123456789"); },
                          [this] { return save_dir_.string(); }, [] { return false; },
                          []() -> std::optional<pc::RecordStateSender> { return std::nullopt; }});
    deps_.registry = &registry_;
    deps_.qos = &qos_;
    deps_.negotiation = &negotiation_;
    deps_.host = std::make_shared<Host>(*this);
    deps_.displays = std::make_shared<Displays>(*this);
    deps_.refresh_gates = &gates_;
    vqz::DisplayInfo display;
    display.width = kWidth;
    display.height = kHeight;
    displays_ = {display};
    video_.service = service::PlainServiceHandle::create("monitor0", true);
    registry_.ensure_channel(0);
    fill(0, 0, kWidth, kHeight, 0x000000);
  }

  std::shared_ptr<Viewer> viewer(service::ConnectionId id, bool acknowledges = true) {
    auto v = std::make_shared<Viewer>(registry_, id, acknowledges);
    video_.service.record().subscribe(v->subscriber(v));
    return v;
  }
  std::future<base::Result<void>> start_run() {
    return std::async(std::launch::async, [this] {
      VideoServiceState state;
      return video_service_run(video_, deps_, state);
    });
  }
  static base::Result<void> finish(std::future<base::Result<void>>& run) {
    if (run.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end";
      return base::make_error("the run did not end");
    }
    return run.get();
  }
  void decode_as(pc::CodecFormat format, bool i444 = false) {
    vqz::SupportedDecoding decoding;
    decoding.ability_vp8 = decoding.ability_vp9 = decoding.ability_av1 = 1;
    using Prefer = vqz::SupportedDecoding::PreferCodec;
    decoding.prefer = format == pc::CodecFormat::kVP8   ? Prefer::VP8
                      : format == pc::CodecFormat::kAV1 ? Prefer::AV1
                                                        : Prefer::VP9;
    if (i444) {
      vqz::CodecAbility able;
      able.vp9 = able.av1 = true;
      decoding.i444 = able;
      decoding.prefer_chroma = vqz::Chroma::I444;
    }
    negotiation_.encoder_update_format(pc::PeerDecodingUpdate::update(1, decoding));
  }

  static test_support::Xvfb* xvfb_;
  std::filesystem::path save_dir_;
  VideoRegistry registry_;
  video_qos::QosController qos_{base::system_clock(),
                                [](std::string_view) { return std::string(); }};
  MemoryOptions options_;
  pc::CodecNegotiation negotiation_{options_};
  std::shared_ptr<EncoderSetupPorts> ports_;
  RefreshLogGates gates_;
  std::mutex displays_mutex_;
  std::vector<vqz::DisplayInfo> displays_;
  std::atomic<std::int32_t> privacy_owner_{0};
  VideoServiceDeps deps_;
  VideoService video_;
};

test_support::Xvfb* VideoServiceXvfbTest::xvfb_ = nullptr;

// What the screen shows reaches the viewer: each codec's frames decode to the drawn colours and
// every picture to a counter that was drawn (a frame counter in 16x16 cells that changes while
// the run goes on: an encoder that keeps blocks of an earlier picture shows values out of order,
// or none), the first frame is a key frame, and the run ends without error once the viewer
// leaves.
TEST_F(VideoServiceXvfbTest, FramesDecodeToWhatWasDrawn) {
  struct Case {
    pc::CodecFormat format;
    bool i444;
  };
  for (const Case& c : {Case{pc::CodecFormat::kVP9, false}, Case{pc::CodecFormat::kVP8, false},
                        Case{pc::CodecFormat::kAV1, false}, Case{pc::CodecFormat::kVP9, true}}) {
    SCOPED_TRACE(pc::codec_format_name(c.format) + (c.i444 ? " I444" : ""));
    decode_as(c.format, c.i444);
    fill(0, 0, kWidth, kHeight, 0x000000);
    fill(0, 0, kWidth / 2, kHeight, 0xff0000);
    fill(kWidth / 2, 0, kWidth / 2, kHeight, 0x0000ff);
    put_counter(0);
    auto v = viewer(1);
    LogCapture::get().clear();
    auto run = start_run();
    ASSERT_TRUE(v->wait_frames(1));
    // The picture changes while the run goes on, beside the counter and then in it, one value
    // after each frame.
    fill(0, 2 * pc::codec_test::kCounterCell, kWidth,
         kHeight / 2 - 2 * pc::codec_test::kCounterCell, 0x00ff00);
    constexpr std::uint32_t kLast = 40;
    for (std::uint32_t value = 1; value <= kLast; ++value) {
      const std::size_t seen = v->frames().size();
      put_counter(value);
      ASSERT_TRUE(v->wait_frames(seen + 1));
    }
    std::this_thread::sleep_for(200ms);
    video_.service.record().unsubscribe(1);
    auto ended = finish(run);
    EXPECT_TRUE(ended) << ended.error().message();

    Decoded decoded = decode_all(v->frames());
    EXPECT_EQ(decoded.format, c.format);
    EXPECT_TRUE(decoded.first_key);
    ASSERT_GE(decoded.pictures, 2);
    ASSERT_EQ(decoded.rgb.w, std::size_t{kWidth});
    ASSERT_EQ(decoded.rgb.h, std::size_t{kHeight});
    EXPECT_TRUE(near(decoded.at(kWidth / 4, kHeight / 4), 0x00ff00));
    EXPECT_TRUE(near(decoded.at(kWidth / 4, 3 * kHeight / 4), 0xff0000));
    EXPECT_TRUE(near(decoded.at(3 * kWidth / 4, 3 * kHeight / 4), 0x0000ff));
    std::string counters;
    bool in_order = true;
    std::optional<std::uint32_t> before = 0;
    for (const auto& counter : decoded.counters) {
      counters += counter ? " " + std::to_string(*counter) : " unreadable";
      in_order = in_order && counter && before && *counter >= *before && *counter <= kLast;
      before = counter;
    }
    EXPECT_TRUE(in_order) << "counters of the pictures in order:" << counters;
    EXPECT_EQ(decoded.counters.back(), kLast) << counters;
    for (const auto& message : v->frames()) EXPECT_EQ(message->video_frame().display, 0);
    const std::string log = LogCapture::get().text();
    EXPECT_EQ(LogCapture::count(log, "new video service: monitor0"), 1u);
    EXPECT_EQ(LogCapture::count(log, "stop video service: monitor0"), 1u);
    // The record of the last receivers goes with the run.
    EXPECT_FALSE(registry_.display_connections(0));
  }
}

// Each change that the encoder or capturer cannot follow ends the run with "SWITCH" after its
// log line.
TEST_F(VideoServiceXvfbTest, SwitchReasons) {
  struct Case {
    const char* line;
    std::function<void(VideoServiceXvfbTest&)> change;
  };
  const std::vector<Case> cases = {
      {"switch to refresh", [](auto& t) { t.video_.service.record().set_option("refresh", "1"); }},
      {"switch due to codec changed, VP9 -> VP8",
       [](auto& t) { t.decode_as(pc::CodecFormat::kVP8); }},
      {"switch due to i444 changed", [](auto& t) { t.decode_as(pc::CodecFormat::kVP9, true); }},
      {"switch due to record changed",
       [](auto& t) {
         auto qos = t.qos_.lock();
         qos.qos_add_user(1);
         qos.qos_set_recording(1, true);
       }},
      {"switch due to privacy mode changed", [](auto& t) { t.privacy_owner_ = 7; }},
      {"switch due to new subscriber", [](auto& t) { t.viewer(2); }},
      {"Display { name: \"\", x: 0, y: 0, width: 800, height: 480 } changed",
       [](auto& t) {
         std::lock_guard lock(t.displays_mutex_);
         t.displays_[0].width = 800;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    decode_as(pc::CodecFormat::kVP9);
    {
      auto qos = qos_.lock();
      qos.qos_remove_user(1);
    }
    privacy_owner_ = 0;
    {
      std::lock_guard lock(displays_mutex_);
      displays_[0].width = kWidth;
    }
    video_.service = service::PlainServiceHandle::create("monitor0", true);
    auto v = viewer(1);
    LogCapture::get().clear();
    auto run = start_run();
    ASSERT_TRUE(v->wait_frames(1));
    c.change(*this);
    // A new picture, so that the check that follows a captured frame runs too.
    fill(0, 0, 8, 8, 0xffffff);
    auto ended = finish(run);
    ASSERT_FALSE(ended);
    EXPECT_TRUE(service::is_switch(ended.error())) << ended.error().message();
    EXPECT_EQ(LogCapture::count(LogCapture::get().text(), c.line), 1u) << LogCapture::get().text();
    fill(0, 0, 8, 8, 0x000000);
  }
  // The next run puts the refresh request back.
  video_.service = service::PlainServiceHandle::create("monitor0", true);
  video_.service.record().set_option("refresh", "1");
  decode_as(pc::CodecFormat::kVP9);
  auto v = viewer(1);
  auto run = start_run();
  ASSERT_TRUE(v->wait_frames(1));
  EXPECT_EQ(video_.service.record().get_option("refresh"), "0");
  video_.service.record().unsubscribe(1);
  EXPECT_TRUE(finish(run));
}

// A new quality ratio that the encoder can take in place never rebuilds the run; the encoder's
// new bit rate reaches the quality controller.
TEST_F(VideoServiceXvfbTest, QualityChangeTakenInPlace) {
  decode_as(pc::CodecFormat::kVP9);
  auto v = viewer(1);
  auto run = start_run();
  ASSERT_TRUE(v->wait_frames(1));
  const std::uint32_t before = qos_.lock().bitrate();
  qos_.lock().state().ratio = 1.5f;
  for (int i = 0; i < 200 && qos_.lock().bitrate() == before; ++i) {
    fill(0, 0, 8, 8, (i % 2) ? 0xffffff : 0x000000);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(qos_.lock().bitrate(), before);
  const std::size_t seen = v->frames().size();
  fill(0, 0, 8, 8, 0x00ff00);
  EXPECT_TRUE(v->wait_frames(seen + 1));
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout);
  video_.service.record().unsubscribe(1);
  EXPECT_TRUE(finish(run));
}

TEST_F(VideoServiceXvfbTest, DisplayIndexOutOfRange) {
  VideoService second{service::PlainServiceHandle::create("monitor1", true), 1};
  auto v = std::make_shared<Viewer>(registry_, 1, true);
  second.service.record().subscribe(v->subscriber(v));
  VideoServiceState state;
  LogCapture::get().clear();
  auto ended = video_service_run(second, deps_, state);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "Failed to get display 1, displays len: 1");
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(), "stop video service: monitor1"), 1u);
}

// A Wayland stream whose pictures are not of the size its record in the capture table states
// (the monitor's mode changed, or the size probe failed on a scaled output): the run ends with
// "SWITCH" at the first such picture, and the next run of the service, with the table still
// stating the old size, encodes the pictures at their own size, whether larger or smaller.
TEST_F(VideoServiceXvfbTest, WaylandPicturesOfAnotherSizeRebuildAtTheirSize) {
  // Pictures of the counter scene at a size of their own, each one new.
  class Stream final : public pc::Capturer {
   public:
    Stream(std::size_t w, std::size_t h) : w_(w), h_(h) {}
    base::Result<pc::Frame> frame(std::chrono::nanoseconds) override {
      picture_ = pc::codec_test::counter_scene(w_, h_, count_++);
      return picture_.frame();
    }

   private:
    std::size_t w_, h_;
    std::uint32_t count_ = 0;
    pc::codec_test::Picture picture_;
  };
  class Table final : public VideoWaylandCapture {
   public:
    explicit Table(std::shared_ptr<pc::Capturer> stream) : stream_(std::move(stream)) {}
    base::Result<void> input_setup(boost::asio::io_context&) override { return {}; }
    void add_use() override {}
    void release_use() override {}
    std::optional<wayland::CapturerDisplayInfo> record(std::size_t index) override {
      if (index != 0) return std::nullopt;
      wayland::CapturerDisplayInfo info;
      info.rects = {{0, 0, std::size_t{kWidth}, std::size_t{kHeight}}};
      info.num = 1;
      info.capturer = stream_;
      return info;
    }

   private:
    std::shared_ptr<pc::Capturer> stream_;
  };
  class NoX11 final : public VideoDisplays {
   public:
    bool is_x11() override { return false; }
    base::Result<std::vector<pc::Display>> display_list_all() override {
      return base::make_error("no X11 listing on Wayland");
    }
    base::Result<std::unique_ptr<pc::Capturer>> capturer_new(pc::Display) override {
      return base::make_error("no X11 capture on Wayland");
    }
    std::vector<vqz::DisplayInfo> sync_displays_get() override { return {}; }
  };
  struct Case {
    std::size_t w, h;
  };
  for (const Case& c : {Case{704, 512}, Case{576, 402}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    decode_as(pc::CodecFormat::kVP9);
    deps_.displays = std::make_shared<NoX11>();
    deps_.wayland = std::make_shared<Table>(std::make_shared<Stream>(c.w, c.h));
    video_.service = service::PlainServiceHandle::create("monitor0", true);
    auto v = viewer(1);
    LogCapture::get().clear();
    VideoServiceState state;
    auto run =
        std::async(std::launch::async, [&] { return video_service_run(video_, deps_, state); });
    // A run that sends the picture at the stated size would go on: the viewer leaves then.
    for (int i = 0; i < 400 && run.wait_for(50ms) != std::future_status::ready; ++i)
      if (!v->frames().empty()) break;
    if (run.wait_for(0s) != std::future_status::ready) video_.service.record().unsubscribe(1);
    auto first = finish(run);
    EXPECT_TRUE(v->frames().empty()) << "a picture went out at the stated size";
    ASSERT_FALSE(first);
    ASSERT_TRUE(service::is_switch(first.error())) << first.error().message();

    auto second =
        std::async(std::launch::async, [&] { return video_service_run(video_, deps_, state); });
    EXPECT_TRUE(v->wait_frames(3));
    video_.service.record().unsubscribe(1);
    auto ended = finish(second);
    EXPECT_TRUE(ended) << ended.error().message();
    Decoded decoded = decode_all(v->frames());
    EXPECT_TRUE(decoded.first_key);
    ASSERT_GE(decoded.pictures, 3);
    EXPECT_EQ(decoded.rgb.w, c.w);
    EXPECT_EQ(decoded.rgb.h, c.h);
    ASSERT_FALSE(decoded.counters.empty());
    EXPECT_TRUE(decoded.counters.back().has_value());
  }
  deps_.displays = std::make_shared<Displays>(*this);
  deps_.wayland = nullptr;
}

// A viewer that never takes its frame holds the next capture back 3000 ms (ten 300 ms steps of
// the injected clock), one that acknowledges only one step.
TEST_F(VideoServiceXvfbTest, SilentViewerHoldsTheFrameThreeSeconds) {
  for (bool acknowledges : {false, true}) {
    SCOPED_TRACE(acknowledges ? "acknowledging" : "silent");
    base::FakeClock clock;
    service::testing::FakeSleeper sleeper(&clock);
    sleeper.open();
    deps_.clock = &clock;
    deps_.sleeper = &sleeper;
    video_.service = service::PlainServiceHandle::create("monitor0", true);
    std::vector<std::int64_t> waits_ms;
    deps_.wait_fetched = [&](FrameFetchController& fetch, ConnectionIdSet& fetched,
                             std::uint64_t timeout_ms, boost::asio::io_context& io) {
      if (fetch.sent_to().empty()) return;
      waits_ms.push_back(clock.now().time_since_epoch() / 1ms);
      // The notes already queued are taken at once; a silent viewer's step runs out.
      fetch.wait_frame_fetched(fetched, 0, io);
      if (fetched.empty()) clock.advance(std::chrono::milliseconds(timeout_ms));
      // The viewer leaves during the first frame's wait: the run ends after it.
      video_.service.record().unsubscribe(1);
    };
    auto v = viewer(1, acknowledges);
    auto run = start_run();
    EXPECT_TRUE(finish(run));
    EXPECT_EQ(v->frames().size(), 1u);
    if (acknowledges) {
      EXPECT_EQ(waits_ms, (std::vector<std::int64_t>{waits_ms.at(0)}));
    } else {
      ASSERT_EQ(waits_ms.size(), 10u);
      for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(waits_ms[i] - waits_ms[0], 300 * static_cast<std::int64_t>(i));
      }
    }
    deps_.clock = &base::system_clock();
    deps_.sleeper = &service::system_sleeper();
    deps_.wait_fetched = nullptr;
  }
}

// A viewer joining one already watching: the run is rebuilt by the service's own thread, at once,
// and the newcomer's first frame is a key frame; the first viewer keeps getting frames.
// A window-automation capture handed to the port while a viewer watches: the run's next frame
// answers it with the whole screen as PNG, in the colours drawn, with the request's id.
TEST_F(VideoServiceXvfbTest, ACaptureRequestIsAnsweredWithTheNextFullFrame) {
  decode_as(pc::CodecFormat::kVP9);
  fill(0, 0, kWidth, kHeight, 0x000000);
  fill(0, 0, kWidth / 2, kHeight, 0xff0000);
  fill(kWidth / 2, kHeight / 2, kWidth / 2, kHeight / 2, 0x00ff00);
  // The service with its own thread, which starts a new run after the refresh's switch.
  VideoService service =
      video_service_new(std::make_shared<VideoServiceDeps>(deps_), VideoSource::kMonitor, 0);
  auto v = std::make_shared<Viewer>(registry_, 1, true);
  service.service.record().subscribe(v->subscriber(v));
  ASSERT_TRUE(v->wait_frames(1));

  VideoPortDeps port_deps;
  port_deps.registry = &registry_;
  port_deps.qos = &qos_;
  VideoPort port(std::move(port_deps));
  auto reply = vqz_common::runtime::make_unbounded_channel<interfaces::CaptureReply>(
      boost::asio::system_executor());
  port.hand_capture_request("monitor0", {"uia-7"}, std::move(reply.sender));
  service.service.record().set_option("refresh", "1");
  std::optional<interfaces::CaptureReply> answer;
  // A static screen yields frames only on a refresh or a change: keep it changing a little.
  for (int i = 0; i < 400 && !answer; ++i) {
    answer = reply.receiver.try_receive();
    if (!answer) {
      fill(0, kHeight - 4, 4, 4, (i % 2) ? 0xffffff : 0x0000ff);
      std::this_thread::sleep_for(25ms);
    }
  }
  service.service.service()->join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->id, "uia-7");
  EXPECT_EQ(answer->error, "");
  auto png = base::image::decode_png_rgba(answer->image);
  ASSERT_TRUE(png) << png.error().message();
  ASSERT_EQ(png->width, static_cast<std::size_t>(kWidth));
  ASSERT_EQ(png->height, static_cast<std::size_t>(kHeight));
  const auto at = [&](std::size_t x, std::size_t y) {
    const std::uint8_t* p = png->pixels.data() + (y * png->width + x) * 4;
    return std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(10, 10), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(at(kWidth - 10, 10), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
  EXPECT_EQ(at(kWidth - 10, kHeight - 10), (std::array<std::uint8_t, 4>{0, 255, 0, 255}));
  // Answered once: the registry keeps nothing of it.
  EXPECT_TRUE(registry_.take_pending_captures(VideoSource::kMonitor, 0).empty());
}

TEST_F(VideoServiceXvfbTest, JoiningViewerStartsWithAKeyFrame) {
  decode_as(pc::CodecFormat::kVP9);
  auto deps = std::make_shared<VideoServiceDeps>(deps_);
  VideoService service = video_service_new(deps, VideoSource::kMonitor, 0);
  EXPECT_EQ(service.service.record().name(), "monitor0");
  auto first = std::make_shared<Viewer>(registry_, 1, true);
  service.service.record().subscribe(first->subscriber(first));
  ASSERT_TRUE(first->wait_frames(1));
  // The first run streams for more than a second, so the newcomer's switch is rebuilt at once,
  // without the service loop's pause after an ended run.
  const auto streaming_since = std::chrono::steady_clock::now();
  for (int i = 0; std::chrono::steady_clock::now() - streaming_since < 1200ms; ++i) {
    const std::size_t seen = first->frames().size();
    fill(0, 0, 16, 16, (i % 2) ? 0xffffff : 0x0000ff);
    ASSERT_TRUE(first->wait_frames(seen + 1));
  }
  LogCapture::get().clear();
  auto second = std::make_shared<Viewer>(registry_, 2, true);
  service.service.record().subscribe(second->subscriber(second));
  fill(0, 0, 16, 16, 0x00ff00);
  ASSERT_TRUE(second->wait_frames(1));
  const std::size_t before = first->frames().size();
  fill(0, 0, 16, 16, 0xff00ff);
  EXPECT_TRUE(first->wait_frames(before + 1));
  const std::string log = LogCapture::get().text();
  EXPECT_EQ(LogCapture::count(log, "switch due to new subscriber"), 1u) << log;
  EXPECT_EQ(LogCapture::count(log, "rebuild of monitor0 at once"), 1u) << log;
  EXPECT_EQ(LogCapture::count(log, "Error of monitor0 service: SWITCH"), 0u) << log;
  service.service.service()->join();

  Decoded joined = decode_all(second->frames());
  EXPECT_TRUE(joined.first_key);
  EXPECT_GE(joined.pictures, 1);
  // The first viewer's stream decodes across the rebuild (a key frame starts the new run).
  Decoded watched = decode_all(first->frames());
  EXPECT_EQ(watched.pictures, static_cast<int>(first->frames().size()));
}

// A join that comes with a codec change (at a real join the newcomer's decodings change what
// the viewers negotiate; here the negotiation changes as it subscribes): the codec's switch
// rebuilds the run, and the new run takes the newcomer in with its first frame, a key frame in
// the new codec for both viewers, without a second rebuild.
TEST_F(VideoServiceXvfbTest, JoinWithACodecChangeRebuildsOnce) {
  decode_as(pc::CodecFormat::kVP9);
  service::testing::FakeSleeper sleeper;
  auto deps = std::make_shared<VideoServiceDeps>(deps_);
  deps->sleeper = &sleeper;
  VideoService service = video_service_new(deps, VideoSource::kMonitor, 0);
  auto first = std::make_shared<Viewer>(registry_, 1, true);
  service.service.record().subscribe(first->subscriber(first));
  // The first run streams for more than a second, so its switch is rebuilt at once; each pause
  // of the loop is let through one by one, and the last keeps the loop parked.
  const auto streaming_since = std::chrono::steady_clock::now();
  for (int i = 0; std::chrono::steady_clock::now() - streaming_since < 1200ms; ++i) {
    fill(0, 0, 16, 16, (i % 2) ? 0xffffff : 0x0000ff);
    sleeper.step_until_parked(1);
  }
  ASSERT_GE(first->frames().size(), 1u);
  LogCapture::get().clear();
  // While the loop is parked: the codec changes and the newcomer subscribes.
  decode_as(pc::CodecFormat::kVP8);
  auto second = std::make_shared<Viewer>(registry_, 2, true);
  service.service.record().subscribe(second->subscriber(second));
  const std::size_t before = first->frames().size();
  sleeper.open();
  fill(0, 0, 16, 16, 0x00ff00);
  ASSERT_TRUE(second->wait_frames(1));
  fill(0, 0, 16, 16, 0xff00ff);
  EXPECT_TRUE(first->wait_frames(before + 2));
  const std::string log = LogCapture::get().text();
  EXPECT_EQ(LogCapture::count(log, "switch due to codec changed, VP9 -> VP8"), 1u) << log;
  EXPECT_EQ(LogCapture::count(log, "switch due to new subscriber"), 0u) << log;
  EXPECT_EQ(LogCapture::count(log, "rebuild of monitor0 at once"), 1u) << log;
  service.service.service()->join();

  Decoded joined = decode_all(second->frames());
  EXPECT_EQ(joined.format, pc::CodecFormat::kVP8);
  EXPECT_TRUE(joined.first_key);
  EXPECT_EQ(joined.pictures, static_cast<int>(second->frames().size()));
  // The first viewer's frames of the new run are the same stream, from the same key frame.
  const auto frames = first->frames();
  const std::vector<service::MessagePtr> rebuilt(frames.begin() + before, frames.end());
  Decoded watched = decode_all(rebuilt);
  EXPECT_EQ(watched.format, pc::CodecFormat::kVP8);
  EXPECT_TRUE(watched.first_key);
  EXPECT_EQ(watched.pictures, static_cast<int>(rebuilt.size()));
}

}  // namespace
}  // namespace libquorvane::server::video_service
