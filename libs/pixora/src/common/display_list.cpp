/*
 * Builds the list of capturable displays, choosing between X11 monitors and Wayland portal streams
 * at each call. The Wayland path reuses the session in the shared record or requests one and
 * stores it there, then turns its streams into displays. A drop can run at the same time, because
 * the record's lock is never held across calls to the source.
 */
#include "libs/pixora/src/common/display_list.h"

#include "libs/base/platform/linux/display_server.h"
#include "libs/vqz_common/log/log.h"

namespace pixora::common {
namespace {

constexpr std::string_view kLogTarget = "pixora::common";

}  // namespace

void portal_state_drop(RdpSessionInfo& info) {
  std::shared_ptr<PortalSessionRecord> dropped;
  {
    std::lock_guard lock(info.mutex);
    dropped = std::move(info.session);
    info.stream_positions_known = false;
  }
  // `dropped` ends here, outside the lock: its release may close descriptors and connections.
}

base::Result<std::vector<Display>> wayland_display_list(RdpSessionInfo& info,
                                                        PortalSessionSource& source,
                                                        const CaptureErrorHook& map_error) {
  // Held for the whole listing, so a second caller waits and then finds the stored session instead
  // of raising another consent request. It is taken before `info.mutex`.
  std::lock_guard request_lock(info.request_mutex);
  std::shared_ptr<PortalSessionRecord> session;
  {
    std::lock_guard lock(info.mutex);
    // The copied pointer keeps the session alive if `portal_state_drop` empties the record during
    // the listing.
    session = info.session;
  }
  // Limits the loop to two passes: a failing inherited session earns one fresh request, while a
  // failing fresh one returns its error.
  bool inherited = session != nullptr;
  for (;;) {
    if (!session) {
      auto fresh = source.request_session();
      if (!fresh) return std::unexpected(map_capture_error(map_error, fresh.error()));
      session = std::move(*fresh);
      std::shared_ptr<PortalSessionRecord> earlier;
      {
        std::lock_guard lock(info.mutex);
        earlier = std::exchange(info.session, session);
      }
    }
    auto capturables = source.capturables(*session);
    if (capturables) {
      std::vector<Display> displays;
      displays.reserve(capturables->size());
      for (auto& capturable : *capturables) displays.emplace_back(std::move(capturable));
      return displays;
    }
    {
      std::lock_guard lock(info.mutex);
      // A release that came meanwhile may already have emptied it, or a new session stands there.
      if (info.session == session) info.session.reset();
      info.stream_positions_known = false;
    }
    source.clear_display_cache();
    // Gives up this holder before the new request; a non-null pointer would also skip the request
    // on the next pass.
    session.reset();
    if (!inherited) return std::unexpected(map_capture_error(map_error, capturables.error()));
    LOG_WARN(kLogTarget,
             "The portal session of an earlier connection delivers no stream anymore, requesting "
             "a new one: {}",
             capturables.error().message());
    info.session_renewed = true;
    inherited = false;
  }
}

base::Result<std::vector<Display>> display_list_all(const WaylandListing* wayland) {
  if (!base::platform::linux::is_x11()) {
    if (wayland == nullptr)
      return base::make_error("No Wayland capture source is set up", base::ErrorKind::kNotFound);
    return wayland_display_list(wayland->info, wayland->source, wayland->map_error);
  }
  auto monitors = x11_display_list();
  if (!monitors) return std::unexpected(monitors.error());
  std::vector<Display> displays;
  displays.reserve(monitors->size());
  for (auto& monitor : *monitors) displays.emplace_back(std::move(monitor));
  return displays;
}

}  // namespace pixora::common
