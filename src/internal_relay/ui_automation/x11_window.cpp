#include "src/internal_relay/ui_automation/x11_window.h"

#include <xcb/res.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <thread>

#include "libs/base/utf8_text.h"

namespace libquorvane::internal_relay::ui_automation {

namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> take(T* reply) {
  return Reply<T>(reply, &std::free);
}

std::mutex& x11_mutex() {
  static std::mutex mutex;
  return mutex;
}
// The process's one connection; only touched under x11_mutex().
std::unique_ptr<X11Connection>& x11_slot() {
  static std::unique_ptr<X11Connection> slot;
  return slot;
}

std::unique_ptr<X11Connection> connect_x11() {
  int preferred = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &preferred);
  if (c == nullptr) return nullptr;
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return nullptr;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; it.rem > 0 && i < preferred; ++i) xcb_screen_next(&it);
  if (it.rem <= 0 || preferred < 0) {
    xcb_disconnect(c);
    return nullptr;
  }
  return std::make_unique<X11Connection>(c, it.data->root);
}

bool contains_point(const Rect& r, Point p) {
  return r.x <= p.x && p.x < saturating_add(r.x, r.width) && r.y <= p.y &&
         p.y < saturating_add(r.y, r.height);
}

}  // namespace

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  const std::int64_t s = std::int64_t{a} + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      s, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}
std::int32_t saturating_sub(std::int32_t a, std::int32_t b) {
  const std::int64_t s = std::int64_t{a} - b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      s, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

nlohmann::json rect_to_json(const Rect& r) {
  return {{"height", r.height}, {"width", r.width}, {"x", r.x}, {"y", r.y}};
}
nlohmann::json insets_to_json(const Insets& i) {
  return {{"bottom", i.bottom}, {"left", i.left}, {"right", i.right}, {"top", i.top}};
}

std::optional<std::size_t> display_for_window(const Rect& w, const std::vector<Rect>& displays) {
  std::optional<std::size_t> best;
  std::int64_t best_area = 0;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const Rect& d = displays[i];
    const std::int32_t left = std::max(w.x, d.x);
    const std::int32_t top = std::max(w.y, d.y);
    const std::int32_t right = std::min(saturating_add(w.x, w.width), saturating_add(d.x, d.width));
    const std::int32_t bottom =
        std::min(saturating_add(w.y, w.height), saturating_add(d.y, d.height));
    const std::int64_t width = std::int64_t{right} - left;
    const std::int64_t height = std::int64_t{bottom} - top;
    if (width <= 0 || height <= 0) continue;
    const std::int64_t area = width * height;
    if (!best || area >= best_area) {
      best = i;
      best_area = area;
    }
  }
  return best;
}

