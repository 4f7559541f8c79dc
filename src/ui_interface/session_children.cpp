#include "src/ui_interface/session_children.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <thread>

#include "libs/vqz_common/log/log.h"
#include "src/common/api_server.h"

namespace libquorvane::ui_interface {
namespace {
constexpr std::string_view kTarget = "libquorvane::ui_interface";
}  // namespace

SessionChild::SessionChild(pid_t pid) : pid_(pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) pidfd_ = static_cast<int>(fd);
#endif
}

SessionChild::~SessionChild() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

SessionChild::SessionChild(SessionChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      ended_(other.ended_) {}

SessionChild& SessionChild::operator=(SessionChild&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    ended_ = other.ended_;
  }
  return *this;
}

bool SessionChild::ended() {
  if (ended_) return true;
  siginfo_t info{};
  int tested = -1;
#ifdef P_PIDFD
  if (pidfd_ >= 0) tested = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
#else
  if (pidfd_ >= 0) {
    tested =
        ::waitid(static_cast<idtype_t>(3), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
  }
#endif
  if (pidfd_ < 0 && pid_ > 0) {
    tested = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
  }
  if (tested == 0 && info.si_pid != 0) ended_ = true;
  return ended_;
}

void SessionChild::kill_and_reap(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || ended_) return;
  if (::kill(pid_, SIGKILL) != 0)
    LOG_DEBUG(kTarget, "Failed to kill the session window {}: {}", pid_, std::strerror(errno));
  std::this_thread::sleep_for(grace);
  ended();
}

void SessionChildren::start(const std::string& peer_id, const std::string& kind, bool force_relay,
                            const Spawn& spawn) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> args{"--" + kind, peer_id};
  if (force_relay) args.push_back("--relay");
  const Key key{peer_id, kind};
  if (auto found = children_.find(key); found != children_.end()) {
    if (!found->second.ended()) {
      if (kind != "rdp") return;
      found->second.kill_and_reap(std::chrono::milliseconds(30));
    }
    children_.erase(found);
  }
  auto child = spawn(args);
  if (!child) {
    LOG_ERROR(kTarget, "Failed to spawn remote: {}", child.error().message());
    return;
  }
  children_.insert_or_assign(key, SessionChild(*child));
}

void SessionChildren::insert(const std::string& peer_id, const std::string& kind,
                             SessionChild child) {
  std::lock_guard lock(mutex_);
  children_.insert_or_assign(Key{peer_id, kind}, std::move(child));
}

bool SessionChildren::contains(const std::string& peer_id, const std::string& kind) {
  std::lock_guard lock(mutex_);
  return children_.contains(Key{peer_id, kind});
}

std::size_t SessionChildren::size() {
  std::lock_guard lock(mutex_);
  return children_.size();
}

bool SessionChildren::take_changed() {
  std::lock_guard lock(mutex_);
  return std::exchange(changed_, false);
}

void SessionChildren::reap_once() {
  std::lock_guard lock(mutex_);
  bool removed = false;
  for (auto it = children_.begin(); it != children_.end();) {
    if (it->second.ended()) {
      it = children_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed) changed_ = true;
}

void reap_session_children(SessionChildren& children, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    children.reap_once();
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
  }
}

std::array<std::string, 5> make_peer_row(const std::string& peer_id,
                                         const vqz_common::config::PeerConfig& peer) {
  auto alias = peer.options.find("alias");
  return {peer_id, peer.info.username, peer.info.hostname, peer.info.platform,
          alias == peer.options.end() ? std::string() : alias->second};
}

std::map<std::string, std::string> lan_peer_entry(const vqz_common::config::DiscoveryPeer& peer) {
  return {{"id", peer.id},
          {"username", peer.username},
          {"hostname", peer.hostname},
          {"platform", peer.platform}};
}

std::vector<std::pair<std::string, std::string>> language_list_entries(
    const std::vector<std::pair<std::string, std::string>>& languages) {
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(languages.size());
  for (const auto& [code, name] : languages) entries.emplace_back(code, name + " (" + code + ")");
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

std::string audit_server_url(const std::string& access_token, const std::string& api,
                             const std::string& custom, const std::string& kind) {
  if (access_token.empty()) return {};
  const std::string address = common::api_server_address(api, custom);
  if (address.empty() || common::is_public_server_url(address)) return {};
  return address + "/api/audit/" + kind;
}

}  // namespace libquorvane::ui_interface
