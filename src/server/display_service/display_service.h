#pragma once

// The displays peers see: the shared list and its conversion from capture targets, the sizes
// displays had before a peer changed them, the per-display record a peer gets when it switches
// displays, and the "display" service body that sends the list whenever it changes. On Wayland
// in the server process the body also watches the desktop layout, keeps the virtual mouse's
// range over the whole desktop and records the layout the input side remaps positions by.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/clock.h"
#include "libs/base/result.h"
#include "libs/pixora/src/common/camera.h"
#include "libs/pixora/src/common/capturer.h"
#include "libs/pixora/src/wayland/display.h"
#include "proto/message.pb.h"
#include "src/server/service/service.h"

namespace libquorvane::server::display_service {

inline constexpr std::string_view kDisplayServiceTarget = "libquorvane::server::display_service";
using service::kNewSubscriber;

// The list peers see; `synced` is false while a change has not been sent yet.
struct SharedDisplayList {
  std::mutex mutex;
  std::vector<vqz::DisplayInfo> displays;
  bool synced = false;
};

// A display whose resolution a peer changed: the size it had first and the size last asked for.
struct OriginalResolution {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t requested_width = 0;
  std::int32_t requested_height = 0;
  bool operator==(const OriginalResolution&) const = default;
};

// By display name, in the order the names were first changed.
struct OriginalResolutions {
  std::shared_mutex mutex;
  std::vector<std::pair<std::string, OriginalResolution>> entries;
};

// The desktop rectangle the virtual mouse's range was last set to, and when the last layout check
// began.
struct UinputResolutionState {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> last_check;
  std::optional<pixora::wayland::DesktopRect> last_rect;
};

// How absolute pointer positions are remapped on Wayland. `peer_layout` is the layout the peer's
// coordinates refer to (set when the input of a new session is prepared), `desktop_layout` the
// layout as last read from the compositor, `latest_layout` the same kept for the next session.
// `remap_active` is true while the two differ and the virtual mouse covers the current desktop.
struct DisplayLayoutRemap {
  std::mutex mutex;
  bool remap_active = false;
  std::vector<pixora::wayland::DisplayRect> peer_layout;
  std::vector<pixora::wayland::DisplayRect> desktop_layout;
  std::vector<pixora::wayland::DisplayRect> latest_layout;
};

using MouseResolutionUpdate =
    std::function<boost::asio::awaitable<base::Result<void>>(pixora::wayland::DesktopRect)>;

// What the display service reads from the rest of the program; tests hand in their own.
// What the display service reads of the desktop: its displays, the display server and this
// process's role, the compositor's outputs and the cameras.
class DisplaySources {
 public:
  virtual ~DisplaySources() = default;
  virtual base::Result<std::vector<pixora::common::Display>> display_list_all() = 0;
  virtual bool is_x11() = 0;
  virtual bool is_server_role() = 0;
  // The compositor's outputs, read afresh (the layout check).
  virtual base::Result<std::vector<pixora::wayland::WaylandDisplayInfo>> wayland_outputs() = 0;
  // How many outputs the cached Wayland display list holds (the scale rule).
  virtual std::size_t wayland_display_count() = 0;
  // Cameras as displays, and one camera's resolution (none when it cannot be read).
  virtual std::vector<vqz::DisplayInfo> camera_list() = 0;
  virtual std::optional<vqz::Resolution> camera_resolution(std::size_t index) = 0;
};

// The modes a display can be set to, and the setting of one.
class DisplayModes {
 public:
  virtual ~DisplayModes() = default;
  virtual std::vector<vqz::Resolution> resolutions(std::string_view display) = 0;
  virtual base::Result<void> change_resolution(std::string_view display, std::int32_t width,
                                               std::int32_t height) = 0;
};

// The real ones: RandR or the portal streams, the compositor, the process's cameras. Tests that
// run on a real desktop override single answers.
class SystemDisplaySources : public DisplaySources {
 public:
  // `cameras` and `displays` (the capture's Wayland display cache) outlive this.
  SystemDisplaySources(pixora::common::Cameras& cameras,
                       pixora::wayland::WaylandDisplayCache& displays)
      : cameras_(cameras), displays_(displays) {}
  base::Result<std::vector<pixora::common::Display>> display_list_all() override;
  bool is_x11() override;
  bool is_server_role() override;
  base::Result<std::vector<pixora::wayland::WaylandDisplayInfo>> wayland_outputs() override;
  std::size_t wayland_display_count() override;
  std::vector<vqz::DisplayInfo> camera_list() override;
  std::optional<vqz::Resolution> camera_resolution(std::size_t index) override;

