#include "src/ui_interface/identity.h"

#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "libs/base/utf8_text.h"
#include "libs/vqz_common/config/config_permanent_password.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/machine_id.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/config/rendezvous_servers.h"
#include "libs/vqz_common/log/log.h"
#include "src/common/api_server.h"
#include "src/ipc/ipc_requests.h"

namespace libquorvane::ui_interface {
namespace {

constexpr std::string_view kTarget = "libquorvane::ui_interface";
namespace cfg = vqz_common::config;

// Refreshes the local copy of the server's permanent-password storage; a failure only noted.
void refresh_password_storage() {
  if (auto synced = ipc::sync_permanent_password_storage(); !synced) {
    LOG_DEBUG(kTarget, "{}, {}:src/ui_interface", synced.error().message(), kTarget);
  }
}

}  // namespace

bool is_ok_change_id() { return cfg::read_machine_id().has_value(); }

std::string uuid_text() { return cfg::base64_encode(cfg::get_uuid()); }

void update_temporary_password() {
  if (auto set = ipc::set_config_blocking("temporary-password", ""); !set) {
    LOG_DEBUG(kTarget, "{}, {}:src/ui_interface", set.error().message(), kTarget);
  }
}

bool set_permanent_password(const std::string& password) {
  if (cfg::builtin_setting_is("disable-change-permanent-password", "Y")) return false;
  auto changed = ipc::set_permanent_password_blocking(password);
  if (!changed) {
    LOG_WARN(kTarget, "Failed to set permanent password via IPC: {}", changed.error().message());
    return false;
  }
  return *changed;
}

bool is_permanent_password_set() {
  auto asked = ipc::get_config_blocking("permanent-password-set");
  bool set = false;
  if (!asked || !*asked) {
    LOG_WARN("libquorvane::ipc", "Failed to query permanent password state from daemon");
  } else {
    const std::string& value = **asked;
    const auto first = value.find_first_not_of(" \t\r\n\v\f");
    const auto last = value.find_last_not_of(" \t\r\n\v\f");
    set = first != std::string::npos && value.substr(first, last - first + 1) == "Y";
  }
  if (!set && cfg::get_permanent_password_storage_and_salt().first.empty()) return false;
  refresh_password_storage();
  return set;
}

bool is_local_permanent_password_set() {
  refresh_password_storage();
  const auto [storage, salt] = cfg::get_permanent_password_storage_and_salt();
  return !storage.empty() && cfg::is_permanent_password_storage_usable(storage, salt.size());
}

ConnectStatus connect_status(const UiState& state) {
  const UiStatus status = state.status();
  return {status.status_num, status.key_confirmed, status.id};
}

double mouse_time(const UiState& state) { return static_cast<double>(state.status().mouse_time); }

void check_mouse_time(UiRequestChannel& channel) {
  channel.send(ipc::Data{ipc::data::MouseMoveTime{0}});
}

std::string api_server(const UiState& state) {
  return common::api_server_address(state.cached_option("api-server"),
                                    state.cached_option("custom-rendezvous-server"));
}

bool using_public_server(const UiState& state) {
  return state.cached_option("custom-rendezvous-server").empty() &&
         cfg::fixed_rendezvous_server().empty();
}

std::string remote_modify_text(const UiState& state) {
  const auto permission = state.remote_modify_permission();
  if (!permission) return {};
  return *permission ? "true" : "false";
}

std::string login_device_info(const std::string& host_name) {
  const std::string name = base::ascii_lower(host_name.empty() ? "localhost" : host_name);
  nlohmann::ordered_json info = {{"os", "linux"}, {"type", "client"}, {"name", name}};
  // Host names need not be UTF-8; such bytes become U+FFFD rather than a failure.
  return info.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string login_device_info() {
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) return login_device_info(std::string());
  return login_device_info(std::string(host));
}

BackgroundJobs::BackgroundJobs(AsyncJobStatus& status, IdChangeEnvironment& environment,
                               const vqz_common::transport::Connector& connector, HttpPost post)
    : status_(status), environment_(environment), connector_(connector), post_(std::move(post)) {}

BackgroundJobs::~BackgroundJobs() { wait_all(); }

void BackgroundJobs::start(std::function<void()> job) {
  std::vector<Job> ended;
  {
    std::lock_guard lock(mutex_);
    // The threads of jobs that have ended are joined now: kept until the window closes, each
    // would hold its stack for the rest of the process.
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (it->ended->load()) {
        ended.push_back(std::move(*it));
        it = jobs_.erase(it);
      } else {
        ++it;
      }
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([job = std::move(job), flag] {
      job();
      flag->store(true);
    });
    jobs_.push_back(Job{std::move(thread), std::move(flag)});
  }
  for (auto& done : ended) done.thread.join();
}

void BackgroundJobs::wait_all() {
  std::vector<Job> jobs;
  {
    std::lock_guard lock(mutex_);
    jobs.swap(jobs_);
  }
  for (auto& job : jobs) job.thread.join();
}

void BackgroundJobs::change_id(const std::string& new_id) {
  status_.set(" ");
  // The change may take many seconds at an unreachable server: the page's thread only polls.
  start([this, new_id] {
    const std::string current = ipc::get_id_via_ipc();
    change_id_blocking(new_id, current, environment_, connector_, status_);
  });
}

void BackgroundJobs::post_request(const std::string& url, const std::string& body,
                                  const std::string& header) {
  status_.set(" ");
  start([this, url, body, header] { post_request_job(url, body, header, post_, status_); });
}

}  // namespace libquorvane::ui_interface
