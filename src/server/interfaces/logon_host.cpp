#include "src/server/interfaces/logon_host.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "libs/base/platform/linux/display_server.h"
#include "libs/base/platform/user_database.h"
#include "src/ipc/ipc_auth.h"
#include "src/platform/linux/desktop_checks.h"
#include "src/platform/linux/sudo_env.h"
#include "src/server/interfaces/not_built.h"

namespace libquorvane::server::interfaces {

namespace {

std::string user_name_of(uid_t uid) {
  auto entry = base::platform::user_by_uid(static_cast<std::uint32_t>(uid));
  return entry ? std::move(entry->name) : std::string();
}

}  // namespace

std::string ProgramLogonHost::active_username() {
  auto uid = desktop_.active_user_uid();
  return uid ? user_name_of(*uid) : std::string();
}
bool ProgramLogonHost::is_nologin_shell_user() { return platform::linux::is_nologin_shell_user(); }
std::string ProgramLogonHost::display_server() {
  return base::platform::linux::detect_display_server();
}
bool ProgramLogonHost::is_login_screen_wayland() { return desktop_.is_login_screen_wayland(); }
std::optional<std::string> ProgramLogonHost::host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}
vqz::SupportedEncoding ProgramLogonHost::supported_encoding() {
  log_not_built_once("the encoder negotiation");
  return {};
}
void ProgramLogonHost::encoder_update_format(std::int32_t, std::optional<vqz::SupportedDecoding>) {
  log_not_built_once("the encoder negotiation");
}
void ProgramLogonHost::register_video_quality(std::int32_t, bool) {
  log_not_built_once("the video quality controller");
}
base::Result<std::vector<DisplayEntry>> ProgramLogonHost::display_list() {
  log_not_built_once("the display list");
  return base::make_error(std::string(kDisplayListNotBuilt));
}
std::vector<vqz::DisplayInfo> ProgramLogonHost::display_list_update(
    std::vector<DisplayEntry> list) {
  std::vector<vqz::DisplayInfo> out;
  for (auto& entry : list) out.push_back(std::move(entry.info));
  return out;
}
std::optional<std::vector<vqz::Resolution>> ProgramLogonHost::resolutions(std::string_view) {
  return std::nullopt;
}
std::vector<vqz::DisplayInfo> ProgramLogonHost::cameras() {
  log_not_built_once("the camera list");
  return {};
}
std::optional<vqz::Resolution> ProgramLogonHost::camera_resolution(std::size_t) {
  return std::nullopt;
}
std::optional<vqz::MessageBox> ProgramLogonHost::wayland_screen_notice() { return std::nullopt; }
void ProgramLogonHost::remove_wallpaper() { platform::linux::program_wallpaper_holder().remove(); }
void ProgramLogonHost::record_agent_logon(const AgentLogon& logon) {
  if (record_) {
    record_->record_agent_logon(logon);
    return;
  }
  if (!logon.label.empty()) activity_.register_peer_name(logon.conn_id, logon.label);
  log_not_built_once("Activity log");
}

namespace {

// Raised by every registration in any registry, so that a generation stands for one state of
// one registry (0: a registry with nothing registered, whose every name is empty).
std::atomic<std::uint64_t> name_generations{0};

// The last name this thread looked up: a connection's events come one after another from the
// same thread, and a registry that did not change since gives the same name without its lock.
struct RecentName {
  bool valid = false;
  std::uint64_t generation = 0;
  std::int32_t conn_id = 0;
  std::shared_ptr<const std::string> name;
};
thread_local RecentName recent_name;

}  // namespace

struct AgentActivity::State {
  mutable std::mutex mutex;
  std::unordered_map<std::int32_t, std::shared_ptr<const std::string>> names;
  std::atomic<std::uint64_t> generation{0};
};

std::shared_ptr<AgentActivity::State> AgentActivity::make_state() {
  return std::make_shared<State>();
}

std::string AgentActivity::peer_name(std::int32_t conn_id) const {
  auto name = shared_peer_name(conn_id);
  return name ? *name : std::string();
}

std::shared_ptr<const std::string> AgentActivity::shared_peer_name(std::int32_t conn_id) const {
  return recent_peer_name(conn_id);
}

const std::shared_ptr<const std::string>& AgentActivity::recent_peer_name(
    std::int32_t conn_id) const {
  RecentName& recent = recent_name;
  if (recent.valid && recent.conn_id == conn_id &&
      recent.generation == state_->generation.load(std::memory_order_acquire)) {
    return recent.name;
  }
  std::lock_guard lock(state_->mutex);
  auto found = state_->names.find(conn_id);
  recent.valid = true;
  recent.generation = state_->generation.load(std::memory_order_relaxed);
  recent.conn_id = conn_id;
  recent.name = found == state_->names.end() ? nullptr : found->second;
  return recent.name;
}

const std::atomic<std::uint64_t>& AgentActivity::generation() const { return state_->generation; }

void AgentActivity::register_peer_name(std::int32_t conn_id, std::string name) {
  auto shared = std::make_shared<const std::string>(std::move(name));
  std::lock_guard lock(state_->mutex);
  state_->names[conn_id] = std::move(shared);
  state_->generation.store(name_generations.fetch_add(1, std::memory_order_relaxed) + 1,
                           std::memory_order_release);
}

}  // namespace libquorvane::server::interfaces
