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

namespace libquorvane::server::connection::raii {
namespace {

constexpr std::string_view kTarget = "libquorvane::server::connection::raii";
constexpr std::string_view kDisplayTarget = "libquorvane::server::display_service";
constexpr std::string_view kWaylandTarget = "libquorvane::server::wayland";

struct List {
  std::mutex mutex;
  std::vector<AuthedConn> conns;
};

// Process-wide and never destroyed: guards may end while the process exits.
List& list() {
  static List* instance = new List();
  return *instance;
}

struct PortalCloseHolder {
  std::mutex mutex;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

PortalCloseHolder& portal_close_holder() {
  static PortalCloseHolder* instance = new PortalCloseHolder();
  return *instance;
}

vqz_common::runtime::RateLimitGate& spawn_failure_gate() {
  static auto* gate = new vqz_common::runtime::RateLimitGate(std::chrono::seconds(60));
  return *gate;
}

std::size_t interactive_remote_sessions() {
  auto locked = lock_authed_conns();
  return static_cast<std::size_t>(
      std::count_if(locked.conns.begin(), locked.conns.end(), [](const AuthedConn& c) {
        return c.conn_type == kTypeRemoteDesktop && !c.agent_connection;
      }));
}

// The body of the close thread: the portal session stays while any remote desktop (an agent's
// included) is authorised.
void portal_session_close(interfaces::SessionTeardown& teardown) {
  {
    auto locked = lock_authed_conns();
    for (const AuthedConn& c : locked.conns)
      if (c.conn_type == kTypeRemoteDesktop) return;
  }
  teardown.close_portal_session();
}

void start_portal_close(const std::shared_ptr<interfaces::SessionTeardown>& teardown) {
  if (!teardown->has_portal_session()) return;
  PortalCloseHolder& holder = portal_close_holder();
  std::lock_guard lock(holder.mutex);
  // One close at a time.
  if (holder.thread.joinable() && !holder.finished->load()) return;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    thread = std::thread([teardown, finished] {
      // The kernel keeps 15 characters of a thread name.
      pthread_setname_np(pthread_self(), std::string("portal-session-close").substr(0, 15).c_str());
      try {
        portal_session_close(*teardown);
      } catch (const std::exception& e) {
        LOG_ERROR(kWaylandTarget, "portal session close failed: {}", e.what());
      }
      finished->store(true);
    });
  } catch (const std::system_error& e) {
    log_portal_close_spawn_failure(e.code().message(), spawn_failure_gate());
    return;
  }
  if (holder.thread.joinable()) holder.thread.detach();
  holder.thread = std::move(thread);
  holder.finished = std::move(finished);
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

void teardown_steps(std::int32_t conn_id, std::uint8_t conn_type,
                    const std::shared_ptr<interfaces::SessionTeardown>& teardown) {
  if (is_screen_sharing(conn_type)) {
    teardown->remove_codec_preferences(conn_id);
    teardown->video_quality_on_connection_close(conn_id);
  }
  teardown->set_connection_flag(conn_id, false);
  {
    auto locked = lock_authed_conns();
    std::erase_if(locked.conns, [&](const AuthedConn& c) { return c.conn_id == conn_id; });
  }
  if (interactive_remote_sessions() == 0) {
    teardown->clear_wallpaper();
    restore_resolutions(*teardown);
    if (is_screen_sharing(conn_type)) start_portal_close(teardown);
  }
  notify_wakelock();
  teardown->remove_whiteboard_item(fmt::format("{}-cursor", conn_id));
}

}  // namespace

LockedAuthedConns lock_authed_conns() {
  List& l = list();
  return LockedAuthedConns{std::unique_lock(l.mutex), l.conns};
}

WakeLockUpdate authed_conn_counts() {
  auto locked = lock_authed_conns();
  WakeLockUpdate counts;
  counts.all = locked.conns.size();
  counts.remote = static_cast<std::uint64_t>(
      std::count_if(locked.conns.begin(), locked.conns.end(),
                    [](const AuthedConn& c) { return c.conn_type == kTypeRemoteDesktop; }));
  return counts;
}

void notify_wakelock() {
  const WakeLockUpdate counts = authed_conn_counts();
  const auto where = std::source_location::current();
  if (!send_wakelock_update(counts))
    LOG_DEBUG(kTarget, "{}, {}:{}:{}:{}", "sending on a closed channel", kTarget, where.file_name(),
              where.line(), where.column());
}

AuthedConnGuard::AuthedConnGuard(AuthedConn record,
                                 std::shared_ptr<interfaces::SessionTeardown> teardown)
    : conn_id_(record.conn_id), conn_type_(record.conn_type), teardown_(std::move(teardown)) {
  {
    auto locked = lock_authed_conns();
    locked.conns.push_back(std::move(record));
  }
  notify_wakelock();
}

AuthedConnGuard::AuthedConnGuard(AuthedConnGuard&& other) noexcept
    : conn_id_(other.conn_id_),
      conn_type_(other.conn_type_),
      teardown_(std::move(other.teardown_)) {}

AuthedConnGuard& AuthedConnGuard::operator=(AuthedConnGuard&& other) noexcept {
  if (this != &other) {
    if (teardown_) authed_conn_guard_drop(conn_id_, conn_type_, std::exchange(teardown_, {}));
    conn_id_ = other.conn_id_;
    conn_type_ = other.conn_type_;
    teardown_ = std::move(other.teardown_);
  }
  return *this;
}

AuthedConnGuard::~AuthedConnGuard() {
  if (teardown_) authed_conn_guard_drop(conn_id_, conn_type_, std::exchange(teardown_, {}));
}

void authed_conn_guard_drop(std::int32_t conn_id, std::uint8_t conn_type,
                            const std::shared_ptr<interfaces::SessionTeardown>& teardown) {
  if (!teardown) return;
  try {
    teardown_steps(conn_id, conn_type, teardown);
  } catch (const std::exception& e) {
    LOG_ERROR(kTarget, "#{} authorised-connection teardown failed: {}", conn_id, e.what());
  }
}

void remove_session_if_last_duplication(std::int32_t conn_id, SessionKey key) {
  auto registry = lock_recent_sessions();
  auto entry = registry.sessions.find(key);
  if (entry == registry.sessions.end()) return;
  bool is_remote = false;
  bool another_remote = false;
  {
    auto locked = lock_authed_conns();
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

bool join_portal_close_thread() {
  std::thread thread;
  {
    PortalCloseHolder& holder = portal_close_holder();
    std::lock_guard lock(holder.mutex);
    thread = std::move(holder.thread);
    holder.finished.reset();
  }
  if (!thread.joinable()) return false;
  thread.join();
  return true;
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
