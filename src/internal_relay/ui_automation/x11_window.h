#pragma once

// The X11 side that every automation command shares: one cached connection with its lock, the
// atom cache, window properties, the owning process of a window, the outer frame rectangle,
// activation through the window manager and the obstruction test; and the two geometry records
// with the choice of the display that shows a window.

#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/internal_relay/ui_automation/command_set.h"

namespace libquorvane::internal_relay::ui_automation {

struct Rect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};
struct Insets {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Insets&) const = default;
};

nlohmann::json rect_to_json(const Rect& rect);
nlohmann::json insets_to_json(const Insets& insets);

// a + b saturated at the signed 32-bit limits (right and bottom edges).
std::int32_t saturating_add(std::int32_t a, std::int32_t b);
std::int32_t saturating_sub(std::int32_t a, std::int32_t b);

// The display (index) with the largest positive overlap; the later one on equal areas.
std::optional<std::size_t> display_for_window(const Rect& window,
                                              const std::vector<Rect>& displays);

// A property value as 32-bit numbers: only a format-32 value is one (the type does not matter).
std::vector<std::uint32_t> property_as_u32(const std::vector<std::uint8_t>& bytes,
                                           std::uint8_t format);

// The geometry rectangle widened by "_NET_FRAME_EXTENTS" and narrowed by "_GTK_FRAME_EXTENTS"
// (left, right, top, bottom; any other count is ignored), wrapping in 32 bits as the values do.
Rect apply_frame_extents(Rect geometry, const std::vector<std::uint32_t>& net_frame,
                         const std::vector<std::uint32_t>& gtk_frame);

// The open connection, used only under the X11 lock (x11_lock / X11Session).
class X11Connection {
 public:
  explicit X11Connection(xcb_connection_t* c, xcb_window_t root);
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  xcb_connection_t* raw() const { return c_; }
  xcb_window_t root() const { return root_; }

  std::uint32_t intern_atom(std::string_view name);
  // GetProperty (any type, 4096 units): the value bytes and the format, or none on any error.
  std::optional<std::pair<std::vector<std::uint8_t>, std::uint8_t>> get_property(
      xcb_window_t window, xcb_atom_t atom);
  std::vector<std::uint32_t> property_u32_list(xcb_window_t window, std::string_view atom_name);
  std::vector<std::uint8_t> property_bytes(xcb_window_t window, std::string_view atom_name);
  std::string window_name(xcb_window_t window);
  std::optional<std::uint32_t> pid_via_xres(xcb_window_t window);
  // "_NET_WM_PID", else X-Resource, else 0.
  std::uint32_t window_pid(xcb_window_t window);
  std::optional<Rect> compute_frame_rect(xcb_window_t window);
  // Where the client window's own content starts on the root window: its root position moved in
  // by the left and top of "_GTK_FRAME_EXTENTS" (the invisible shadow of client-side
  // decorations). Unlike the frame corner, it leaves out what the window manager draws around it.
  std::optional<Point> client_origin(xcb_window_t window);
  bool send_client_message(xcb_window_t window, std::string_view type,
                           const std::array<std::uint32_t, 5>& data);
  bool probe();

 private:
  // Seeded per connection, so that colliding names cannot be chosen ahead.
  struct SeededHash {
    using is_transparent = void;
    std::size_t seed;
    std::size_t operator()(std::string_view s) const;
  };
  xcb_connection_t* c_;
  xcb_window_t root_;
  std::unordered_map<std::string, std::uint32_t, SeededHash, std::equal_to<>> atoms_;
};

// The X11 lock held with the process's connection made usable (probed, reconnected when
// needed); `connection()` is null when no X server can be had.
class X11Session {
 public:
  X11Session();
  X11Connection* connection() const;
  explicit operator bool() const { return connection() != nullptr; }
  X11Connection* operator->() const { return connection(); }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Window numbers above 32 bits name no window.
inline constexpr std::uint64_t kMaxWindow = 0xffffffffULL;

bool x11_window_exists(std::uint64_t window);
std::optional<Rect> x11_window_frame_rect(std::uint64_t window);
std::optional<Point> x11_window_client_origin(std::uint64_t window);
std::string x11_window_title(std::uint64_t window);
std::uint64_t x11_active_window();

using Sleeper = std::function<void(std::chrono::milliseconds)>;
void real_sleep(std::chrono::milliseconds ms);

// Success, or the error text for the agent. Polls without the lock.
std::optional<std::string> x11_activate_window(std::uint64_t window,
                                               const Sleeper& sleep = real_sleep);

bool x11_points_obstructed(const std::vector<Point>& points, std::uint64_t window);

std::string window_gone_text(std::uint64_t window);
inline constexpr std::string_view kWmRefusedText =
    "Der Fenstermanager hat die Anfrage nicht angenommen.";

}  // namespace libquorvane::internal_relay::ui_automation
