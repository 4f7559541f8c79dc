// ctest-label: integration
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "libs/base/process.h"
#include "libs/base/utf8_text.h"
#include "libs/pixora/src/common/capturer.h"
#include "libs/pixora/src/common/x11_capturer.h"
#include "libs/pixora/src/common/x11_display.h"
#include "tests/support/xvfb.h"

namespace pixora::common {
namespace {

using namespace std::chrono_literals;

test_support::XvfbOptions screen(int width, int height, int depth) {
  test_support::XvfbOptions options;
  options.width = width;
  options.height = height;
  options.depth = depth;
  return options;
}

std::unique_ptr<test_support::Xvfb> start_xvfb(const test_support::XvfbOptions& options) {
  auto xvfb = test_support::Xvfb::start(options);
  if (!xvfb) {
    ADD_FAILURE() << xvfb.error().message();
    return nullptr;
  }
  for (const auto& [name, value] : (*xvfb)->env()) ::setenv(name.c_str(), value.c_str(), 1);
  return std::move(*xvfb);
}

void run_on(const test_support::Xvfb& xvfb, const std::vector<std::string>& argv) {
  base::ProcessOptions options;
  options.env = xvfb.env();
  options.timeout = 5s;
  auto out = base::run_process(argv, options);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->success()) << argv[0] << ": " << out->err;
}

// Draws `pixels` (rows of `width` pixels, `bytes_per_pixel` each, in the screen's format) at
// (x, y) of the root window of `screen`, over a connection of its own.
void put_pixels(int screen_number, std::int16_t x, std::int16_t y, std::uint16_t width,
                std::uint16_t height, std::uint8_t depth, const std::vector<std::uint8_t>& pixels) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&screens);
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, screens.data->root, 0, nullptr);
  xcb_generic_error_t* error = xcb_request_check(
      c,
      xcb_put_image_checked(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screens.data->root, gc, width, height, x,
                            y, 0, depth, static_cast<std::uint32_t>(pixels.size()), pixels.data()));
  EXPECT_EQ(error, nullptr) << "put_image error " << (error ? error->error_code : 0);
  std::free(error);
  xcb_disconnect(c);
}

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

X11Display only_display() {
  auto displays = x11_display_list();
  EXPECT_TRUE(displays) << displays.error().message();
  EXPECT_EQ(displays->size(), 1u);
  return displays->front();
}

// Drawn pixels arrive exactly, at the sizes and strides the screen's depth gives; a still screen
// is "would block" whatever the time-out, and a change is handed out again.
TEST(X11CaptureTest, DrawnPixelsArriveExactlyAtDepth24And16) {
  struct Case {
    int width, height, depth;
    Pixfmt pixfmt;
    std::size_t segment, stride, bytes_per_pixel;
    std::uint32_t keep_mask;  // the bits of a pixel the depth defines
  };
  const Case cases[] = {
      {1920, 1080, 24, Pixfmt::kBGRA, 8'294'400, 7680, 4, 0x00FFFFFF},
      {1366, 768, 16, Pixfmt::kRGB565LE, 2'098'176, 2732, 2, 0xFFFF},
      // X pads every row of a 16-bit image to 4 bytes: 1367 pixels take 2736 bytes, not 2734.
      {1367, 769, 16, Pixfmt::kRGB565LE, 2736u * 769, 2736, 2, 0xFFFF},
      {1367, 769, 24, Pixfmt::kBGRA, 1367u * 4 * 769, 1367 * 4, 4, 0x00FFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " depth " << c.depth);
    auto xvfb = start_xvfb(screen(c.width, c.height, c.depth));
    ASSERT_TRUE(xvfb);
    X11Display display = only_display();
    EXPECT_EQ(display.pixfmt, c.pixfmt);
    EXPECT_EQ(display.width, c.width);
    EXPECT_EQ(display.height, c.height);
    auto capturer = capturer_new(display);
    ASSERT_TRUE(capturer) << capturer.error().message();

    auto first = (*capturer)->frame(0s);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->data.size(), c.segment);
    ASSERT_EQ(first->stride.size(), 1u);
    EXPECT_EQ(first->stride[0], c.stride);
    EXPECT_EQ(first->pixfmt, c.pixfmt);
    for (auto timeout : {0ns, std::chrono::nanoseconds(5s)}) {
      auto still = (*capturer)->frame(timeout);
      ASSERT_FALSE(still);
      EXPECT_TRUE(is_would_block(still.error())) << still.error().message();
    }

    constexpr std::uint16_t kW = 62, kH = 37;  // rows a multiple of 4 bytes, as X pads them
    constexpr std::int16_t kX = 1001, kY = 503;
    auto pixels = random_bytes(std::size_t{kW} * kH * c.bytes_per_pixel, c.depth);
    put_pixels(0, kX, kY, kW, kH, static_cast<std::uint8_t>(c.depth), pixels);
    auto changed = (*capturer)->frame(0s);
    ASSERT_TRUE(changed) << changed.error().message();
    for (std::size_t row = 0; row < kH; ++row) {
      for (std::size_t col = 0; col < kW; ++col) {
        std::uint32_t want = 0, got = 0;
        std::memcpy(&want, &pixels[(row * kW + col) * c.bytes_per_pixel], c.bytes_per_pixel);
        std::memcpy(&got, &changed->data[(kY + row) * c.stride + (kX + col) * c.bytes_per_pixel],
                    c.bytes_per_pixel);
        ASSERT_EQ(got & c.keep_mask, want & c.keep_mask) << row << "," << col;
      }
    }
    auto again = (*capturer)->frame(0s);
    ASSERT_FALSE(again);
    EXPECT_TRUE(is_would_block(again.error()));
  }
}

