#pragma once

// Which displays can be captured now: the X server's RandR monitors, or on Wayland the streams of
// the desktop-portal session the process holds, opened on first need and renewed once when a
// session inherited from an earlier connection no longer delivers.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "libs/base/result.h"
#include "libs/pixora/src/common/capturer.h"

namespace pixora::common {

// A portal screen-cast session held by the process; the Wayland side knows what is inside.
class PortalSessionRecord {
 public:
  virtual ~PortalSessionRecord() = default;
};

// What the Wayland side of the library supplies to the listing.
class PortalSessionSource {
 public:
  virtual ~PortalSessionSource() = default;
  // Asks the desktop portal for a screen-cast session with cursor capture off; may wait for the
  // user's consent.
  virtual base::Result<std::shared_ptr<PortalSessionRecord>> request_session() = 0;
  // The session's streams as capturables, in stream order; the first failure ends the turn.
  virtual base::Result<std::vector<std::shared_ptr<const WaylandCapturable>>> capturables(
      PortalSessionRecord& session) = 0;
  // Forgets the cached compositor output list.
  virtual void clear_display_cache() = 0;
};

// The portal session record the process holds: the composition root builds the one and hands it
// to the capture and the portal input. `mutex` guards `session` and is held only for short
// steps: a consent dialog runs under `request_mutex` alone, which only listings take, so that
// readers and releases of the record answer at once meanwhile.
struct RdpSessionInfo {
  std::mutex mutex;
  std::shared_ptr<PortalSessionRecord> session;
  std::mutex request_mutex;
  // Set before a stale session is replaced; the Wayland input set-up reads and clears it.
  std::atomic<bool> session_renewed{false};
  // Whether the streams' desktop positions are settled; cleared whenever the record is dropped.
  std::atomic<bool> stream_positions_known{false};
};

// Empties the record (under its lock); the session itself ends with its last holder.
void portal_state_drop(RdpSessionInfo& info);

// The Wayland listing over a record and a source; the failures go through `map_error`.
base::Result<std::vector<Display>> wayland_display_list(RdpSessionInfo& info,
                                                        PortalSessionSource& source,
                                                        const CaptureErrorHook& map_error = {});

// What a Wayland listing works on: the record, the portal it asks for sessions and the hook its
// failures go through.
struct WaylandListing {
  RdpSessionInfo& info;
  PortalSessionSource& source;
  const CaptureErrorHook& map_error;
};

// X11 monitors, or on Wayland (base::platform::linux::is_x11() false) the portal streams through
// `wayland`, which must then be given.
base::Result<std::vector<Display>> display_list_all(const WaylandListing* wayland = nullptr);

}  // namespace pixora::common
