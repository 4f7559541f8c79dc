#include "src/server/wayland/wayland_setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <thread>
#include <variant>

#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/timeout.h"
#include "src/server/wayland/wayland_texts.h"

namespace libquorvane::server::wayland {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kStagePrefix = "wl-stage:";
constexpr std::string_view kNoDisplayInfo = "Failed to get capturer display info";

std::string rects_text(const std::vector<DisplayRectangle>& rects) {
  std::string out = "[";
  for (std::size_t i = 0; i < rects.size(); ++i) {
    if (i != 0) out += ", ";
    out +=
        fmt::format("(({}, {}), {}, {})", rects[i].x, rects[i].y, rects[i].width, rects[i].height);
  }
  return out + "]";
}

// Runs `fn` on the lane and resumes the caller with its result; a throw is the task's failure.
template <class T>
asio::awaitable<std::variant<T, std::string>> on_pool(const vqz_common::runtime::BlockingLane& lane,
                                                      std::function<T()> fn) {
  try {
    auto job = lane.run([fn] { return fn(); });
    T value = co_await std::move(job);
    co_return std::variant<T, std::string>(std::in_place_index<0>, std::move(value));
  } catch (const std::exception& error) {
    co_return std::variant<T, std::string>(std::in_place_index<1>, error.what());
  }
}

}  // namespace

base::Error capturer_create_error(const base::Error& cause) {
  return cause.context("Failed to create capturer: ");
}

asio::awaitable<base::Result<void>> WaylandCapture::portal_input_new_session() {
  if (deps_.session->is_x11()) co_return base::Result<void>{};
  bool empty = true;
  if (table_mutex_.try_lock_shared()) {
    empty = table_.empty();
    table_mutex_.unlock_shared();
  } else {
    auto read =
        co_await on_pool<bool>(*deps_.blocking, [this] { return wayland_capture_is_empty(); });
    if (read.index() == 1) {
      co_return base::make_error(
          fmt::format("Wayland display state task failed: {}", std::get<1>(read)));
    }
    empty = std::get<0>(read);
  }
  if (!empty) co_return base::Result<void>{};

  if (deps_.session->is_server_role()) {
    deps_.screens->wayland_displays_cache_clear();
    const auto rect = deps_.screens->desktop_rect();
    if (!rect) {
      LOG_WARN(kWaylandTarget, "Failed to get desktop rect for uinput");
    } else {
      LOG_INFO(kWaylandTarget, "update mouse resolution: ({}, {}), ({}, {})", rect->left,
               rect->right, rect->top, rect->bottom);
      std::optional<base::Result<void>> outcome;
      if (deps_.update_mouse_resolution) {
        const auto ms =
            std::chrono::ceil<std::chrono::milliseconds>(deps_.mouse_update_timeout).count();
        outcome = co_await vqz_common::runtime::timeout_future(
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms)),
            deps_.update_mouse_resolution(*rect));
      } else {
        outcome = base::make_error("the input service is not available");
      }
      if (!outcome) {
        LOG_ERROR(kWaylandTarget, "Failed to update mouse resolution: {}", "deadline has elapsed");
      } else if (!*outcome) {
        LOG_ERROR(kWaylandTarget, "Failed to update mouse resolution: {}",
                  outcome->error().message());
      } else if (deps_.display_service != nullptr) {
        deps_.display_service->uinput_desktop_rect_store(*rect);
        deps_.display_service->display_rects_store(deps_.screens->display_rects());
      }
    }
  }

  auto setup = co_await on_pool<base::Result<void>>(*deps_.blocking,
                                                    [this] { return wayland_capture_setup(); });
  if (setup.index() == 1) {
    co_return base::make_error(
        fmt::format("Wayland display init task failed: {}", std::get<1>(setup)));
  }
  if (!std::get<0>(setup)) co_return std::get<0>(std::move(setup));

  const bool renewed = deps_.rdp != nullptr && deps_.rdp->session_renewed.exchange(false);
  if (renewed && !deps_.session->is_x11() && !deps_.session->is_server_role() &&
      deps_.setup_rdp_input) {
    auto input = co_await deps_.setup_rdp_input();
    if (!input) {
      LOG_ERROR(kWaylandTarget, "Failed to set up the portal input for the new session: {}",
                input.error().message());
    }
  }
  co_return base::Result<void>{};
}

