#pragma once

// The visual a window with an alpha channel is made with on an X screen. Header only: its users
// link xcb themselves.

#include <xcb/xcb.h>

namespace base::platform::linux {

// The first TrueColor visual of depth 32 that `screen` allows; 0 when it has none.
inline xcb_visualid_t argb_visual(xcb_screen_t* screen) {
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem;
       xcb_depth_next(&depths)) {
    if (depths.data->depth != 32) continue;
    for (auto v = xcb_depth_visuals_iterator(depths.data); v.rem; xcb_visualtype_next(&v))
      if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) return v.data->visual_id;
  }
  return 0;
}

}  // namespace base::platform::linux
