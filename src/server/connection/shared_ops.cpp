#include "src/server/connection/shared_ops.h"

#include <nlohmann/json.hpp>

#include "libs/vqz_common/log/log.h"
#include "src/privacy_mode/privacy_mode.h"
#include "src/server/connection/peer_version.h"

namespace libquorvane::server::connection {
namespace {

constexpr const char* kTarget = "libquorvane::server::connection";

bool is_video_service_name(std::string_view name) {
  return name.starts_with("monitor") || name.starts_with("camera");
}

}  // namespace

bool is_support_multi_clipboard(std::string_view peer_version, std::string_view peer_platform) {
  if (!peer_version_at_least(peer_version, "1.3.0")) return false;
  if (peer_platform.empty() || peer_platform == "iOS") return false;
  if (peer_platform != "Android") return true;
  return peer_version_at_least(peer_version, "1.3.3");
}

std::optional<vqz::Message> single_clipboard_fallback(std::string_view peer_version,
                                                      std::string_view peer_platform,
                                                      const vqz::MultiClipboards& clipboards) {
  if (is_support_multi_clipboard(peer_version, peer_platform)) return std::nullopt;
  for (const vqz::Clipboard& clipboard : clipboards.clipboards) {
    if (clipboard.format != vqz::ClipboardFormat::Text) continue;
    vqz::Message message;
    message.set_clipboard(clipboard);
    return message;
  }
  return std::nullopt;
}

bool server_subscribe_service(ServiceMap& services, std::string_view name,
                              const service::ServiceSubscriber& subscriber, bool on) {
  auto found = services.find(std::string(name));
  if (found == services.end() || !found->second) return false;
  service::Service& service = *found->second;
  if (service.is_subscribed(subscriber.id) == on) return false;
  if (on)
    service.subscribe(subscriber);
  else
    service.unsubscribe(subscriber.id);
  return true;
}

vqz::Message privacy_off_notice(const PrivacyOffResult& result, std::string_view impl_key) {
  using State = vqz::BackNotification_PrivacyModeState;
  std::string key(impl_key);
  if (result && *result) return privacy_mode::privacy_mode_reply(State::PrvOffSucceeded, "", key);
  if (!result) return privacy_mode::privacy_mode_reply(State::PrvOffFailed, "Not supported", key);
  const std::string& text = result->error().message();
  LOG_ERROR(kTarget, "Failed to turn off privacy mode {}", text);
  return privacy_mode::privacy_mode_reply(State::PrvOffFailed, text, key);
}

std::optional<std::int32_t> follow_cursor_display_target(
    bool multi_display, const std::vector<interfaces::DisplayRect>& displays,
    std::int32_t current_display, std::int32_t x, std::int32_t y) {
  if (multi_display) return std::nullopt;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const interfaces::DisplayRect& d = displays[i];
    // In 64 bits and doubles: a position far from the display never wraps into it.
    if (std::int64_t{x} < d.x || std::int64_t{y} < d.y) continue;
    const double dx = static_cast<double>(std::int64_t{x} - d.x) * d.scale;
    const double dy = static_cast<double>(std::int64_t{y} - d.y) * d.scale;
    if (!(dx < d.width) || !(dy < d.height)) continue;
    const auto index = static_cast<std::int32_t>(i);
    if (index == current_display) return std::nullopt;
    return index;
  }
  return std::nullopt;
}

void refresh_video_services(ServiceMap& services, std::optional<ScreenKind> source,
                            std::uint32_t index) {
  std::optional<std::string> wanted;
  if (source)
    wanted = (*source == ScreenKind::kCamera ? "camera" : "monitor") + std::to_string(index);
  for (auto& [name, service] : services) {
    if (wanted && name != *wanted) continue;
    if (!is_video_service_name(name) || !service) continue;
    (void)service->set_option("refresh", "1");
  }
}

std::string transfer_log_json(std::int32_t id, std::int32_t conn_id, std::string_view path,
                              bool dir) {
  nlohmann::ordered_json record;
  record["id"] = id;
  record["connId"] = conn_id;
  record["path"] = std::string(path);
  record["dir"] = dir;
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace libquorvane::server::connection
