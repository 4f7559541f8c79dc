#include "src/server/server.h"

#include <limits>
#include <memory>
#include <mutex>
#include <random>

#include "src/platform/linux/linux_platform.h"
#include "src/server/input_service/mouse_pos.h"

namespace libquorvane::server {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kStandardInterval{33};
constexpr std::chrono::milliseconds kIdlePause{300};

std::int32_t random_i32() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::int32_t>(generator());
}

template <class Handle>
typename Handle::template Body<std::any> continuous_or_idle(
    typename Handle::template Body<std::any> body, service::Sleeper* sleeper) {
  if (body) return body;
  return [sleeper](Handle, std::any&) -> base::Result<void> {
    sleeper->sleep(kIdlePause);
    return {};
  };
}

template <class Handle>
typename Handle::template Body<std::any> interval_or_idle(
    typename Handle::template Body<std::any> body) {
  if (body) return body;
  return [](Handle, std::any&) -> base::Result<void> { return {}; };
}

}  // namespace

std::int32_t initial_id_count(std::int32_t random) { return random % 1000 + 1000; }

std::int32_t next_connection_id(Server& server) {
  std::unique_lock lock(server.lock);
  if (server.id_count == std::numeric_limits<std::int32_t>::max()) {
    server.id_count = 1;
  } else {
    ++server.id_count;
  }
  return server.id_count;
}

void add_service(Server& server, std::shared_ptr<service::Service> service) {
  std::string name = service->name();
  std::shared_ptr<service::Service> dropped;
  std::unique_lock lock(server.lock);
  auto [it, inserted] = server.services.try_emplace(std::move(name), service);
  if (!inserted) dropped = std::exchange(it->second, std::move(service));
  lock.unlock();
}

ServerPtr server_new(const StandardServiceDeps& deps, ServerConnections connections) {
  using service::CachedServiceHandle;
  using service::PlainServiceHandle;
  auto server = std::make_shared<Server>();
  server->connection_entry = std::move(connections.entry);
  if (connections.unauthenticated) server->unauthenticated = std::move(connections.unauthenticated);
  server->stream_threads = connections.stream_threads;
  server->id_count = initial_id_count(random_i32());
  const service::LoopTiming timing = deps.timing;

  auto audio = PlainServiceHandle::create("audio", true, timing);
  audio.run_continuous(continuous_or_idle<PlainServiceHandle>(deps.audio, timing.sleeper),
                       std::any{});
  add_service(*server, audio.service());

  auto display = PlainServiceHandle::create("display", true, timing);
  display.run_continuous(continuous_or_idle<PlainServiceHandle>(deps.display, timing.sleeper),
                         std::any{});
  add_service(*server, display.service());

  auto clipboard = PlainServiceHandle::create("clipboard", false, timing);
  clipboard.run_continuous(continuous_or_idle<PlainServiceHandle>(deps.clipboard, timing.sleeper),
                           std::any{});
  add_service(*server, clipboard.service());

  auto cursor = CachedServiceHandle::create("mouse_cursor", true, timing, deps.mouse_cursor_send);
  cursor.run_interval(kStandardInterval, interval_or_idle<CachedServiceHandle>(deps.mouse_cursor),
                      std::any{});
  add_service(*server, cursor.service());

  struct OwnRecords {
    service::CursorPositionRecord cursor;
    service::PeerInputRecord peer_input;
  };
  auto own = std::make_shared<OwnRecords>();
  input_service::MousePosSources sources;
  sources.cursor = deps.cursor_position ? deps.cursor_position : &own->cursor;
  sources.peer_input = deps.peer_input ? deps.peer_input : &own->peer_input;
  if (deps.clock) sources.clock = deps.clock;
  auto mouse_pos = PlainServiceHandle::create("mouse_pos", false, timing);
  mouse_pos.run_interval<input_service::MousePosState>(
      kStandardInterval,
      [sources, own](PlainServiceHandle self, input_service::MousePosState& state) {
        return input_service::mouse_pos_pass(self, state, sources);
      },
      input_service::MousePosState{});
  add_service(*server, mouse_pos.service());

  const std::string kind =
      deps.display_server ? deps.display_server() : platform::linux::display_server();
  if (kind != "wayland") {
    auto focus = PlainServiceHandle::create("window_focus", false, timing);
    focus.run_interval(kStandardInterval, interval_or_idle<PlainServiceHandle>(deps.window_focus),
                       std::any{});
    add_service(*server, focus.service());
  }
  return server;
}

ServerPtr server_new() { return server_new(StandardServiceDeps{}); }

}  // namespace libquorvane::server
