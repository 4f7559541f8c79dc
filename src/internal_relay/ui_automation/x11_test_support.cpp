#include "src/internal_relay/ui_automation/x11_test_support.h"

#include <poll.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace libquorvane::internal_relay::ui_automation::testing {

TestClient::TestClient() : c_(xcb_connect(nullptr, nullptr)) {
  if (xcb_connection_has_error(c_) != 0) throw std::runtime_error("no X server for the test");
  root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
}

TestClient::~TestClient() { xcb_disconnect(c_); }

xcb_atom_t TestClient::atom(std::string_view name) {
  auto* reply = xcb_intern_atom_reply(
      c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
  const xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return a;
}

xcb_window_t TestClient::create_window(std::int16_t x, std::int16_t y, std::uint16_t width,
                                       std::uint16_t height, std::uint32_t pixel, bool managed) {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  const xcb_window_t w = xcb_generate_id(c_);
  const std::uint32_t values[] = {pixel, managed ? 0u : 1u};
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, x, y, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c_, w);
  sync();
  return w;
}

void TestClient::set_u32(xcb_window_t window, std::string_view name,
                         const std::vector<std::uint32_t>& values, std::string_view type) {
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, atom(name), atom(type), 32,
                      static_cast<std::uint32_t>(values.size()), values.data());
  sync();
}

void TestClient::set_atoms(xcb_window_t window, std::string_view name,
                           const std::vector<std::string_view>& atoms) {
  std::vector<std::uint32_t> values;
  for (auto a : atoms) values.push_back(atom(a));
  set_u32(window, name, values, "ATOM");
}

void TestClient::set_bytes(xcb_window_t window, std::string_view name, std::string_view bytes,
                           std::string_view type, std::uint8_t format) {
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, atom(name), atom(type), format,
                      static_cast<std::uint32_t>(bytes.size() / (format / 8)), bytes.data());
  sync();
}

void TestClient::remove(xcb_window_t window, std::string_view name) {
  xcb_delete_property(c_, window, atom(name));
  sync();
}

void TestClient::destroy(xcb_window_t window) {
  xcb_destroy_window(c_, window);
  sync();
}

void TestClient::paint_blocks(xcb_window_t window, std::uint16_t width, std::uint16_t height) {
  const xcb_gcontext_t gc = xcb_generate_id(c_);
  xcb_create_gc(c_, gc, window, 0, nullptr);
  for (std::uint16_t y = 0; y < height; y += 7) {
    for (std::uint16_t x = 0; x < width; x += 5) {
      const std::uint32_t colour = (x * 2654435761u) ^ (y * 40503u);
      xcb_change_gc(c_, gc, XCB_GC_FOREGROUND, &colour);
      const xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 5, 7};
      xcb_poly_fill_rectangle(c_, window, gc, 1, &r);
    }
  }
  xcb_free_gc(c_, gc);
  sync();
}

void TestClient::sync() {
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

FakeWindowManager::FakeWindowManager(bool accept_activation) : accept_(accept_activation) {
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
  auto* error = xcb_request_check(
      client_.raw(), xcb_change_window_attributes_checked(client_.raw(), client_.root(),
                                                          XCB_CW_EVENT_MASK, &mask));
  if (error != nullptr) {
    std::free(error);
    throw std::runtime_error("another window manager runs");
  }
  client_.set_atoms(client_.root(), "_NET_SUPPORTED",
                    {"_NET_CLIENT_LIST_STACKING", "_NET_ACTIVE_WINDOW", "_NET_WM_STATE"});
  thread_ = std::thread([this] { run(); });
}

FakeWindowManager::~FakeWindowManager() {
  stop_ = true;
  thread_.join();
}

void FakeWindowManager::set_stacking(const std::vector<xcb_window_t>& bottom_to_top) {
  std::lock_guard lock(mutex_);
  client_.set_u32(client_.root(), "_NET_CLIENT_LIST_STACKING",
                  std::vector<std::uint32_t>(bottom_to_top.begin(), bottom_to_top.end()), "WINDOW");
}

void FakeWindowManager::set_active(xcb_window_t window) {
  std::lock_guard lock(mutex_);
  client_.set_u32(client_.root(), "_NET_ACTIVE_WINDOW", {window}, "WINDOW");
}

std::vector<RecordedMessage> FakeWindowManager::messages() {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::string FakeWindowManager::atom_name(xcb_atom_t atom) {
  std::lock_guard lock(mutex_);
  auto* reply =
      xcb_get_atom_name_reply(client_.raw(), xcb_get_atom_name(client_.raw(), atom), nullptr);
  if (reply == nullptr) return {};
  std::string name(xcb_get_atom_name_name(reply),
                   static_cast<std::size_t>(xcb_get_atom_name_name_length(reply)));
  std::free(reply);
  return name;
}

void FakeWindowManager::run() {
  const xcb_atom_t active = client_.atom("_NET_ACTIVE_WINDOW");
  while (!stop_) {
    pollfd fd{xcb_get_file_descriptor(client_.raw()), POLLIN, 0};
    ::poll(&fd, 1, 20);
    std::unique_lock lock(mutex_);
    while (auto* event = xcb_poll_for_event(client_.raw())) {
      std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> owned(event, &std::free);
      if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) continue;
      const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(event);
      RecordedMessage r;
      r.window = m->window;
      auto* name = xcb_get_atom_name_reply(client_.raw(), xcb_get_atom_name(client_.raw(), m->type),
                                           nullptr);
      if (name != nullptr) {
        r.type.assign(xcb_get_atom_name_name(name),
                      static_cast<std::size_t>(xcb_get_atom_name_name_length(name)));
        std::free(name);
      }
      std::copy(m->data.data32, m->data.data32 + 5, r.data);
      messages_.push_back(r);
      if (accept_ && m->type == active) {
        client_.set_u32(client_.root(), "_NET_ACTIVE_WINDOW", {m->window}, "WINDOW");
      }
    }
  }
}

}  // namespace libquorvane::internal_relay::ui_automation::testing