TEST(X11CaptureTest, DepthsNotReadRightAreListedButRefusedByName) {
  for (int depth : {8, 15, 30}) {
    SCOPED_TRACE(depth);
    auto xvfb = start_xvfb(screen(640, 480, depth));
    ASSERT_TRUE(xvfb);
    X11Display display = only_display();
    EXPECT_EQ(display.pixfmt, Pixfmt::kBGRA);
    auto capturer = capturer_new(display);
    ASSERT_FALSE(capturer);
    EXPECT_NE(capturer.error().message().find("depth " + std::to_string(depth) + ","),
              std::string::npos)
        << capturer.error().message();
  }
}

// Monitors come screen by screen in RandR's order with their names; a screen of depth 16 beside
// one of depth 24 gives each its own format; a new or removed monitor shows in the next listing.
TEST(X11CaptureTest, MonitorsOfSeveralScreensInOrderWithNamesAndChanges) {
  auto options = screen(1600, 900, 24);
  options.extra_screens = {{800, 600, 16}};
  auto xvfb = start_xvfb(options);
  ASSERT_TRUE(xvfb);
  run_on(*xvfb, {"xrandr", "--screen", "0", "--setmonitor", "LEFT", "800/211x900/119+0+0", "none"});
  run_on(*xvfb,
         {"xrandr", "--screen", "0", "--setmonitor", "RIGHT", "800/211x900/119+800+0", "none"});
  auto displays = x11_display_list();
  ASSERT_TRUE(displays) << displays.error().message();
  std::vector<std::string> names;
  for (const auto& d : *displays) names.push_back(d.name);
  // Screen 0 keeps its own output's monitor beside the two set ones; RandR's order decides.
  ASSERT_GE(displays->size(), 3u);
  const X11Display& last = displays->back();
  EXPECT_EQ(last.pixfmt, Pixfmt::kRGB565LE);
  EXPECT_EQ(last.width, 800);
  EXPECT_EQ(last.height, 600);
  std::vector<std::string> screen0;
  for (std::size_t i = 0; i + 1 < displays->size(); ++i) {
    EXPECT_EQ((*displays)[i].pixfmt, Pixfmt::kBGRA);
    EXPECT_EQ((*displays)[i].root, displays->front().root);
    screen0.push_back((*displays)[i].name);
  }
  EXPECT_NE(last.root, displays->front().root);

  base::ProcessOptions env;
  env.env = xvfb->env();
  auto listed = base::run_process({"xrandr", "--screen", "0", "--listactivemonitors"}, env);
  ASSERT_TRUE(listed && listed->success());
  std::size_t at = 0;
  for (const std::string& name : screen0) {
    auto found = listed->out.find(" " + name, at);
    ASSERT_NE(found, std::string::npos) << name << " in " << listed->out;
    at = found;
  }
  auto right = std::find_if(displays->begin(), displays->end(),
                            [](const X11Display& d) { return d.name == "RIGHT"; });
  ASSERT_NE(right, displays->end());
  EXPECT_EQ(right->x, 800);
  EXPECT_EQ(right->width, 800);

  // The right monitor captures its own half only.
  std::vector<std::uint8_t> red(4 * 10 * 10);
  for (std::size_t i = 0; i < red.size(); i += 4) red[i + 2] = 0xFF;
  put_pixels(0, 800, 0, 10, 10, 24, red);
  auto capturer = capturer_new(*right);
  ASSERT_TRUE(capturer) << capturer.error().message();
  auto frame = (*capturer)->frame(0s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->data[2], 0xFF);
  EXPECT_EQ(frame->stride[0], 3200u);

  run_on(*xvfb, {"xrandr", "--screen", "0", "--delmonitor", "RIGHT"});
  auto after = x11_display_list();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), displays->size() - 1);
  for (const auto& d : *after) EXPECT_NE(d.name, "RIGHT");
}

