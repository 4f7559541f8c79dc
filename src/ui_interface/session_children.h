#pragma once

// The session windows the main window started, each a child process of its own, keyed by peer
// and session kind; the reaper drops those that ended and notes that the recent-sessions list
// changed. Also the small shapes of data the window pages get: a stored peer's row, a LAN peer's
// entry, the language list, the audit address.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/config/lan_peers.h"
#include "libs/vqz_common/config/peer_config.h"

namespace libquorvane::ui_interface {

// A started child: its pid and, where the system gives one, its process descriptor. Dropping it
// closes the descriptor; the process is neither signalled nor waited for.
class SessionChild {
 public:
  explicit SessionChild(pid_t pid);
  ~SessionChild();
  SessionChild(SessionChild&& other) noexcept;
  SessionChild& operator=(SessionChild&& other) noexcept;
  SessionChild(const SessionChild&) = delete;
  SessionChild& operator=(const SessionChild&) = delete;

  pid_t pid() const { return pid_; }
  // Tests without blocking; a test that fails counts as still running.
  bool ended();
  // Kills the process (SIGKILL; a failure is logged) and collects it if it ended in `grace`.
  void kill_and_reap(std::chrono::milliseconds grace);

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool ended_ = false;
};

class SessionChildren {
 public:
  using Key = std::pair<std::string, std::string>;  // peer ID, session kind (the role word)

  // A child of the same key is replaced (and released).
  void insert(const std::string& peer_id, const std::string& kind, SessionChild child);
  bool contains(const std::string& peer_id, const std::string& kind);
  std::size_t size();
  // Whether the reaper removed a child since the last call; reading clears it.
  bool take_changed();
  // One pass of the reaper: ended children removed.
  void reap_once();
  // A session window for (peer, kind): "--<kind> <peer>" (and "--relay"), started by `spawn`
  // unless one for the same key still runs; an "rdp" one that runs is killed and started
  // afresh. The registry stays locked for the whole start. A failed start is logged.
  using Spawn = std::function<base::Result<pid_t>(const std::vector<std::string>& args)>;
  void start(const std::string& peer_id, const std::string& kind, bool force_relay,
             const Spawn& spawn);

 private:
  std::mutex mutex_;
  bool changed_ = false;
  std::map<Key, SessionChild> children_;
};

// Keeps the protocol window single: it is made only while none is open; its handler reports the
// close when the engine detaches it.
class ProtocolWindowFlag {
 public:
  // True when the caller is to create the window (and it now counts as open); false when one is
  // open, which the caller only brings forward.
  bool try_open() { return !open_.exchange(true); }
  void closed() { open_ = false; }
  bool is_open() const { return open_; }

 private:
  std::atomic<bool> open_{false};
};

// The reaper: a pass every 100 ms until `stop` is requested (the program never asks).
void reap_session_children(SessionChildren& children, std::stop_token stop);

// ID, user name, host name, platform, alias ("" without one).
std::array<std::string, 5> make_peer_row(const std::string& peer_id,
                                         const vqz_common::config::PeerConfig& peer);

// "id", "username", "hostname" and "platform".
std::map<std::string, std::string> lan_peer_entry(const vqz_common::config::DiscoveryPeer& peer);

// (code, "name (code)") sorted by code.
std::vector<std::pair<std::string, std::string>> language_list_entries(
    const std::vector<std::pair<std::string, std::string>>& languages);

// The audit address of `kind` on the configured API server: "" without an access token, without
// an API server or for a public one. `access_token`, `api` and `custom` are the options
// "access_token" (local), "api-server" and "custom-rendezvous-server".
std::string audit_server_url(const std::string& access_token, const std::string& api,
                             const std::string& custom, const std::string& kind);

}  // namespace libquorvane::ui_interface
