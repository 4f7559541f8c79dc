#pragma once

// The server's list of authorised connections, and the guard that holds a connection's record in
// it: created by the logon response, ended with the connection, when it undoes what
// the authorised sessions changed on the desktop and tells the wake lock how many remain.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/clock.h"
#include "libs/vqz_common/runtime/rate_limit.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "src/ipc/data/data.h"
#include "src/server/connection/recent_sessions.h"
#include "src/server/connection/wakelock.h"
#include "src/server/interfaces/session_teardown.h"
#include "src/server/service/service.h"

namespace libquorvane::server::connection {
struct ConnectionRegistries;
}

namespace libquorvane::server::connection::raii {

// Authorised connection types.
inline constexpr std::uint8_t kTypeRemoteDesktop = 0;
inline constexpr std::uint8_t kTypeFileTransfer = 1;
inline constexpr std::uint8_t kTypePortForward = 2;
inline constexpr std::uint8_t kTypeViewCamera = 3;
inline constexpr std::uint8_t kTypeTerminal = 4;
inline constexpr std::uint8_t kTypeUnknown = 255;

// Remote desktop and camera view: the kinds that touch codec preferences, video quality and the
// portal session.
constexpr bool is_screen_sharing(std::uint8_t conn_type) {
  return conn_type == kTypeRemoteDesktop || conn_type == kTypeViewCamera;
}

struct AuthedConn {
  std::string peer_id;
  std::string name;
  std::uint64_t session_id = 0;
  // The connection's outbound queue; the record keeps it open.
  std::shared_ptr<service::MessageSender> sender;
  std::int32_t conn_id = 0;
  // Remote desktop from a Windows peer of version 1.3.9 or later.
  bool legacy_remote_flag = false;
  bool agent_connection = false;
  std::uint8_t conn_type = kTypeUnknown;
  // The connection's close requests (privacy mode sends Close through it).
  vqz_common::runtime::ChannelSender<ipc::Data> close_sender;
  // Set by the connection's clean-up once its loops have ended: the record stays listed until
  // the connection's record goes, but nobody watches the screen through it any more.
  bool loops_ended = false;

  SessionKey session_key() const { return SessionKey{peer_id, name, session_id}; }
};

// The list, locked for one step at a time; never hold it while calling out of this file.
struct LockedAuthedConns {
  std::unique_lock<std::mutex> lock;
  std::vector<AuthedConn>& conns;
};

class AuthedConnList {
 public:
  LockedAuthedConns lock() { return LockedAuthedConns{std::unique_lock(mutex_), conns_}; }

 private:
  std::mutex mutex_;
  std::vector<AuthedConn> conns_;
};

// The last "portal-session-close" thread (it reads the list it was started for). Ending the
// holder waits for that thread, so it never outlives the list.
class PortalCloseHolder {
 public:
  PortalCloseHolder() = default;
  PortalCloseHolder(const PortalCloseHolder&) = delete;
  PortalCloseHolder& operator=(const PortalCloseHolder&) = delete;
  ~PortalCloseHolder() { join(); }

  // Starts `body` on a new thread unless the last one still runs; false when one still runs.
  // A failed start throws std::system_error.
  bool start(std::function<void()> body);
  // Waits for the last thread and empties the holder; false when there was none (for orderly
  // shutdown and tests).
  bool join();

 private:
  std::mutex mutex_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> finished_;
};

// (number of records, number of them of type remote desktop, agents included).
WakeLockUpdate authed_conn_counts(AuthedConnList& list);
// Sends the list's counts to the registries' wake-lock thread; a failed send is logged and
// ignored.
void notify_wakelock(ConnectionRegistries& registries);

// Holds one record in the list: creating it appends the record and sends the wake-lock update,
// ending it runs the teardown. Move-only; a moved-from guard does nothing.
class AuthedConnGuard {
 public:
  // The guard keeps `registries` while it holds the record.
  AuthedConnGuard(AuthedConn record, std::shared_ptr<interfaces::SessionTeardown> teardown,
                  std::shared_ptr<ConnectionRegistries> registries);
  AuthedConnGuard(AuthedConnGuard&& other) noexcept;
  // Ends the guard held here first.
  AuthedConnGuard& operator=(AuthedConnGuard&& other) noexcept;
  AuthedConnGuard(const AuthedConnGuard&) = delete;
  AuthedConnGuard& operator=(const AuthedConnGuard&) = delete;
  ~AuthedConnGuard();

  std::int32_t conn_id() const { return conn_id_; }
  std::uint8_t conn_type() const { return conn_type_; }
  bool active() const { return teardown_ != nullptr; }

 private:
  std::int32_t conn_id_ = 0;
  std::uint8_t conn_type_ = kTypeUnknown;
  std::shared_ptr<interfaces::SessionTeardown> teardown_;
  std::shared_ptr<ConnectionRegistries> registries_;
};

// The teardown of a guard (conn_id, conn_type); no error reaches the caller.
void authed_conn_guard_drop(ConnectionRegistries& registries, std::int32_t conn_id,
                            std::uint8_t conn_type,
                            const std::shared_ptr<interfaces::SessionTeardown>& teardown);

// Removes `key` from the recent-session registry unless this connection is not a remote
// desktop and another remote-desktop connection of the same session is still authorised.
void remove_session_if_last_duplication(ConnectionRegistries& registries, std::int32_t conn_id,
                                        SessionKey key);

// The rate-limited error line of a failed start of that thread (one per 60 s, with the count
// of failures since the last one).
void log_portal_close_spawn_failure(const std::string& error,
                                    vqz_common::runtime::RateLimitGate& gate);

}  // namespace libquorvane::server::connection::raii
