#pragma once

// The server's Wayland capture set-up: one shared table, filled once, with the display list and
// an open capturer per display, that every video service reads from; the last video service
// that stops empties it. Also the virtual mouse's range for a new session, the portal input of a
// renewed portal session, and giving the portal session up when no remote-desktop connection is
// left.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "libs/pixora/src/common/capturer.h"
#include "libs/pixora/src/common/display_list.h"
#include "libs/pixora/src/wayland/display.h"
#include "libs/vqz_common/runtime/blocking_pool.h"
#include "proto/message.pb.h"
#include "src/server/display_service/display_service.h"
#include "src/server/wayland/wayland_texts.h"

namespace libquorvane::server::wayland {

inline constexpr std::string_view kWaylandTarget = "libquorvane::server::wayland";

struct DisplayRectangle {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::size_t width = 0;
  std::size_t height = 0;
  bool operator==(const DisplayRectangle&) const = default;
};

// One display's record of the shared table.
struct CapturerDisplayInfo {
  std::vector<DisplayRectangle> rects;
  std::vector<vqz::DisplayInfo> displays;
  std::size_t num = 0;
  std::size_t primary = 0;
  std::size_t current = 0;
  std::shared_ptr<pixora::common::Capturer> capturer;
};

// What the Wayland capture asks about this process and its session.
class WaylandSession {
 public:
  virtual ~WaylandSession() = default;
  virtual bool is_x11() = 0;
  virtual bool is_server_role() = 0;
  virtual bool is_server_process_running() = 0;
  // Whether the peer text of a failure must be the Ubuntu 21.04 key.
  virtual bool is_ubuntu_before_21() = 0;
  virtual std::string get_local_option(const std::string& key) = 0;
  // Whether an authorised remote-desktop connection (kind 0) remains.
  virtual bool remote_desktop_connection_left() = 0;
};

// The compositor's displays, the portal streams behind them and their capturers.
class WaylandScreens {
 public:
  virtual ~WaylandScreens() = default;
  virtual base::Result<std::vector<pixora::common::Display>> display_list_all() = 0;
  // Places the portal streams of `displays`, moving the pointer where it must look.
  virtual base::Result<void> fill_displays(std::vector<pixora::common::Display>& displays) = 0;
  virtual std::shared_ptr<const pixora::wayland::WaylandDisplays> wayland_displays() = 0;
  virtual void wayland_displays_cache_clear() = 0;
  // The display with the logical size of a compositor output (Wayland displays only).
  virtual pixora::common::Display with_logical_size(const pixora::common::Display& display,
                                                    std::int32_t width, std::int32_t height) = 0;
  virtual std::optional<std::int32_t> logical_height(const pixora::common::Display& display) = 0;
  virtual bool is_primary(const pixora::common::Display& display) = 0;
  virtual base::Result<std::unique_ptr<pixora::common::Capturer>> capturer_new(
      pixora::common::Display display) = 0;
  virtual std::optional<pixora::wayland::DesktopRect> desktop_rect() = 0;
  virtual std::vector<pixora::wayland::DisplayRect> display_rects() = 0;
  // Whether the portal session may be restored without a dialog.
  virtual bool restore_supported(pixora::common::PortalSessionRecord& record) = 0;
};

struct WaylandSetupDeps {
  std::shared_ptr<WaylandSession> session;
  std::shared_ptr<WaylandScreens> screens;
  // The input side (built elsewhere): the virtual mouse's range and the portal input.
  display_service::MouseResolutionUpdate update_mouse_resolution;
  std::function<boost::asio::awaitable<base::Result<void>>()> setup_rdp_input;
  // The portal session record.
  pixora::common::RdpSessionInfo* rdp = nullptr;
  display_service::DisplayService* display_service = nullptr;
  // The set-up's blocking steps.
  std::optional<vqz_common::runtime::BlockingLane> blocking;
  std::chrono::nanoseconds mouse_update_timeout = std::chrono::seconds(3);
};

class WaylandCapture {
 public:
  explicit WaylandCapture(WaylandSetupDeps deps) : deps_(std::move(deps)) {}

  // What every video-service run and every login awaits first: on Wayland, sets the table up
  // when it is empty (blocking steps on the blocking pool).
  boost::asio::awaitable<base::Result<void>> portal_input_new_session();
  base::Result<void> wayland_capture_setup();
  bool wayland_capture_is_empty();
  // The display list and the primary index, or "Failed to get capturer display info".
  base::Result<std::pair<std::vector<vqz::DisplayInfo>, std::size_t>> capturer_display_info_get();
  // A copy of one record (its capturer shared), nothing when the table has no such key.
  std::optional<CapturerDisplayInfo> record(std::size_t index);
  std::vector<std::size_t> keys();
  void add_user();
  void wayland_capture_release();
  void wayland_capture_clear();
  void portal_session_release_if_unused();
  // Whether the process holds a portal session.
  bool portal_session_held();

 private:
  void fix_logical_sizes(std::vector<pixora::common::Display>& displays);

  WaylandSetupDeps deps_;
  // Serialises set-ups; the table's own lock is taken only to read it or to fill it in one step,
  // never through a consent dialog or a pipeline start.
  std::mutex setup_mutex_;
  std::shared_mutex table_mutex_;
  std::map<std::size_t, CapturerDisplayInfo> table_;
  std::shared_mutex initialised_mutex_;
  bool pipewire_initialised_ = false;
  std::shared_mutex users_mutex_;
  std::uint64_t users_ = 0;
  HandshakeFailureLog handshake_log_{base::system_clock()};
};

// "Failed to create capturer: " + cause.
base::Error capturer_create_error(const base::Error& cause);

}  // namespace libquorvane::server::wayland