 private:
  pixora::common::Cameras& cameras_;
  pixora::wayland::WaylandDisplayCache& displays_;
};

// xrandr.
class SystemDisplayModes final : public DisplayModes {
 public:
  std::vector<vqz::Resolution> resolutions(std::string_view display) override;
  base::Result<void> change_resolution(std::string_view display, std::int32_t width,
                                       std::int32_t height) override;
};

struct DisplayServiceDeps {
  std::shared_ptr<DisplaySources> sources;
  std::shared_ptr<DisplayModes> modes;
  // The input side's update of the virtual mouse's range.
  MouseResolutionUpdate update_mouse_resolution;
  // The input side's record of the layouts it remaps positions by (which outlives the service);
  // none: the service keeps one of its own.
  DisplayLayoutRemap* layout_remap = nullptr;
  const base::Clock* clock = &base::system_clock();
  service::Sleeper* sleeper = &service::system_sleeper();
  std::chrono::nanoseconds pass_pause = std::chrono::milliseconds(300);
  std::chrono::nanoseconds layout_check_interval = std::chrono::milliseconds(1500);
  std::chrono::nanoseconds mouse_update_timeout = std::chrono::seconds(3);

  // The real program: SystemDisplaySources and SystemDisplayModes; no mouse update until the
  // input side hands its own in.
  static DisplayServiceDeps system(pixora::common::Cameras& cameras,
                                   pixora::wayland::WaylandDisplayCache& displays);
};

class DisplayService {
 public:
  explicit DisplayService(DisplayServiceDeps deps)
      : deps_(std::move(deps)), remap_(deps_.layout_remap ? *deps_.layout_remap : own_remap_) {}

  // Builds the records for `displays` and stores them when they differ from the shared list
  // (which then counts as not sent yet). Returns the records.
  std::vector<vqz::DisplayInfo> display_list_update(
      const std::vector<pixora::common::Display>& displays);
  std::vector<vqz::DisplayInfo> sync_displays_get();

  // The display-switch message of one display or camera; nothing when the index is out of range.
  std::optional<vqz::Message> displays_and_cameras_info(
      std::size_t index, const std::optional<vqz::DisplayInfo>& given, bool is_camera);

  // A peer's request to change a display's resolution: remembers the size the display had
  // first, then sets the mode.
  void display_resolution_change(const vqz::Resolution& requested, std::size_t index);
  // A peer's request to put a display back: the size it had before the first change, when a peer
  // changed it; otherwise nothing happens.
  void display_resolution_restore(std::size_t index);

  // The "display" service body: passes every 300 ms while the service is active and has
  // subscribers, and sends the list to all of them when its content changed. Newcomers beside
  // established subscribers make everybody get the list again: the body then returns
  // "new subscriber" and is called afresh.
  base::Result<void> run(const service::PlainServiceHandle& service);

  // One Wayland layout check (at most one per 1.5 s).
  void layout_check();

  // What the input side stores when it prepares a new Wayland session.
  void uinput_desktop_rect_store(const pixora::wayland::DesktopRect& rect);
  void display_rects_store(std::vector<pixora::wayland::DisplayRect> rects);

  // The table the end of the last session puts back and empties.
  std::vector<std::pair<std::string, OriginalResolution>> original_resolutions();
  void clear_original_resolutions();

  SharedDisplayList& shared_display_list() { return list_; }
  UinputResolutionState& uinput_resolution_state() { return uinput_; }
  DisplayLayoutRemap& display_layout_remap() { return remap_; }
  const DisplayServiceDeps& deps() const { return deps_; }

 private:
  bool send_if_unsynced(const service::PlainServiceHandle& service);
  bool update_mouse_resolution(const pixora::wayland::DesktopRect& rect);

  DisplayServiceDeps deps_;
  SharedDisplayList list_;
  OriginalResolutions original_;
  UinputResolutionState uinput_;
  DisplayLayoutRemap own_remap_;
  DisplayLayoutRemap& remap_;
};

}  // namespace libquorvane::server::display_service