std::vector<std::uint32_t> property_as_u32(const std::vector<std::uint8_t>& bytes,
                                           std::uint8_t format) {
  if (format != 32) return {};
  std::vector<std::uint32_t> out(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

Rect apply_frame_extents(Rect geometry, const std::vector<std::uint32_t>& net,
                         const std::vector<std::uint32_t>& gtk) {
  // Unsigned, so that the wrap the server's values may ask for is defined.
  auto x = static_cast<std::uint32_t>(geometry.x);
  auto y = static_cast<std::uint32_t>(geometry.y);
  auto w = static_cast<std::uint32_t>(geometry.width);
  auto h = static_cast<std::uint32_t>(geometry.height);
  if (net.size() == 4) {
    x -= net[0];
    y -= net[2];
    w += net[0] + net[1];
    h += net[2] + net[3];
  }
  if (gtk.size() == 4) {
    x += gtk[0];
    y += gtk[2];
    w -= gtk[0] + gtk[1];
    h -= gtk[2] + gtk[3];
  }
  return Rect{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
              static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
}

std::size_t X11Connection::SeededHash::operator()(std::string_view s) const {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (const unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

X11Connection::X11Connection(xcb_connection_t* c, xcb_window_t root)
    : c_(c), root_(root), atoms_(16, SeededHash{std::random_device{}()}) {}

X11Connection::~X11Connection() { xcb_disconnect(c_); }

std::uint32_t X11Connection::intern_atom(std::string_view name) {
  if (auto it = atoms_.find(name); it != atoms_.end()) return it->second;
  auto reply = take(xcb_intern_atom_reply(
      c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  const std::uint32_t atom = reply ? reply->atom : 0;
  atoms_.insert_or_assign(std::string(name), atom);
  return atom;
}

std::optional<std::pair<std::vector<std::uint8_t>, std::uint8_t>> X11Connection::get_property(
    xcb_window_t window, xcb_atom_t atom) {
  if (atom == XCB_ATOM_NONE) return std::nullopt;
  xcb_generic_error_t* error = nullptr;
  auto reply = take(xcb_get_property_reply(
      c_, xcb_get_property(c_, 0, window, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096), &error));
  std::free(error);
  if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
  const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
  const int length = xcb_get_property_value_length(reply.get());
  std::vector<std::uint8_t> bytes(data, data + std::max(length, 0));
  return std::pair{std::move(bytes), reply->format};
}

std::vector<std::uint32_t> X11Connection::property_u32_list(xcb_window_t window,
                                                            std::string_view atom_name) {
  auto value = get_property(window, intern_atom(atom_name));
  if (!value) return {};
  return property_as_u32(value->first, value->second);
}

std::vector<std::uint8_t> X11Connection::property_bytes(xcb_window_t window,
                                                        std::string_view atom_name) {
  auto value = get_property(window, intern_atom(atom_name));
  return value ? std::move(value->first) : std::vector<std::uint8_t>{};
}

std::string X11Connection::window_name(xcb_window_t window) {
  auto bytes = property_bytes(window, "_NET_WM_NAME");
  if (bytes.empty()) bytes = property_bytes(window, "WM_NAME");
  return base::utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::uint32_t> X11Connection::pid_via_xres(xcb_window_t window) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_res_id);
  if (ext == nullptr || ext->present == 0) return std::nullopt;
  xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  auto reply =
      take(xcb_res_query_client_ids_reply(c_, xcb_res_query_client_ids(c_, 1, &spec), nullptr));
  if (!reply) return std::nullopt;
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0;
       xcb_res_client_id_value_next(&it)) {
    if (it.data->spec.mask != XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) continue;
    if (xcb_res_client_id_value_value_length(it.data) <= 0) return std::nullopt;
    return *xcb_res_client_id_value_value(it.data);
  }
  return std::nullopt;
}

std::uint32_t X11Connection::window_pid(xcb_window_t window) {
  const auto pids = property_u32_list(window, "_NET_WM_PID");
  if (!pids.empty()) return pids.front();
  return pid_via_xres(window).value_or(0);
}

std::optional<Rect> X11Connection::compute_frame_rect(xcb_window_t window) {
  auto geometry = take(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr));
  if (!geometry) return std::nullopt;
  auto translated = take(xcb_translate_coordinates_reply(
      c_, xcb_translate_coordinates(c_, window, root_, 0, 0), nullptr));
  if (!translated) return std::nullopt;
  return apply_frame_extents(
      Rect{translated->dst_x, translated->dst_y, geometry->width, geometry->height},
      property_u32_list(window, "_NET_FRAME_EXTENTS"),
      property_u32_list(window, "_GTK_FRAME_EXTENTS"));
}

std::optional<Point> X11Connection::client_origin(xcb_window_t window) {
  auto translated = take(xcb_translate_coordinates_reply(
      c_, xcb_translate_coordinates(c_, window, root_, 0, 0), nullptr));
  if (!translated) return std::nullopt;
  const Rect moved = apply_frame_extents(Rect{translated->dst_x, translated->dst_y, 0, 0}, {},
                                         property_u32_list(window, "_GTK_FRAME_EXTENTS"));
  return Point{moved.x, moved.y};
}

bool X11Connection::send_client_message(xcb_window_t window, std::string_view type,
                                        const std::array<std::uint32_t, 5>& data) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = intern_atom(type);
  std::copy(data.begin(), data.end(), event.data.data32);
  const auto cookie = xcb_send_event_checked(
      c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
      reinterpret_cast<const char*>(&event));
  if (xcb_flush(c_) <= 0) return false;
  xcb_generic_error_t* error = xcb_request_check(c_, cookie);
  if (error != nullptr) {
    std::free(error);
    return false;
  }
  return xcb_connection_has_error(c_) == 0;
}

bool X11Connection::probe() {
  if (xcb_connection_has_error(c_) != 0) return false;
  xcb_generic_error_t* error = nullptr;
  auto reply = take(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), &error));
  const bool ok = reply != nullptr && error == nullptr;
  std::free(error);
  return ok;
}

X11Session::X11Session() : lock_(x11_mutex()) {
  auto& slot = x11_slot();
  if (slot && !slot->probe()) slot.reset();
  if (!slot) slot = connect_x11();
}

X11Connection* X11Session::connection() const { return x11_slot().get(); }

std::string window_gone_text(std::uint64_t window) {
  return "Das Fenster „w" + std::to_string(window) +
         "“ besteht nicht mehr. Fragen Sie die Fenster mit win_list_processes neu ab.";
}

std::optional<Rect> x11_window_frame_rect(std::uint64_t window) {
  if (window > kMaxWindow) return std::nullopt;
  X11Session x;
  if (!x) return std::nullopt;
  return x->compute_frame_rect(static_cast<xcb_window_t>(window));
}

std::optional<Point> x11_window_client_origin(std::uint64_t window) {
  if (window > kMaxWindow) return std::nullopt;
  X11Session x;
  if (!x) return std::nullopt;
  return x->client_origin(static_cast<xcb_window_t>(window));
}

bool x11_window_exists(std::uint64_t window) { return x11_window_frame_rect(window).has_value(); }

std::string x11_window_title(std::uint64_t window) {
  if (window > kMaxWindow) return {};
  X11Session x;
  if (!x) return {};
  return x->window_name(static_cast<xcb_window_t>(window));
}

std::uint64_t x11_active_window() {
  X11Session x;
  if (!x) return 0;
  const auto active = x->property_u32_list(x->root(), "_NET_ACTIVE_WINDOW");
  return active.empty() ? 0 : active.front();
}

void real_sleep(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

std::optional<std::string> x11_activate_window(std::uint64_t window, const Sleeper& sleep) {
  if (window > kMaxWindow || !x11_window_exists(window)) return window_gone_text(window);
  {
    X11Session x;
    if (!x || !x->send_client_message(static_cast<xcb_window_t>(window), "_NET_ACTIVE_WINDOW",
                                      {2, 0, 0, 0, 0})) {
      return std::string(kWmRefusedText);
    }
  }
  for (int poll = 0; poll < 20; ++poll) {
    if (x11_active_window() == window) return std::nullopt;
    sleep(std::chrono::milliseconds(25));
  }
  return "Das Fenster „" + x11_window_title(window) + "“ ließ sich nicht in den Vordergrund holen.";
}

bool x11_points_obstructed(const std::vector<Point>& points, std::uint64_t window) {
  if (window > kMaxWindow) return !points.empty();
  const auto target = static_cast<xcb_window_t>(window);
  for (const Point& p : points) {
    X11Session x;
    if (!x) return true;
    const std::uint32_t target_pid = x->window_pid(target);
    auto stacking = x->property_u32_list(x->root(), "_NET_CLIENT_LIST_STACKING");
    const std::uint32_t hidden = x->intern_atom("_NET_WM_STATE_HIDDEN");
    std::optional<xcb_window_t> found;
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
      const auto state = x->property_u32_list(*it, "_NET_WM_STATE");
      if (hidden != 0 && std::ranges::find(state, hidden) != state.end()) continue;
      const auto rect = x->compute_frame_rect(*it);
      if (!rect || !contains_point(*rect, p)) continue;
      found = *it;
      break;
    }
    if (!found) return true;
    const bool ours = *found == target || (target_pid != 0 && x->window_pid(*found) == target_pid);
    if (!ours) return true;
  }
  return false;
}

}  // namespace libquorvane::internal_relay::ui_automation