TEST(X11CaptureTest, UnreachableServerIsConnectionRefused) {
  ::setenv("DISPLAY", ":1999", 1);
  auto displays = x11_display_list();
  ASSERT_FALSE(displays);
  EXPECT_EQ(displays.error().message(), "connection refused");
}

// The segment is the user's alone and marked for removal while the capturer still runs, so it
// ends with the last of the two sides.
TEST(X11CaptureTest, SegmentIsPrivateAndGoneWithItsCapturer) {
  auto xvfb = start_xvfb(screen(320, 200, 24));
  ASSERT_TRUE(xvfb);
  auto capturer = X11Capturer::create(only_display());
  ASSERT_TRUE(capturer) << capturer.error().message();
  const std::array<int, 2> ids = (*capturer)->shm_ids();
  EXPECT_NE(ids[0], ids[1]);
  shmid_ds stat{};
  for (int id : ids) {
    ASSERT_EQ(::shmctl(id, IPC_STAT, &stat), 0);
    EXPECT_EQ(stat.shm_perm.mode & 0777, 0600);
    EXPECT_TRUE(stat.shm_perm.mode & SHM_DEST);
    EXPECT_EQ(stat.shm_nattch, 2u);  // ours and the server's
  }
  ASSERT_TRUE((*capturer)->frame(0s));
  capturer->reset();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (int id : ids) {
    while (::shmctl(id, IPC_STAT, &stat) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_NE(::shmctl(id, IPC_STAT, &stat), 0) << id;
  }
}

// Requests the server refuses are errors, never an endless "would block".
TEST(X11CaptureTest, RefusedRequestsAndBadGeometryAreErrors) {
  auto xvfb = start_xvfb(screen(320, 200, 24));
  ASSERT_TRUE(xvfb);
  const X11Display display = only_display();
  struct Case {
    const char* what;
    void (*change)(X11Display&);
    const char* text;
  };
  const Case refused_at_creation[] = {
      {"zero height", [](X11Display& d) { d.height = 0; }, "of 320x0 pixels"},
      {"zero width", [](X11Display& d) { d.width = 0; }, "of 0x200 pixels"},
      {"past the right edge", [](X11Display& d) { d.x = 1; }, "lies outside its screen"},
      {"above the top", [](X11Display& d) { d.y = -1; }, "lies outside its screen"},
      {"taller than the screen", [](X11Display& d) { d.height = 201; }, "lies outside"},
  };
  for (const Case& c : refused_at_creation) {
    SCOPED_TRACE(c.what);
    X11Display changed = display;
    c.change(changed);
    auto capturer = capturer_new(changed);
    ASSERT_FALSE(capturer);
    EXPECT_NE(capturer.error().message().find(c.text), std::string::npos)
        << capturer.error().message();
  }

  X11Display bogus = display;
  bogus.root = 0x7FFFFF;  // no such window
  auto capturer = capturer_new(bogus);
  ASSERT_TRUE(capturer) << capturer.error().message();
  for (int i = 0; i < 3; ++i) {
    auto frame = (*capturer)->frame(0s);
    ASSERT_FALSE(frame);
    EXPECT_FALSE(is_would_block(frame.error()));
    EXPECT_NE(frame.error().message().find("refused the shared-memory image"), std::string::npos)
        << frame.error().message();
  }
}

TEST(X11CaptureTest, ServerWithoutSharedMemoryIsRefused) {
  auto options = screen(320, 200, 24);
  options.disabled_extensions = {"MIT-SHM"};
  auto xvfb = start_xvfb(options);
  ASSERT_TRUE(xvfb);
  auto capturer = capturer_new(only_display());
  ASSERT_FALSE(capturer);
  EXPECT_EQ(capturer.error().message(), "The X server has no MIT-SHM extension");
}

// A server of another user cannot attach a segment only its owner may use: the refusal is an
// error of its own at creation, not a capturer that reports "would block" for ever.
TEST(X11CaptureTest, ServerOfAnotherUserCannotAttachTheSegment) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting the server as another user needs root";
  auto options = screen(320, 200, 24);
  options.run_as_uid = 65534;
  auto xvfb = start_xvfb(options);
  ASSERT_TRUE(xvfb);
  auto capturer = capturer_new(only_display());
  ASSERT_FALSE(capturer);
  EXPECT_NE(capturer.error().message().find("refused the shared-memory segment"), std::string::npos)
      << capturer.error().message();
}