base::Result<void> WaylandCapture::wayland_capture_setup() {
  std::lock_guard setup_lock(setup_mutex_);
  if (!wayland_capture_is_empty()) return {};
  {
    std::shared_lock lock(initialised_mutex_);
    if (pipewire_initialised_) {
      LOG_WARN(kWaylandTarget, "wayland_diag: Preventing duplicate PipeWire initialization");
      return {};
    }
  }
  auto listed = deps_.screens->display_list_all();
  if (!listed) return std::unexpected(listed.error());
  std::vector<pixora::common::Display> displays = std::move(*listed);

  LOG_DEBUG(kWaylandTarget, "Initializing displays with fill_displays()");
  auto filled = deps_.screens->fill_displays(displays);
  if (!filled) {
    const std::string& text = filled.error().message();
    if (text.starts_with(kStagePrefix)) {
      handshake_log_.log(text);
      const bool ubuntu = deps_.session->is_ubuntu_before_21();
      return base::make_error(
          wayland_error_peer_text(std::string_view(text).substr(kStagePrefix.size()), ubuntu));
    }
    return std::unexpected(filled.error());
  }

  LOG_DEBUG(kWaylandTarget, "Attempting to fix logical size with try_fix_logical_size()");
  if (deps_.session->is_server_process_running()) {
    fix_logical_sizes(displays);
  }

  std::size_t primary = 0;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    if (deps_.screens->is_primary(displays[i])) {
      primary = i;
      break;
    }
  }
  std::vector<vqz::DisplayInfo> infos;
  if (deps_.display_service != nullptr)
    infos = deps_.display_service->display_list_update(displays);
  for (auto& info : infos) info.cursor_embedded = false;
  std::vector<DisplayRectangle> rects;
  for (const auto& display : displays) {
    const auto [x, y] = pixora::common::display_origin(display);
    rects.push_back(
        {x, y, pixora::common::display_width(display), pixora::common::display_height(display)});
  }
  LOG_DEBUG(kWaylandTarget, "#displays={}, primary={}, rects: {}, cpus={}/{}", displays.size(),
            primary, rects_text(rects), std::thread::hardware_concurrency(),
            std::thread::hardware_concurrency());

  std::vector<std::shared_ptr<pixora::common::Capturer>> capturers;
  for (auto& display : displays) {
    auto made = deps_.screens->capturer_new(std::move(display));
    if (!made) return std::unexpected(made.error());  // those made so far close here
    capturers.push_back(std::move(*made));
  }
  std::unique_lock table_lock(table_mutex_);
  {
    std::unique_lock lock(initialised_mutex_);
    pipewire_initialised_ = true;
  }
  for (std::size_t i = 0; i < capturers.size(); ++i) {
    table_.emplace(i, CapturerDisplayInfo{rects, infos, capturers.size(), primary, i,
                                          std::move(capturers[i])});
  }
  return {};
}

