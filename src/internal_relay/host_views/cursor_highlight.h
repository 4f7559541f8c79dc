#pragma once

// The mouse-position highlight on an X11 desktop: a small click-through yellow disc that a
// thread of its own moves with the pointer. At most one such thread runs per process; the switch
// is remembered in the local option "internal-highlight-cursor".

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/result.h"

namespace libquorvane::internal_relay {

inline constexpr std::string_view kHighlightOption = "internal-highlight-cursor";

// The disc's diameter for an XCURSOR_SIZE value: n × 3 / 2, at least 32; 36 without a positive
// decimal number.
int highlight_diameter(const std::optional<std::string>& xcursor_size);
// The disc's pixel: translucent (premultiplied) with a compositor, opaque yellow without one.
std::uint32_t highlight_colour(bool composited);

class CursorHighlight {
 public:
  struct Hooks {
    // The desktop is an X11 one (decided once per process).
    std::function<bool()> is_x11;
    // Stores the local option: "Y", or removed.
    std::function<void(bool on)> store_option;
  };
  explicit CursorHighlight(Hooks hooks);
  ~CursorHighlight();
  CursorHighlight(const CursorHighlight&) = delete;
  CursorHighlight& operator=(const CursorHighlight&) = delete;

  // On starts the thread unless one runs; off lets it end within one poll.
  void start(bool on);
  bool enabled() const { return enabled_.load(); }
  bool running() const { return running_.load(); }
  // Threads started so far.
  int threads_started() const { return threads_.load(); }
  // The disc's window while a pass shows it, else 0.
  std::uint32_t window() const { return window_.load(); }

 private:
  void thread_body();
  base::Result<void> pass();

  Hooks hooks_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> running_{false};
  std::atomic<int> threads_{0};
  std::atomic<int> alive_{0};
  std::atomic<std::uint32_t> window_{0};
};

// The process's highlight over the local options and the process's display server.
CursorHighlight& program_cursor_highlight();
void start_cursor_highlight(bool on);

}  // namespace libquorvane::internal_relay