// One capturer per thread, each over its own listing and connection, as the video services run
// them: thousands of captures while another client draws, every image handed out whole, and every
// segment gone once its capturer is.
TEST(X11CaptureTest, CapturersOnSeveralThreadsWhileTheScreenChanges) {
  auto options = screen(640, 360, 24);
  auto xvfb = start_xvfb(options);
  ASSERT_TRUE(xvfb);
  std::atomic<bool> done{false};
  std::thread painter([&] {
    std::uint32_t colour = 0;
    while (!done) {
      std::vector<std::uint8_t> block(4 * 32 * 32);
      for (std::size_t i = 0; i < block.size(); i += 4) std::memcpy(&block[i], &colour, 3);
      put_pixels(0, static_cast<std::int16_t>(colour % 600), 100, 32, 32, 24, block);
      colour += 0x010203;
    }
  });
  std::atomic<int> failures{0}, changed{0};
  std::vector<int> segments(8, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      auto displays = x11_display_list();
      if (!displays || displays->size() != 1) {
        ++failures;
        return;
      }
      auto capturer = X11Capturer::create(displays->front());
      if (!capturer) {
        ++failures;
        return;
      }
      const std::array<int, 2> ids = (*capturer)->shm_ids();
      segments[2 * t] = ids[0];
      segments[2 * t + 1] = ids[1];
      for (int i = 0; i < 1000; ++i) {
        auto frame = (*capturer)->frame(0s);
        if (frame) {
          ++changed;
          if (frame->data.size() != 640u * 4 * 360 || frame->stride[0] != 2560) ++failures;
        } else if (!is_would_block(frame.error())) {
          ++failures;
        }
      }
    });
  for (auto& thread : threads) thread.join();
  done = true;
  painter.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(changed, 4);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (int id : segments) {
    shmid_ds stat{};
    while (::shmctl(id, IPC_STAT, &stat) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_NE(::shmctl(id, IPC_STAT, &stat), 0) << id;
  }
}

// With every descriptor in use the listing cannot connect: an error, not a crash, and the
// process goes on (checked in a child, whose descriptor limit is its own).
TEST(X11CaptureTest, ExhaustedDescriptorsAreConnectionRefused) {
  auto xvfb = start_xvfb(screen(320, 200, 24));
  ASSERT_TRUE(xvfb);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
    auto displays = x11_display_list();
    const bool refused = !displays && displays.error().message() == "connection refused";
    for (int fd : held) ::close(fd);
    auto again = x11_display_list();  // and once descriptors are free, it works again
    ::_exit(refused && again && again->size() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Monitor names are the server's bytes: ones that are not UTF-8 come out as text with U+FFFD in
// their place.
TEST(X11CaptureTest, MonitorNamesThatAreNotUtf8) {
  auto xvfb = start_xvfb(screen(640, 480, 24));
  ASSERT_TRUE(xvfb);
  run_on(*xvfb, {"xrandr", "--setmonitor", "\xff\xc3(A", "320/84x480/127+0+0", "none"});
  auto displays = x11_display_list();
  ASSERT_TRUE(displays) << displays.error().message();
  auto found = std::find_if(displays->begin(), displays->end(), [](const X11Display& d) {
    return d.name.find("(A") != std::string::npos;
  });
  ASSERT_NE(found, displays->end());
  EXPECT_TRUE(base::utf8_valid(found->name));
  EXPECT_EQ(found->name, "\uFFFD\uFFFD(A");
}

}  // namespace
}  // namespace pixora::common
