#pragma once

// Where each portal stream lies on the desktop: from the portal, from a cache in the local
// options, by matching stream sizes with output sizes, or (several outputs of one size) by
// moving the pointer onto each candidate and watching which stream changes. Then the streams are
// ordered like the outputs, primary first.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "libs/pixora/src/wayland/display.h"
#include "libs/pixora/src/wayland/pipewire.h"
#include "libs/pixora/src/wayland/portal.h"

namespace pixora::wayland {

inline constexpr const char* kDisplayOffsetOption = "wayland-pipewire-display-offset";

// One capture target as the placement sees it; `index` is its place in the caller's list.
struct PositionTarget {
  std::size_t index = 0;
  bool x11 = false;
  std::size_t width = 0;
  std::size_t height = 0;
  bool physical_size_known = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool primary = false;
};

// "name-x-y-width-height" per output, joined with ";".
std::string display_key_of(const std::vector<WaylandDisplayInfo>& outputs);

struct DisplayOffsetCache {
  std::string display_key;
  std::string restore_token;
  std::vector<std::pair<std::int32_t, std::int32_t>> offsets;
};
// The option's JSON; nothing for anything that is not the object with its three members.
std::optional<DisplayOffsetCache> display_offset_cache_parse(std::string_view text);
std::string display_offset_cache_text(const DisplayOffsetCache& cache);

// Whether the top-left block (at most 36x36 pixels) of two packed 32-bit images differs in at
// least max(8, pixels / 8) pixels.
bool frames_differ(std::size_t width, std::span<const std::uint8_t> a,
                   std::span<const std::uint8_t> b);

// Pulls images of one stream of the second (cursor-drawing) session.
class ImageSource {
 public:
  virtual ~ImageSource() = default;
  virtual base::Result<PipewirePixels> pull(std::uint64_t timeout_ms) = 0;
};
// A second portal session with the cursor drawn into its streams.
class CursorSession {
 public:
  virtual ~CursorSession() = default;
  virtual std::size_t stream_count() const = 0;
  virtual base::Result<std::unique_ptr<ImageSource>> open(std::size_t stream) = 0;
};

struct PlacementEnv {
  LocalOptions* options = nullptr;
  std::function<base::Result<std::uint32_t>()> cursor_modes;
  std::function<base::Result<std::unique_ptr<CursorSession>>()> open_cursor_session;
  // Sends the pointer to a desktop position (gives up after 150 ms; only logged).
  std::function<void(std::int32_t, std::int32_t)> move_pointer;
};

// The placement over plain records: `streams` runs parallel to `targets`; both are changed in
// place (positions, order, entries dropped) and `positions_known` is read and set.
base::Result<void> place_streams(std::vector<PositionTarget>& targets,
                                 std::vector<PortalStream>& streams, const WaylandDisplays& outputs,
                                 std::atomic<bool>& positions_known, PlacementEnv& env);

// Writes the cache of the targets' positions (only while a ScreenCast restore token is stored).
void display_offset_cache_store(LocalOptions& options,
                                const std::vector<WaylandDisplayInfo>& outputs,
                                const std::vector<PositionTarget>& targets);

}  // namespace pixora::wayland
