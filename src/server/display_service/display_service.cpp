#include "src/server/display_service/display_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <exception>
#include <limits>
#include <variant>

#include "libs/base/platform/linux/display_server.h"
#include "libs/base/platform/process_role.h"
#include "libs/pixora/src/common/camera.h"
#include "libs/pixora/src/common/display_list.h"
#include "libs/pixora/src/wayland/outputs.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/timeout.h"
#include "src/platform/linux/xrandr.h"

namespace libquorvane::server::display_service {

namespace asio = boost::asio;

namespace {

std::int32_t saturate_i32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(value);
}

std::string rect_text(const pixora::wayland::DesktopRect& rect) {
  return fmt::format("({}, {}), ({}, {})", rect.left, rect.right, rect.top, rect.bottom);
}

}  // namespace

base::Result<std::vector<pixora::common::Display>> SystemDisplaySources::display_list_all() {
  return pixora::common::display_list_all();
}
bool SystemDisplaySources::is_x11() { return base::platform::linux::is_x11(); }
bool SystemDisplaySources::is_server_role() { return base::platform::is_server_role(); }
base::Result<std::vector<pixora::wayland::WaylandDisplayInfo>>
SystemDisplaySources::wayland_outputs() {
  return pixora::wayland::wayland_outputs_get();
}
std::size_t SystemDisplaySources::wayland_display_count() {
  auto displays = displays_.get();
  return displays ? displays->displays.size() : 0;
}
std::vector<vqz::DisplayInfo> SystemDisplaySources::camera_list() { return cameras_.list(); }
std::optional<vqz::Resolution> SystemDisplaySources::camera_resolution(std::size_t index) {
  if (index > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  auto resolution = cameras_.resolution(static_cast<std::uint32_t>(index));
  if (!resolution) return std::nullopt;
  return *resolution;
}

std::vector<vqz::Resolution> SystemDisplayModes::resolutions(std::string_view display) {
  std::vector<vqz::Resolution> out;
  for (const auto& mode : platform::linux::get_xrandr_resolutions(display)) {
    vqz::Resolution resolution;
    resolution.width = mode.width;
    resolution.height = mode.height;
    out.push_back(resolution);
  }
  return out;
}
base::Result<void> SystemDisplayModes::change_resolution(std::string_view display,
                                                         std::int32_t width, std::int32_t height) {
  return platform::linux::change_resolution_directly(display, static_cast<std::uint64_t>(width),
                                                     static_cast<std::uint64_t>(height));
}

DisplayServiceDeps DisplayServiceDeps::system(pixora::common::Cameras& cameras,
                                              pixora::wayland::WaylandDisplayCache& displays) {
  DisplayServiceDeps deps;
  deps.sources = std::make_shared<SystemDisplaySources>(cameras, displays);
  deps.modes = std::make_shared<SystemDisplayModes>();
  return deps;
}

std::vector<vqz::DisplayInfo> DisplayService::display_list_update(
    const std::vector<pixora::common::Display>& displays) {
  const bool logical_scale_mode = !deps_.sources->is_x11() && deps_.sources->is_server_role() &&
                                  deps_.sources->wayland_display_count() >= 2;
  std::vector<vqz::DisplayInfo> records;
  records.reserve(displays.size());
  for (const auto& display : displays) {
    vqz::DisplayInfo info;
    const auto [x, y] = pixora::common::display_origin(display);
    info.x = x;
    info.y = y;
    info.width = saturate_i32(pixora::common::display_width(display));
    info.height = saturate_i32(pixora::common::display_height(display));
    info.name = pixora::common::display_name(display);
    info.online = true;
    info.cursor_embedded = false;
    double scale = 1.0;
    if (const auto* capturable =
            std::get_if<std::shared_ptr<const pixora::common::WaylandCapturable>>(&display)) {
      const std::uint32_t logical = (*capturable)->logical_width();
      if (logical_scale_mode && logical != 0) {
        scale = static_cast<double>((*capturable)->width()) / static_cast<double>(logical);
      }
    }
    info.scale = scale;
    vqz::Resolution original;
    bool found = false;
    {
      std::unique_lock lock(original_.mutex);
      for (const auto& [name, entry] : original_.entries) {
        if (name == info.name) {
          original.width = entry.width;
          original.height = entry.height;
          found = true;
          break;
        }
      }
    }
    if (!found) {
      original.width = saturate_i32(std::round(info.width / scale));
      original.height = saturate_i32(std::round(info.height / scale));
    }
    info.original_resolution = original;
    records.push_back(std::move(info));
  }
  std::lock_guard lock(list_.mutex);
  if (list_.displays != records) {
    list_.displays = records;
    list_.synced = false;
  }
  return records;
}

std::vector<vqz::DisplayInfo> DisplayService::sync_displays_get() {
  std::lock_guard lock(list_.mutex);
  return list_.displays;
}

std::optional<vqz::Message> DisplayService::displays_and_cameras_info(
    std::size_t index, const std::optional<vqz::DisplayInfo>& given, bool is_camera) {
  vqz::DisplayInfo info;
  if (given) {
    info = *given;
  } else if (is_camera) {
    const auto cameras = deps_.sources->camera_list();
    if (index >= cameras.size()) return std::nullopt;
    info = cameras[index];
  } else {
    std::lock_guard lock(list_.mutex);
    if (index >= list_.displays.size()) return std::nullopt;
    info = list_.displays[index];
  }
  vqz::SupportedResolutions resolutions;
  if (is_camera) {
    if (auto resolution = deps_.sources->camera_resolution(index)) {
      resolutions.resolutions.push_back(*resolution);
    }
  } else if (!info.name.empty()) {
    resolutions.resolutions = deps_.modes->resolutions(info.name);
  }
  vqz::SwitchDisplay switch_display;
  switch_display.display = static_cast<std::int32_t>(index);
  switch_display.x = info.x;
  switch_display.y = info.y;
  switch_display.width = info.width;
  switch_display.height = info.height;
  switch_display.cursor_embedded = false;
  switch_display.resolutions = std::move(resolutions);
  if (info.original_resolution) switch_display.original_resolution = *info.original_resolution;
  vqz::Misc misc;
  misc.set_switch_display(std::move(switch_display));
  vqz::Message message;
  message.set_misc(std::move(misc));
  return message;
}

void DisplayService::display_resolution_change(const vqz::Resolution& requested,
                                               std::size_t index) {
  auto displays = deps_.sources->display_list_all();
  if (!displays || index >= displays->size()) return;
  const auto& display = (*displays)[index];
  const std::string name = pixora::common::display_name(display);
  const std::int32_t width = saturate_i32(pixora::common::display_width(display));
  const std::int32_t height = saturate_i32(pixora::common::display_height(display));
  {
    std::unique_lock lock(original_.mutex);
    bool found = false;
    for (auto& [entry_name, entry] : original_.entries) {
      if (entry_name == name) {
        entry.requested_width = requested.width;
        entry.requested_height = requested.height;
        found = true;
        break;
      }
    }
    if (!found) {
      original_.entries.emplace_back(
          name, OriginalResolution{width, height, requested.width, requested.height});
    }
  }
  auto changed = deps_.modes->change_resolution(name, requested.width, requested.height);
  if (!changed) {
    LOG_ERROR(kDisplayServiceTarget, "Failed to change resolution '{}' to ({},{}): {}", name,
              requested.width, requested.height, changed.error().message());
  }
}

void DisplayService::display_resolution_restore(std::size_t index) {
  auto displays = deps_.sources->display_list_all();
  if (!displays || index >= displays->size()) return;
  const std::string name = pixora::common::display_name((*displays)[index]);
  std::optional<OriginalResolution> original;
  {
    std::shared_lock lock(original_.mutex);
    for (const auto& [entry_name, entry] : original_.entries)
      if (entry_name == name) original = entry;
  }
  if (!original) return;
  vqz::Resolution size;
  size.width = original->width;
  size.height = original->height;
  display_resolution_change(size, index);
}

std::vector<std::pair<std::string, OriginalResolution>> DisplayService::original_resolutions() {
  std::shared_lock lock(original_.mutex);
  return original_.entries;
}

void DisplayService::clear_original_resolutions() {
  std::unique_lock lock(original_.mutex);
  original_.entries.clear();
}

bool DisplayService::send_if_unsynced(const service::PlainServiceHandle& service) {
  std::vector<vqz::DisplayInfo> copy;
  {
    std::lock_guard lock(list_.mutex);
    if (list_.synced) return false;
    list_.synced = true;
    copy = list_.displays;
  }
  vqz::PeerInfo peer_info;
  peer_info.displays = std::move(copy);
  vqz::Message message;
  message.set_peer_info(std::move(peer_info));
  service.send_to_all(std::move(message));
  LOG_INFO(kDisplayServiceTarget, "Displays changed");
  return true;
}

base::Result<void> DisplayService::run(const service::PlainServiceHandle& service) {
  auto& record = service.record();
  while (true) {
    if (!record.is_active() || !record.has_any_subscriber()) return {};
    if (record.has_pending()) {
      LOG_INFO(kDisplayServiceTarget, "Call snapshot of {} service", record.name());
      const std::uint64_t before = record.arrivals_so_far();
      // A viewer joining others makes the next run send the list to everyone, the newcomer
      // included: once taken in, it would otherwise hear of the displays only when they change.
      if (record.has_established()) {
        {
          std::lock_guard lock(list_.mutex);
          list_.synced = false;
        }
        record.merge_pending(before);
        return std::unexpected(base::Error(std::string(kNewSubscriber)));
      }
      record.merge_pending(before);
    }
    bool listed = true;
    if (deps_.sources->is_x11()) {
      auto displays = deps_.sources->display_list_all();
      if (displays) {
        display_list_update(*displays);
      } else {
        listed = false;
      }
    }
    if (listed) send_if_unsynced(service);
    if (record.has_any_subscriber() && !deps_.sources->is_x11() &&
        deps_.sources->is_server_role()) {
      layout_check();
    }
    deps_.sleeper->sleep(deps_.pass_pause);
  }
}

void DisplayService::layout_check() {
  const auto now = deps_.clock->now();
  {
    std::lock_guard lock(uinput_.mutex);
    if (uinput_.last_check &&
        (now < *uinput_.last_check || now - *uinput_.last_check < deps_.layout_check_interval)) {
      return;
    }
    uinput_.last_check = now;
  }
  auto outputs = deps_.sources->wayland_outputs();
  if (!outputs) {
    LOG_WARN(kDisplayServiceTarget, "Failed to get wayland displays: {}",
             outputs.error().message());
    return;
  }
  const auto rect = pixora::wayland::wayland_desktop_rect(*outputs);
  if (!rect) return;
  auto layout = pixora::wayland::wayland_display_rects(*outputs);
  bool changed = false;
  {
    std::lock_guard lock(remap_.mutex);
    changed = !remap_.peer_layout.empty() && remap_.peer_layout != layout;
    remap_.desktop_layout = layout;
    remap_.latest_layout = std::move(layout);
  }
  bool resolution_ok = false;
  {
    std::lock_guard lock(uinput_.mutex);
    resolution_ok = uinput_.last_rect && *uinput_.last_rect == *rect;
  }
  if (!resolution_ok) {
    LOG_INFO(kDisplayServiceTarget, "desktop layout changed, update mouse resolution: {}",
             rect_text(*rect));
    resolution_ok = update_mouse_resolution(*rect);
  }
  std::lock_guard lock(remap_.mutex);
  remap_.remap_active = changed && resolution_ok;
}

bool DisplayService::update_mouse_resolution(const pixora::wayland::DesktopRect& rect) {
  if (!deps_.update_mouse_resolution) {
    LOG_ERROR(kDisplayServiceTarget, "Failed to update mouse resolution: {}",
              "the input service is not available");
    return false;
  }
  std::optional<base::Result<void>> outcome;
  std::optional<asio::io_context> context;
  try {
    context.emplace(1);
  } catch (const std::exception& error) {
    LOG_ERROR(kDisplayServiceTarget, "Failed to build the event loop for the mouse update: {}",
              error.what());
    return false;
  }
  const auto limit = deps_.mouse_update_timeout;
  auto update = deps_.update_mouse_resolution;
  asio::co_spawn(
      *context,
      [&outcome, limit, update, rect]() -> asio::awaitable<void> {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
        outcome = co_await vqz_common::runtime::timeout_future(
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms)), update(rect));
      },
      [&outcome](std::exception_ptr error) {
        if (!error) return;
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          outcome = base::make_error(e.what());
        } catch (...) {
          outcome = base::make_error("the update failed");
        }
      });
  context->run();
  if (!outcome) {
    LOG_ERROR(kDisplayServiceTarget, "Failed to update mouse resolution: {}",
              "deadline has elapsed");
    return false;
  }
  if (!*outcome) {
    LOG_ERROR(kDisplayServiceTarget, "Failed to update mouse resolution: {}",
              outcome->error().message());
    return false;
  }
  std::lock_guard lock(uinput_.mutex);
  uinput_.last_rect = rect;
  return true;
}

void DisplayService::uinput_desktop_rect_store(const pixora::wayland::DesktopRect& rect) {
  std::lock_guard lock(uinput_.mutex);
  uinput_.last_rect = rect;
}

void DisplayService::display_rects_store(std::vector<pixora::wayland::DisplayRect> rects) {
  std::lock_guard lock(remap_.mutex);
  remap_.remap_active = false;
  remap_.peer_layout = std::move(rects);
  remap_.desktop_layout.clear();
}

}  // namespace libquorvane::server::display_service
