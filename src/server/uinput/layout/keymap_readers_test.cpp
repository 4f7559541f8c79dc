// ctest-label: unit
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-server.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "src/server/uinput/layout/layout_detection.h"
#include "tests/support/temp_home.h"
#include "tests/support/xvfb.h"

namespace libquorvane::server::uinput::layout {
namespace {

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// A compositor of our own on libwayland-server: seats of a chosen version and capabilities,
// and a keyboard that hands over a chosen file with a chosen format and size.
class MiniCompositor {
 public:
  struct Options {
    int seats = 1;
    std::uint32_t seat_version = 7;
    std::uint32_t capabilities = WL_SEAT_CAPABILITY_KEYBOARD;
    std::uint32_t format = WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1;
    std::string file;
    std::uint32_t size = 0;
  };

  explicit MiniCompositor(Options options) : options_(std::move(options)) {
    display_ = wl_display_create();
    const char* socket = wl_display_add_socket_auto(display_);
    socket_ = socket != nullptr ? socket : "";
    for (int i = 0; i < options_.seats; ++i) {
      wl_global_create(display_, &wl_seat_interface, static_cast<int>(options_.seat_version), this,
                       bind_seat);
    }
    thread_ = std::thread([this] {
      wl_event_loop* loop = wl_display_get_event_loop(display_);
      while (!stop_) {
        wl_event_loop_dispatch(loop, 10);
        wl_display_flush_clients(display_);
      }
    });
  }
  ~MiniCompositor() {
    stop_ = true;
    thread_.join();
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
  }
  const std::string& socket() const { return socket_; }
  int binds() const { return binds_; }
  std::uint32_t bound_version() const { return bound_version_; }

 private:
  static void bind_seat(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    auto* self = static_cast<MiniCompositor*>(data);
    ++self->binds_;
    self->bound_version_ = version;
    wl_resource* seat =
        wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
    static const struct wl_seat_interface kSeat = {
        [](wl_client*, wl_resource*, std::uint32_t) {}, get_keyboard,
        [](wl_client*, wl_resource*, std::uint32_t) {},
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); }};
    wl_resource_set_implementation(seat, &kSeat, self, nullptr);
    wl_seat_send_capabilities(seat, self->options_.capabilities);
  }
  static void get_keyboard(wl_client* client, wl_resource* seat, std::uint32_t id) {
    auto* self = static_cast<MiniCompositor*>(wl_resource_get_user_data(seat));
    wl_resource* keyboard =
        wl_resource_create(client, &wl_keyboard_interface, wl_resource_get_version(seat), id);
    static const struct wl_keyboard_interface kKeyboard = {
        [](wl_client*, wl_resource* r) { wl_resource_destroy(r); }};
    wl_resource_set_implementation(keyboard, &kKeyboard, self, nullptr);
    const int fd = memfd_create("keymap", MFD_CLOEXEC);
    if (!self->options_.file.empty()) {
      EXPECT_EQ(write(fd, self->options_.file.data(), self->options_.file.size()),
                static_cast<ssize_t>(self->options_.file.size()));
    }
    wl_keyboard_send_keymap(keyboard, self->options_.format, fd, self->options_.size);
    close(fd);
  }

  Options options_;
  wl_display* display_ = nullptr;
  std::string socket_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> binds_{0};
  std::atomic<std::uint32_t> bound_version_{0};
};

class WaylandReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    unsetenv("WAYLAND_SOCKET");
  }
  struct Run {
    base::Result<std::string> result;
    int binds = 0;
    std::uint32_t bound_version = 0;
    std::chrono::steady_clock::duration took{};
  };
  // One read against a compositor of its own; every descriptor of both is closed afterwards.
  Run read_from(MiniCompositor::Options options) {
    const std::size_t before = open_descriptors();
    Run run{base::make_error("not run")};
    {
      MiniCompositor compositor(std::move(options));
      setenv("WAYLAND_DISPLAY", compositor.socket().c_str(), 1);
      const auto start = std::chrono::steady_clock::now();
      run.result = read_wayland_keymap();
      run.took = std::chrono::steady_clock::now() - start;
      run.binds = compositor.binds();
      run.bound_version = compositor.bound_version();
    }
    EXPECT_EQ(open_descriptors(), before) << "a descriptor was left open";
    return run;
  }
  test_support::TempDir dir_;
};

