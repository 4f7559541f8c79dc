#include "src/server/connection/sources.h"

namespace libquorvane::server::connection {

std::string video_service_name(ScreenKind kind, std::size_t index) {
  return (kind == ScreenKind::kCamera ? "camera" : "monitor") + std::to_string(index);
}

ScreenKind video_source_of(const Connection& conn) {
  return conn.is_view_camera ? ScreenKind::kCamera : ScreenKind::kDisplay;
}

std::size_t source_count(Connection&, ScreenKind) { return 0; }

bool switch_display_to(Connection&, std::int32_t) { return false; }

void update_video_subscriptions(ports::ServiceMap&, const service::ServiceSubscriber&, ScreenKind,
                                const std::vector<std::size_t>&, bool, bool) {}

std::size_t count_video_subscriptions(ports::ServerPort&, service::ConnectionId) { return 0; }

void register_service(ports::ServiceMap& services, std::shared_ptr<service::Service> service) {
  if (!service) return;
  std::string name = service->name();
  services[std::move(name)] = std::move(service);
}

std::vector<std::size_t> indices_of(const std::vector<std::int32_t>&) { return {}; }

bool forward_capture_request(const std::weak_ptr<ports::ServerPort>&, ports::Video&,
                             service::ConnectionId, ScreenKind, std::size_t, ports::CaptureRequest,
                             ports::CaptureReplySender) {
  return false;
}

asio::awaitable<void> handle_switch_display(Connection&, const vqz::SwitchDisplay&) { co_return; }

void handle_capture_displays(Connection&, const vqz::CaptureDisplays&) {}

}  // namespace libquorvane::server::connection
