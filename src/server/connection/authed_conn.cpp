#include "src/server/connection/authed_conn.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <source_location>
#include <system_error>
#include <thread>

#include "libs/vqz_common/log/log.h"
#include "src/server/connection/connection_registries.h"

namespace libquorvane::server::connection::raii {
namespace {

constexpr std::string_view kTarget = "libquorvane::server::connection::raii";
constexpr std::string_view kDisplayTarget = "libquorvane::server::display_service";
constexpr std::string_view kWaylandTarget = "libquorvane::server::wayland";

vqz_common::runtime::RateLimitGate& spawn_failure_gate() {
  static auto* gate = new vqz_common::runtime::RateLimitGate(std::chrono::seconds(60));
  return *gate;
}

std::size_t interactive_remote_sessions(AuthedConnList& list) {
  auto locked = list.lock();
  return static_cast<std::size_t>(
      std::count_if(locked.conns.begin(), locked.conns.end(), [](const AuthedConn& c) {
        return c.conn_type == kTypeRemoteDesktop && !c.agent_connection;
      }));
}

// The body of the close thread: the portal session stays while any remote desktop (an agent's
// included) is authorised.
void portal_session_close(AuthedConnList& list, interfaces::SessionTeardown& teardown) {
  {
    auto locked = list.lock();
    for (const AuthedConn& c : locked.conns)
      if (c.conn_type == kTypeRemoteDesktop) return;
  }
  teardown.close_portal_session();
}

void start_portal_close(ConnectionRegistries& registries,
                        const std::shared_ptr<interfaces::SessionTeardown>& teardown) {
  if (!teardown->has_portal_session()) return;
  AuthedConnList* list = &registries.authed_conns;
  try {
    registries.portal_close.start([list, teardown] {
      // The kernel keeps 15 characters of a thread name.
      pthread_setname_np(pthread_self(), std::string("portal-session-close").substr(0, 15).c_str());
      try {
        portal_session_close(*list, *teardown);
      } catch (const std::exception& e) {
        LOG_ERROR(kWaylandTarget, "portal session close failed: {}", e.what());
      }
    });
  } catch (const std::system_error& e) {
    log_portal_close_spawn_failure(e.code().message(), spawn_failure_gate());
  }
}

void restore_resolutions(interfaces::SessionTeardown& teardown) {
  for (const interfaces::ChangedResolution& entry : teardown.changed_resolutions()) {
    LOG_INFO(kDisplayTarget, "Restore resolution of display '{}' to ({}, {})", entry.display,
             entry.width, entry.height);
    if (auto changed = teardown.change_resolution(entry.display, entry.width, entry.height);
        !changed)
      LOG_ERROR(kDisplayTarget, "Failed to restore resolution of display '{}' to ({},{}): {}",
                entry.display, entry.width, entry.height, changed.error().message());
  }
  teardown.clear_changed_resolutions();
}

void teardown_steps(ConnectionRegistries& registries, std::int32_t conn_id, std::uint8_t conn_type,
                    const std::shared_ptr<interfaces::SessionTeardown>& teardown) {
  if (is_screen_sharing(conn_type)) {
    teardown->remove_codec_preferences(conn_id);
    teardown->video_quality_on_connection_close(conn_id);
  }
  teardown->set_connection_flag(conn_id, false);
  {
    auto locked = registries.authed_conns.lock();
    std::erase_if(locked.conns, [&](const AuthedConn& c) { return c.conn_id == conn_id; });
  }
  if (interactive_remote_sessions(registries.authed_conns) == 0) {
    teardown->clear_wallpaper();
    restore_resolutions(*teardown);
    if (is_screen_sharing(conn_type)) start_portal_close(registries, teardown);
  }
  notify_wakelock(registries);
  teardown->remove_whiteboard_item(fmt::format("{}-cursor", conn_id));
}

}  // namespace

bool PortalCloseHolder::start(std::function<void()> body) {
  std::lock_guard lock(mutex_);
  // One close at a time.
  if (thread_.joinable() && !finished_->load()) return false;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([body = std::move(body), finished] {
    body();
    finished->store(true);
  });
  // The last thread has done its work (it only returns now): waiting for it is short, and no
  // thread is left behind that the holder does not wait for.
  if (thread_.joinable()) thread_.join();
  thread_ = std::move(thread);
  finished_ = std::move(finished);
  return true;
}

bool PortalCloseHolder::join() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    thread = std::move(thread_);
    finished_.reset();
  }
  if (!thread.joinable()) return false;
  thread.join();
  return true;
}

