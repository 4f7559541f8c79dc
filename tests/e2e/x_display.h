#pragma once

// The X displays of the end-to-end tests, looked at and driven from the test: an Xvfb with a
// session bus beside it for a window of the program, xdotool and the screen's pixels (through
// import) on a display, and the top-level window of a title.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/process.h"
#include "tests/support/dbus_session.h"
#include "tests/support/xvfb.h"

namespace e2e_x {

// An X display of `screen` and a session bus that starts no service on a call, for a window of
// the program.
inline void start_display_and_bus(const test_support::XvfbOptions& screen,
                                  std::unique_ptr<test_support::Xvfb>& display,
                                  std::unique_ptr<test_support::DbusSession>& bus) {
  auto x = test_support::Xvfb::start(screen);
  ASSERT_TRUE(x) << x.error().message();
  display = std::move(*x);
  auto started = test_support::DbusSession::start(test_support::DbusSession::Activation::kNone);
  ASSERT_TRUE(started) << started.error().message();
  bus = std::move(*started);
}

// A box on a screen.
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// Runs xdotool with `args` on `display`; its output, or none when it could not be run.
inline std::optional<base::ProcessOutput> xdotool(const test_support::Xvfb& display,
                                                  std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  base::ProcessOptions options;
  options.env = display.env();
  auto r = base::run_process(args, options);
  if (!r) return std::nullopt;
  return *r;
}

// The screen of `display` (or its `region`) as packed RGB, 3 bytes a pixel row by row; empty
// when import failed.
inline std::string screen_rgb(const test_support::Xvfb& display,
                              const std::optional<Rect>& region = std::nullopt) {
  std::vector<std::string> args{"import", "-display", display.display(), "-window", "root"};
  if (region)
    args.insert(args.end(),
                {"-crop", std::to_string(region->w) + "x" + std::to_string(region->h) + "+" +
                              std::to_string(region->x) + "+" + std::to_string(region->y)});
  args.insert(args.end(), {"-depth", "8", "rgb:-"});
  base::ProcessOptions options;
  options.env = display.env();
  auto r = base::run_process(args, options);
  if (!r || r->exit_code != 0) return {};
  return std::move(r->out);
}

// A connection to a display of the test, made with that display's cookie (the process's own
// XAUTHORITY is left as it was); closed when it goes.
struct XConnection {
  explicit XConnection(const test_support::Xvfb& display) {
    // xcb reads the cookie's file from XAUTHORITY as it connects.
    const char* was = std::getenv("XAUTHORITY");
    const std::optional<std::string> before = was ? std::optional<std::string>(was) : std::nullopt;
    ::setenv("XAUTHORITY", display.xauthority().c_str(), 1);
    c = xcb_connect(display.display().c_str(), nullptr);
    if (before)
      ::setenv("XAUTHORITY", before->c_str(), 1);
    else
      ::unsetenv("XAUTHORITY");
  }
  ~XConnection() { xcb_disconnect(c); }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  bool ok() const { return xcb_connection_has_error(c) == 0; }
  xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }
  xcb_connection_t* c;
};

// A top-level window and where it lies.
struct Window {
  xcb_window_t id = 0;
  Rect rect;
};

// The top-level window titled `title`, if there is one.
inline std::optional<Window> window_named(XConnection& x, const std::string& title) {
  auto tree = xcb_query_tree_reply(x.c, xcb_query_tree(x.c, x.root()), nullptr);
  if (!tree) return std::nullopt;
  std::optional<Window> found;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
    auto prop = xcb_get_property_reply(
        x.c, xcb_get_property(x.c, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 256),
        nullptr);
    if (!prop) continue;
    const std::string name(static_cast<const char*>(xcb_get_property_value(prop)),
                           xcb_get_property_value_length(prop));
    std::free(prop);
    if (name != title) continue;
    auto g = xcb_get_geometry_reply(x.c, xcb_get_geometry(x.c, children[i]), nullptr);
    if (!g) continue;
    found = Window{children[i], Rect{g->x, g->y, g->width, g->height}};
    std::free(g);
  }
  std::free(tree);
  return found;
}

}  // namespace e2e_x
