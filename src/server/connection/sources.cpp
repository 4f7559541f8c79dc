#include "src/server/connection/sources.h"

#include <algorithm>
#include <limits>
#include <set>

#include "libs/vqz_common/log/log.h"
#include "src/server/connection/main_loop.h"
#include "src/server/connection/peer_version.h"

namespace libquorvane::server::connection {
namespace {

bool is_video_service_name(std::string_view name) {
  return name.starts_with("monitor") || name.starts_with("camera");
}

interfaces::VideoSource video_port_source(ScreenKind kind) {
  return kind == ScreenKind::kCamera ? interfaces::VideoSource::kCamera
                                     : interfaces::VideoSource::kMonitor;
}

// Starts and enters the source's video service unless the table has it. Whether it is there now.
bool ensure_video_service(interfaces::ServiceMap& services, interfaces::Video* video,
                          ScreenKind kind, std::size_t index) {
  const std::string name = video_service_name(kind, index);
  if (services.contains(name)) return true;
  if (!video) return false;
  auto created = video->video_service_new(video_port_source(kind), index);
  if (!created) return false;
  register_service(services, std::move(created));
  return services.contains(name);
}

enum class SwitchOutcome { kSwitched, kRefused, kServerGone };

SwitchOutcome switch_source(Connection& conn, std::int32_t index) {
  const ScreenKind kind = video_source_of(conn);
  const std::size_t count = source_count(conn, kind);
  if (index < 0 || static_cast<std::size_t>(index) >= count) {
    LOG_WARN(kTarget, "Ignore switch to invalid {} index {}, available source count: {}",
             kind == ScreenKind::kCamera ? "Camera" : "Monitor", index, count);
    return SwitchOutcome::kRefused;
  }
  if (!conn.server) return SwitchOutcome::kServerGone;
  const auto wanted = static_cast<std::size_t>(index);
  const std::string new_name = video_service_name(kind, wanted);
  const std::string old_name =
      conn.current_display < 0
          ? std::string()
          : video_service_name(kind, static_cast<std::size_t>(conn.current_display));
  // Peers before 1.2.4 watch one source at a time.
  const bool leave_old = !peer_version_at_least(conn.peer_version(), "1.2.4");
  bool switched = false;
  const bool reached =
      conn.server->with_services(interfaces::ServerLock::kWrite, [&](auto& services) {
        if (!ensure_video_service(services, conn.deps.video.get(), kind, wanted)) {
          LOG_WARN(kTarget, "No video service for {}", new_name);
          return;
        }
        if (leave_old && old_name != new_name) {
          server_subscribe_service(services, old_name, conn.subscriber, false);
        }
        server_subscribe_service(services, new_name, conn.subscriber, true);
        switched = true;
      });
  if (!reached) return SwitchOutcome::kServerGone;
  if (!switched) return SwitchOutcome::kRefused;
  conn.current_display = index;
  return SwitchOutcome::kSwitched;
}

}  // namespace

std::string video_service_name(ScreenKind kind, std::size_t index) {
  return (kind == ScreenKind::kCamera ? "camera" : "monitor") + std::to_string(index);
}

ScreenKind video_source_of(const Connection& conn) {
  return conn.is_view_camera ? ScreenKind::kCamera : ScreenKind::kDisplay;
}

std::size_t source_count(Connection& conn, ScreenKind kind) {
  if (kind == ScreenKind::kCamera) return conn.deps.video ? conn.deps.video->camera_count() : 0;
  return conn.deps.displays ? conn.deps.displays->current().size() : 0;
}

bool switch_display_to(Connection& conn, std::int32_t index) {
  return switch_source(conn, index) == SwitchOutcome::kSwitched;
}

void update_video_subscriptions(interfaces::ServiceMap& services,
                                const service::ServiceSubscriber& subscriber, ScreenKind kind,
                                const std::vector<std::size_t>& indices, bool subscribe_listed,
                                bool unsubscribe_unlisted) {
  std::set<std::string> listed;
  for (std::size_t index : indices) listed.insert(video_service_name(kind, index));
  for (auto& [name, service] : services) {
    if (!service || !is_video_service_name(name)) continue;
    if (listed.contains(name)) {
      if (subscribe_listed && !service->is_subscribed(subscriber.id)) {
        service->subscribe(subscriber);
      }
    } else if (unsubscribe_unlisted && service->is_subscribed(subscriber.id)) {
      service->unsubscribe(subscriber.id);
    }
  }
}

std::size_t count_video_subscriptions(interfaces::ServerPort& server, service::ConnectionId id) {
  std::size_t count = 0;
  server.with_services(interfaces::ServerLock::kRead, [&](auto& services) {
    for (const auto& [name, service] : services) {
      if (service && is_video_service_name(name) && service->is_subscribed(id)) ++count;
    }
  });
  return count;
}

void register_service(interfaces::ServiceMap& services, std::shared_ptr<service::Service> service) {
  if (!service) return;
  std::string name = service->name();
  services[std::move(name)] = std::move(service);
}

std::vector<std::size_t> indices_of(const std::vector<std::int32_t>& indices) {
  std::vector<std::size_t> out;
  out.reserve(indices.size());
  for (std::int32_t index : indices) {
    out.push_back(index < 0 ? std::numeric_limits<std::size_t>::max()
                            : static_cast<std::size_t>(index));
  }
  return out;
}

bool forward_capture_request(const std::weak_ptr<interfaces::ServerPort>& server,
                             interfaces::Video& video, service::ConnectionId conn_id,
                             ScreenKind kind, std::size_t index, interfaces::CaptureRequest request,
                             interfaces::CaptureReplySender reply) {
  auto held = server.lock();
  if (!held) {
    reply.reset();
    return false;
  }
  const std::string name = video_service_name(kind, index);
  bool watched = false;
  held->with_services(interfaces::ServerLock::kRead, [&](auto& services) {
    auto found = services.find(name);
    watched = found != services.end() && found->second && found->second->is_subscribed(conn_id);
  });
  if (!watched) {
    reply.reset();
    return false;
  }
  video.hand_capture_request(name, std::move(request), std::move(reply));
  held->with_services(interfaces::ServerLock::kRead, [&](auto& services) {
    auto found = services.find(name);
    if (found != services.end() && found->second) found->second->set_option("refresh", "1");
  });
  return true;
}

asio::awaitable<void> handle_switch_display(Connection& conn, const vqz::SwitchDisplay& request) {
  if (request.display == conn.current_display) co_return;
  const SwitchOutcome outcome = switch_source(conn, request.display);
  if (outcome == SwitchOutcome::kRefused) co_return;
  interfaces::SessionServices* services = conn.deps.session_services.get();
  if (outcome == SwitchOutcome::kSwitched && services && !conn.is_view_camera &&
      request.width != 0 && request.height != 0) {
    vqz::Resolution size;
    size.width = request.width;
    size.height = request.height;
    services->change_resolution(conn.current_display, request.display, size);
  }
  if (!services) co_return;
  if (auto info = services->display_info(conn.current_display, conn.is_view_camera)) {
    co_await send_message(conn, *info);
  }
}

void handle_capture_displays(Connection& conn, const vqz::CaptureDisplays& request) {
  const ScreenKind kind = video_source_of(conn);
  const std::size_t count = source_count(conn, kind);
  std::size_t dropped = 0;
  // Each source once, however often the peer names it.
  auto valid = [&](const std::vector<std::int32_t>& list) {
    std::set<std::size_t> kept;
    for (std::size_t index : indices_of(list)) {
      if (index < count)
        kept.insert(index);
      else
        ++dropped;
    }
    return std::vector<std::size_t>(kept.begin(), kept.end());
  };
  const std::vector<std::size_t> add = valid(request.add);
  const std::vector<std::size_t> sub = valid(request.sub);
  const std::vector<std::size_t> set = valid(request.set);
  if (dropped > 0) {
    LOG_WARN(kTarget, "Ignore {} invalid {} indices, available source count: {}", dropped,
             kind == ScreenKind::kCamera ? "camera" : "display", count);
  }

  enum class Apply { kAdd, kSub, kSet } apply = Apply::kSet;
  const std::vector<std::size_t>* list = &set;
  if (!request.add.empty()) {
    apply = Apply::kAdd;
    list = &add;
  } else if (!request.sub.empty()) {
    apply = Apply::kSub;
    list = &sub;
  }
  // A list the peer sent that held only invalid indices changes nothing; a request with no list
  // at all is an empty `set`.
  if (list->empty() && (apply != Apply::kSet || !request.set.empty())) return;
  if (!conn.server) return;

  const bool reached =
      conn.server->with_services(interfaces::ServerLock::kWrite, [&](auto& services) {
        for (std::size_t index : *list) {
          ensure_video_service(services, conn.deps.video.get(), kind, index);
        }
        switch (apply) {
          case Apply::kAdd:
            update_video_subscriptions(services, conn.subscriber, kind, *list, true, false);
            break;
          case Apply::kSub:
            for (std::size_t index : *list) {
              server_subscribe_service(services, video_service_name(kind, index), conn.subscriber,
                                       false);
            }
            break;
          case Apply::kSet:
            update_video_subscriptions(services, conn.subscriber, kind, *list, true, true);
            break;
        }
      });
  if (!reached) return;

  conn.multi_display = count_video_subscriptions(*conn.server, conn.id) >= 2;
  if (conn.follow_remote_window) {
    conn.server->with_services(interfaces::ServerLock::kWrite, [&](auto& services) {
      server_subscribe_service(services, "window_focus", conn.subscriber, !conn.multi_display);
    });
  }
}

}  // namespace libquorvane::server::connection