TEST_F(WaylandReaderTest, KeymapChecks) {
  using C = MiniCompositor::Options;
  struct Case {
    const char* name;
    C options;
    std::optional<std::string> keymap;
    std::string error;
  } cases[] = {
      {"exact", C{1, 7, 2, 1, std::string("abc\0", 4), 4}, std::string("abc\0", 4), ""},
      {"file larger than the size", C{1, 7, 2, 1, std::string("abc\0xyz", 7), 4},
       std::string("abc\0", 4), ""},
      {"no final NUL", C{1, 7, 2, 1, "abcd", 4}, std::nullopt,
       "data provided is not nul terminated"},
      {"size 0", C{1, 7, 2, 1, "", 0}, std::nullopt, "data provided is not nul terminated"},
      {"inner NUL", C{1, 7, 2, 1, std::string("a\0b\0", 4), 4}, std::nullopt,
       "data provided contains an interior nul byte at byte position 1"},
      {"file shorter than the size", C{1, 7, 2, 1, std::string("ab\0", 3), 4096}, std::nullopt,
       "Wayland keyboard map is shorter than its advertised size"},
      {"larger than a keymap may be", C{1, 7, 2, 1, std::string("ab\0", 3), 0xFFFFFFFF},
       std::nullopt, "Wayland keyboard map exceeds the size limit"},
      {"no keymap format", C{1, 7, 2, 0, std::string("ab\0", 3), 3}, std::nullopt,
       "Wayland compositor did not provide an XKB keyboard map"},
  };
  for (const auto& c : cases) {
    auto [result, binds, version, took] = read_from(c.options);
    EXPECT_LT(took, std::chrono::milliseconds(900)) << c.name;
    if (c.keymap) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message();
      EXPECT_EQ(*result, *c.keymap) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(WaylandReaderTest, SeatsAndTimeOut) {
  // This libwayland-server advertises at most version 8; the reader binds 7 of it.
  auto two = read_from({2, 8, WL_SEAT_CAPABILITY_KEYBOARD, 1, std::string("k\0", 2), 2});
  ASSERT_TRUE(two.result) << two.result.error().message();
  EXPECT_EQ(*two.result, std::string("k\0", 2));
  EXPECT_EQ(two.binds, 1);  // only the first seat
  EXPECT_EQ(two.bound_version, 7u);
  EXPECT_EQ(
      read_from({1, 5, WL_SEAT_CAPABILITY_KEYBOARD, 1, std::string("k\0", 2), 2}).bound_version,
      5u);

  auto pointer_only = read_from({1, 7, WL_SEAT_CAPABILITY_POINTER, 1, std::string("k\0", 2), 2});
  EXPECT_GE(pointer_only.took, std::chrono::milliseconds(990));
  ASSERT_FALSE(pointer_only.result);
  EXPECT_EQ(pointer_only.result.error().message(), "Timed out reading the Wayland keyboard map");

  setenv("WAYLAND_DISPLAY", "no-such-compositor", 1);
  EXPECT_FALSE(read_wayland_keymap());
}

TEST(XwaylandReader, DisplayChecksAndARealServer) {
  struct Case {
    const char* display;
    const char* error;
  } refused[] = {{"", "Xwayland DISPLAY is empty"},
                 {"localhost:1", "Xwayland layout detection requires a local DISPLAY"},
                 {"unix", "Xwayland layout detection requires a local DISPLAY"}};
  for (const auto& c : refused) {
    setenv("DISPLAY", c.display, 1);
    auto result = read_xwayland_keymap();
    ASSERT_FALSE(result) << c.display;
    EXPECT_EQ(result.error().message(), c.error) << c.display;
  }
  auto xvfb = test_support::Xvfb::start();
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  setenv("XAUTHORITY", (*xvfb)->xauthority().c_str(), 1);
  for (const std::string prefix : {":", "unix:", "unix/:"}) {
    setenv("DISPLAY", (prefix + std::to_string((*xvfb)->number())).c_str(), 1);
    auto keymap = read_xwayland_keymap();
    ASSERT_TRUE(keymap) << prefix << ": " << keymap.error().message();
    EXPECT_EQ(keymap->group, 0u);
    EXPECT_EQ(keymap->keymap.back(), '\0');
    EXPECT_NE(keymap->keymap.find("xkb_keymap"), std::string::npos);
    auto table = build_layout_table(*keymap);
    ASSERT_TRUE(table) << table.error().message();
    EXPECT_TRUE(table->maps[0].contains(U'a'));
  }
}

}  // namespace
}  // namespace libquorvane::server::uinput::layout
