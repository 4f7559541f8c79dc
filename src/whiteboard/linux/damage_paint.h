#pragma once

// One frame's painting into the overlay's picture: what the damaged rectangle held is cleared to
// transparent and the scene is painted again within it; pixels outside it stay as they are.

#include <cairo.h>

#include "src/whiteboard/linux/overlay_scene.h"

namespace libquorvane::whiteboard::linux {

// `damage` is in the picture's pixels; the state of `cr` is as it was before.
inline void paint_damage(cairo_t* cr, const OverlayScene& scene, const PixelRect& damage,
                         Clock::time_point now, const LabelFont* font) {
  cairo_save(cr);
  cairo_rectangle(cr, static_cast<double>(damage.x0), static_cast<double>(damage.y0),
                  static_cast<double>(damage.x1 - damage.x0),
                  static_cast<double>(damage.y1 - damage.y0));
  cairo_clip(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  scene.paint(cr, now, font);
  cairo_restore(cr);
}

}  // namespace libquorvane::whiteboard::linux
