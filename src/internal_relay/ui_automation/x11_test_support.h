#pragma once

// Tests' own X11 clients: top-level windows with the properties a test gives them, and a small
// EWMH window manager that keeps the root's lists and records (or ignores) the client messages
// it is sent.

#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace libquorvane::internal_relay::ui_automation::testing {

// One X connection of the test (DISPLAY from the environment).
class TestClient {
 public:
  TestClient();
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  xcb_connection_t* raw() const { return c_; }
  xcb_window_t root() const { return root_; }
  xcb_atom_t atom(std::string_view name);
  // A top-level window mapped at once, filled with `pixel`; unless `managed`, override-redirect,
  // so that no window manager moves it.
  xcb_window_t create_window(std::int16_t x, std::int16_t y, std::uint16_t width,
                             std::uint16_t height, std::uint32_t pixel = 0x808080,
                             bool managed = false);
  void set_u32(xcb_window_t window, std::string_view name, const std::vector<std::uint32_t>& values,
               std::string_view type = "CARDINAL");
  void set_atoms(xcb_window_t window, std::string_view name,
                 const std::vector<std::string_view>& atoms);
  void set_bytes(xcb_window_t window, std::string_view name, std::string_view bytes,
                 std::string_view type = "STRING", std::uint8_t format = 8);
  void remove(xcb_window_t window, std::string_view name);
  void destroy(xcb_window_t window);
  // Fills small blocks of different colours, so a crop that is off by a pixel shows.
  void paint_blocks(xcb_window_t window, std::uint16_t width, std::uint16_t height);
  void sync();

 private:
  xcb_connection_t* c_;
  xcb_window_t root_;
};

struct RecordedMessage {
  xcb_window_t window = 0;
  std::string type;
  std::uint32_t data[5] = {};
};

// Selects SubstructureRedirect on the root (so it is the one window manager), keeps
// "_NET_CLIENT_LIST_STACKING" as given by the test and, when accepting, makes a window the
// active one on "_NET_ACTIVE_WINDOW".
class FakeWindowManager {
 public:
  explicit FakeWindowManager(bool accept_activation);
  ~FakeWindowManager();
  void set_stacking(const std::vector<xcb_window_t>& bottom_to_top);
  void set_active(xcb_window_t window);
  std::vector<RecordedMessage> messages();
  std::string atom_name(xcb_atom_t atom);

 private:
  void run();

  TestClient client_;
  bool accept_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<RecordedMessage> messages_;
  std::thread thread_;
};

}  // namespace libquorvane::internal_relay::ui_automation::testing
