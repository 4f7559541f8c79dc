#include "src/tray/tray.h"

#include "libs/vqz_common/log/log.h"

namespace libquorvane::tray {
namespace {
constexpr std::string_view kTarget = "libquorvane::tray";
// The handler runs at least this often, so that a menu choice is acted on within about it.
constexpr auto kTick = std::chrono::milliseconds(100);
}  // namespace

TraySettings TraySettings::read(
    const std::function<std::string(std::string_view)>& builtin_setting) {
  return {builtin_setting("hide-tray") == "Y", builtin_setting("hide-stop-service") == "Y"};
}

TrayLoop::TrayLoop(TrayLayer& layer, TrayActions& actions, Clock now, std::string open_id,
                   std::optional<std::string> stop_id)
    : layer_(layer),
      actions_(actions),
      now_(std::move(now)),
      open_id_(std::move(open_id)),
      stop_id_(std::move(stop_id)) {}

LoopAnswer TrayLoop::on_event(bool first) {
  const auto next = now_() + kTick;
  if (first) {
    // Created once: a failure is not retried, the loop goes on without an icon.
    if (auto made = layer_.create_tray_icon(); made) {
      has_icon_ = true;
    } else {
      LOG_ERROR(kTarget, "Failed to create tray icon: {}", made.error().message());
    }
  }
  if (auto chosen = layer_.take_menu_event()) {
    if (stop_id_ && *chosen == *stop_id_) {
      if (!actions_.stop_service()) return 0;
    } else if (*chosen == open_id_) {
      actions_.open_main_window();
    }
  }
  // A click on the icon itself only shows the menu, which the desktop does.
  layer_.take_icon_event();
  return next;
}

int start_tray(const TrayStart& start, TrayLayer& layer, TrayActions& actions) {
  if (start.settings.hide_tray) return 0;
  auto icon = base::image::decode_png_rgba(start.icon_png);
  base::Result<void> set =
      icon ? layer.set_icon(*icon) : base::Result<void>(std::unexpected(icon.error()));
  if (!set) {
    LOG_DEBUG(kTarget, "{}, libquorvane::tray:src/tray:23:5", set.error().message());
    return 0;
  }
  layer.open_loop();
  // The texts follow the language at start; a later change shows after a restart.
  std::optional<std::string> stop_id;
  if (!start.settings.hide_stop_service)
    stop_id = layer.create_entry(start.translate("Stop service"));
  const std::string open_id = layer.create_entry(start.translate("Open"));
  layer.append_entry(open_id);
  if (stop_id) layer.append_entry(*stop_id);
  TrayLoop loop(layer, actions, start.now, open_id, stop_id);
  return layer.run([&](bool first) { return loop.on_event(first); });
}

}  // namespace libquorvane::tray
