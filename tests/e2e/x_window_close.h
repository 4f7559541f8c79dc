#pragma once

// A window manager's close for the end-to-end tests on an X server that runs none: the
// WM_DELETE_WINDOW request in a WM_PROTOCOLS client message, as a window's close button sends it.

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace e2e_x {

inline xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return a;
}

inline void send_delete_window(xcb_connection_t* c, xcb_window_t w) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = w;
  event.type = atom(c, "WM_PROTOCOLS");
  event.data.data32[0] = atom(c, "WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(c, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  xcb_flush(c);
}

}  // namespace e2e_x