void WaylandCapture::fix_logical_sizes(std::vector<pixora::common::Display>& displays) {
  const auto outputs = deps_.screens->wayland_displays();
  if (!outputs) return;
  for (auto& display : displays) {
    const auto* capturable =
        std::get_if<std::shared_ptr<const pixora::common::WaylandCapturable>>(&display);
    if (capturable == nullptr) continue;
    const auto& c = **capturable;
    const pixora::wayland::WaylandDisplayInfo* match = nullptr;
    for (const auto& output : outputs->displays) {
      if (output.x == c.x() && output.y == c.y()) {
        match = &output;
        break;
      }
    }
    if (match == nullptr || !match->logical_size) continue;
    if (static_cast<std::int64_t>(c.width()) != match->width ||
        static_cast<std::int64_t>(c.height()) != match->height) {
      LOG_DEBUG(kWaylandTarget,
                "Physical size of capturable ({}) does not match display info: ({}) - ({}). "
                "Skipping logical size fix.",
                fmt::format("{}, {}", c.x(), c.y()), fmt::format("{}, {}", c.width(), c.height()),
                fmt::format("{}, {}", match->width, match->height));
      continue;
    }
    const auto [lw, lh] = *match->logical_size;
    const auto old_height = deps_.screens->logical_height(display);
    if (static_cast<std::int64_t>(c.logical_width()) == lw && old_height && *old_height == lh) {
      continue;
    }
    LOG_WARN(kWaylandTarget,
             "Fixing logical size of capturable from {} to {} based on display info {}.",
             fmt::format("({}, {})", c.logical_width(), old_height.value_or(0)),
             fmt::format("({}, {})", lw, lh), pixora::wayland::debug_text(*match));
    display = deps_.screens->with_logical_size(display, lw, lh);
  }
}

bool WaylandCapture::wayland_capture_is_empty() {
  std::shared_lock lock(table_mutex_);
  return table_.empty();
}

base::Result<std::pair<std::vector<vqz::DisplayInfo>, std::size_t>>
WaylandCapture::capturer_display_info_get() {
  std::shared_lock lock(table_mutex_);
  if (table_.empty()) return base::make_error(std::string(kNoDisplayInfo));
  const auto& first = table_.begin()->second;
  return std::make_pair(first.displays, first.primary);
}

std::optional<CapturerDisplayInfo> WaylandCapture::record(std::size_t index) {
  std::shared_lock lock(table_mutex_);
  auto it = table_.find(index);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::size_t> WaylandCapture::keys() {
  std::shared_lock lock(table_mutex_);
  std::vector<std::size_t> out;
  for (const auto& [key, record] : table_) out.push_back(key);
  return out;
}

void WaylandCapture::add_user() {
  std::unique_lock lock(users_mutex_);
  ++users_;
}

void WaylandCapture::wayland_capture_release() {
  bool last = false;
  {
    std::unique_lock lock(users_mutex_);
    last = users_ <= 1;
    if (users_ > 0) --users_;
  }
  if (last) wayland_capture_clear();
}

void WaylandCapture::wayland_capture_clear() {
  if (deps_.session->is_x11()) return;
  std::map<std::size_t, CapturerDisplayInfo> closing;
  {
    std::unique_lock lock(table_mutex_);
    closing.swap(table_);
    std::unique_lock flag(initialised_mutex_);
    pipewire_initialised_ = false;
  }
  // The capturers close here, outside the table's lock.
}

void WaylandCapture::portal_session_release_if_unused() {
  if (deps_.session->remote_desktop_connection_left()) return;
  if (deps_.rdp == nullptr) return;
  std::shared_ptr<pixora::common::PortalSessionRecord> dropped;
  {
    std::lock_guard lock(deps_.rdp->mutex);
    auto& session = deps_.rdp->session;
    if (!session || !deps_.screens->restore_supported(*session)) return;
    const bool give_up =
        (deps_.session->is_server_process_running()) ||
        !deps_.session->get_local_option("wayland-remote-desktop-restore-token").empty();
    if (!give_up) return;
    dropped = std::move(session);
    deps_.rdp->stream_positions_known = false;
  }
  deps_.screens->wayland_displays_cache_clear();
}

bool WaylandCapture::portal_session_held() {
  if (deps_.rdp == nullptr) return false;
  std::lock_guard lock(deps_.rdp->mutex);
  return deps_.rdp->session != nullptr;
}

}  // namespace libquorvane::server::wayland