WakeLockUpdate authed_conn_counts(AuthedConnList& list) {
  auto locked = list.lock();
  WakeLockUpdate counts;
  counts.all = locked.conns.size();
  counts.remote = static_cast<std::uint64_t>(
      std::count_if(locked.conns.begin(), locked.conns.end(),
                    [](const AuthedConn& c) { return c.conn_type == kTypeRemoteDesktop; }));
  return counts;
}

void notify_wakelock(ConnectionRegistries& registries) {
  const WakeLockUpdate counts = authed_conn_counts(registries.authed_conns);
  const auto where = std::source_location::current();
  if (!registries.wakelock.send(counts))
    LOG_DEBUG(kTarget, "{}, {}:{}:{}:{}", "sending on a closed channel", kTarget, where.file_name(),
              where.line(), where.column());
}

AuthedConnGuard::AuthedConnGuard(AuthedConn record,
                                 std::shared_ptr<interfaces::SessionTeardown> teardown,
                                 std::shared_ptr<ConnectionRegistries> registries)
    : conn_id_(record.conn_id),
      conn_type_(record.conn_type),
      teardown_(std::move(teardown)),
      registries_(std::move(registries)) {
  {
    auto locked = registries_->authed_conns.lock();
    locked.conns.push_back(std::move(record));
  }
  notify_wakelock(*registries_);
}

AuthedConnGuard::AuthedConnGuard(AuthedConnGuard&& other) noexcept
    : conn_id_(other.conn_id_),
      conn_type_(other.conn_type_),
      teardown_(std::move(other.teardown_)),
      registries_(std::move(other.registries_)) {}

AuthedConnGuard& AuthedConnGuard::operator=(AuthedConnGuard&& other) noexcept {
  if (this != &other) {
    if (teardown_)
      authed_conn_guard_drop(*registries_, conn_id_, conn_type_, std::exchange(teardown_, {}));
    conn_id_ = other.conn_id_;
    conn_type_ = other.conn_type_;
    teardown_ = std::move(other.teardown_);
    registries_ = std::move(other.registries_);
  }
  return *this;
}

AuthedConnGuard::~AuthedConnGuard() {
  if (teardown_)
    authed_conn_guard_drop(*registries_, conn_id_, conn_type_, std::exchange(teardown_, {}));
}

void authed_conn_guard_drop(ConnectionRegistries& registries, std::int32_t conn_id,
                            std::uint8_t conn_type,
                            const std::shared_ptr<interfaces::SessionTeardown>& teardown) {
  if (!teardown) return;
  try {
    teardown_steps(registries, conn_id, conn_type, teardown);
  } catch (const std::exception& e) {
    LOG_ERROR(kTarget, "#{} authorised-connection teardown failed: {}", conn_id, e.what());
  }
}

void remove_session_if_last_duplication(ConnectionRegistries& registries, std::int32_t conn_id,
                                        SessionKey key) {
  auto registry = registries.recent_sessions.lock();
  auto entry = registry.sessions.find(key);
  if (entry == registry.sessions.end()) return;
  bool is_remote = false;
  bool another_remote = false;
  {
    auto locked = registries.authed_conns.lock();
    for (const AuthedConn& c : locked.conns) {
      if (c.conn_type != kTypeRemoteDesktop) continue;
      if (c.conn_id == conn_id)
        is_remote = true;
      else if (c.session_id == key.session_id && c.peer_id == key.peer_id && c.name == key.name)
        another_remote = true;
    }
  }
  if (!is_remote && another_remote) {
    LOG_INFO(kTarget, "skip remove session");
  } else {
    registry.sessions.erase(entry);
    LOG_INFO(kTarget, "remove session");
  }
}

void log_portal_close_spawn_failure(const std::string& error,
                                    vqz_common::runtime::RateLimitGate& gate) {
  auto [opened, repeats] = vqz_common::runtime::interval_elapsed(gate);
  if (!opened) return;
  if (repeats == 1)
    LOG_ERROR(kWaylandTarget, "Failed to spawn the portal session close: {}", error);
  else
    LOG_ERROR(kWaylandTarget, "Failed to spawn the portal session close: {} (x{})", error, repeats);
}

}  // namespace libquorvane::server::connection::raii
