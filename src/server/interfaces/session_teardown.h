#pragma once

// What the end of an authorised session asks of the subsystems beside the connection: the codec
// choice and the video quality state, the input service's per-connection set, the desktop
// changes kept for the duration of the sessions (wallpaper, display resolutions, the Wayland
// screen-sharing session) and the whiteboard overlay.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libs/base/result.h"

namespace libquorvane::server::interfaces {

// A display whose resolution a session changed, with what it had before.
struct ChangedResolution {
  std::string display;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const ChangedResolution&) const = default;
};

class SessionTeardown {
 public:
  virtual ~SessionTeardown() = default;

  // Codec negotiation: forgets the codec preferences this connection contributed.
  virtual void remove_codec_preferences(std::int32_t conn_id) = 0;
  // Video quality state, under its lock: the connection's entry goes.
  virtual void video_quality_on_connection_close(std::int32_t conn_id) = 0;
  // Input service: marks the connection in (true) or out of (false) its per-connection set.
  virtual void set_connection_flag(std::int32_t conn_id, bool on) = 0;

  // Empties the wallpaper holder; the remover it held puts the saved pictures back (and logs
  // its own failures).
  virtual void clear_wallpaper() = 0;

  // The changed-resolution table of the display service, read under its read lock, in table
  // order.
  virtual std::vector<ChangedResolution> changed_resolutions() = 0;
  // Empties that table under its write lock.
  virtual void clear_changed_resolutions() = 0;
  // Sets a display's mode.
  virtual base::Result<void> change_resolution(const std::string& display, std::int32_t width,
                                               std::int32_t height) = 0;

  // Whether the portal-session holder of the screen capture holds a session.
  virtual bool has_portal_session() = 0;
  // Closes the held portal session under the screen capture's own conditions (runs on the
  // "portal-session-close" thread, after the caller saw no remote-desktop session left).
  virtual void close_portal_session() = 0;

  // Whiteboard overlay: removes the named item. Only a teardown beside the overlay's client has
  // one to remove.
  virtual void remove_whiteboard_item(const std::string& /*name*/) {}
};

// The program's answers: the wallpaper holder is the platform's; the other subsystems are not
// built yet and each logs that once: nothing was changed, so there is nothing to restore, no table
// entry and no portal session.
class ProgramSessionTeardown final : public SessionTeardown {
 public:
  void remove_codec_preferences(std::int32_t conn_id) override;
  void video_quality_on_connection_close(std::int32_t conn_id) override;
  void set_connection_flag(std::int32_t conn_id, bool on) override;
  void clear_wallpaper() override;
  std::vector<ChangedResolution> changed_resolutions() override;
  void clear_changed_resolutions() override {}
  base::Result<void> change_resolution(const std::string& display, std::int32_t width,
                                       std::int32_t height) override;
  bool has_portal_session() override;
  void close_portal_session() override {}

 private:
  std::atomic<bool> codec_{false}, quality_{false}, input_{false}, resolutions_{false},
      portal_{false};
};

}  // namespace libquorvane::server::interfaces
