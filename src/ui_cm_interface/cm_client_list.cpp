#include "src/ui_cm_interface/cm_client_list.h"

#include <mutex>
#include <utility>

#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/log/log.h"

namespace libquorvane::ui_cm_interface {

namespace {

// "module:file:line:column", the file from the tree's top.
std::string source_position(const std::source_location& where) {
  std::string_view file = where.file_name();
  if (const auto top = file.rfind("src/"); top != std::string_view::npos) file.remove_prefix(top);
  return fmt::format("{}:{}:{}:{}", kLogTarget, file, where.line(), where.column());
}

}  // namespace

CmConfig::~CmConfig() = default;

std::string SystemCmConfig::read_builtin_setting(std::string_view key) {
  return vqz_common::config::read_builtin_setting(key);
}

void SystemCmConfig::set_local_option(std::string key, std::string value) {
  vqz_common::config::set_local_option(std::move(key), std::move(value));
}

CmClient client_from_login(const ipc::data::Login& login) {
  CmClient client;
  client.id = login.id;
  client.is_file_transfer = login.is_file_transfer;
  client.is_view_camera = login.is_view_camera;
  client.is_terminal = login.is_terminal;
  client.port_forward = login.port_forward;
  client.peer_id = login.peer_id;
  client.name = login.name;
  client.avatar = login.avatar;
  client.authorized = login.authorized;
  client.keyboard = login.keyboard;
  client.clipboard = login.clipboard;
  client.audio = login.audio;
  client.file = login.file;
  client.restart = login.restart;
  client.recording = login.recording;
  client.block_input = login.block_input;
  client.privacy_mode = login.privacy_mode;
  client.from_switch = login.from_switch;
  return client;
}

CmClientList::CmClientList(CmWindow& window, CmConfig& config) : window_(window), config_(config) {}

void CmClientList::send_to(std::int32_t id, ipc::Data value, std::source_location where) {
  std::shared_lock lock(mutex_);
  const auto found = clients_.find(id);
  if (found == clients_.end()) return;
  if (!found->second.tx.send(std::move(value))) {
    LOG_DEBUG(kLogTarget, "sending on a closed channel, {}", source_position(where));
  }
}

void CmClientList::send_chat(std::int32_t id, std::string text) {
  send_to(id, ipc::Data{ipc::data::ChatMessage{std::move(text)}});
}

void CmClientList::switch_permission(std::int32_t id, std::string name, bool enabled) {
  if (config_.read_builtin_setting(kPermChangeSetting) == "N") {
    LOG_INFO(kLogTarget,
             "blocked cm switch_permission by policy, conn_id={}, permission={}, enabled={}", id,
             name, enabled);
    return;
  }
  send_to(id, ipc::Data{ipc::data::SwitchPermission{std::move(name), enabled}});
}

void CmClientList::authorize(std::int32_t id) {
  std::unique_lock lock(mutex_);
  const auto found = clients_.find(id);
  if (found == clients_.end()) return;
  found->second.authorized = true;
  if (!found->second.tx.send(ipc::Data{ipc::data::Authorize{}})) {
    LOG_DEBUG(kLogTarget, "sending on a closed channel, {}",
              source_position(std::source_location::current()));
  }
}

void CmClientList::close(std::int32_t id) { send_to(id, ipc::Data{ipc::data::Close{}}); }

void CmClientList::check_click_time(std::int32_t id) {
  send_to(id, ipc::Data{ipc::data::ClickTime{0}});
}

void CmClientList::remove_disconnected(std::int32_t id) {
  std::unique_lock lock(mutex_);
  clients_.erase(id);
}

void CmClientList::add_connection(const ipc::data::Login& login, CmSender tx) {
  CmClient client = client_from_login(login);
  {
    std::unique_lock lock(mutex_);
    std::erase_if(clients_, [&](const auto& entry) {
      return entry.second.disconnected && entry.second.peer_id == client.peer_id;
    });
  }
  const CmPageCall call = add_connection_call(client);
  {
    client.tx = std::move(tx);
    std::unique_lock lock(mutex_);
    clients_.insert_or_assign(client.id, std::move(client));
  }
  window_.call_page(call);
}

void CmClientList::end_connection(std::int32_t id, bool close) {
  if (id <= 0) return;
  {
    std::unique_lock lock(mutex_);
    if (close) {
      clients_.erase(id);
    } else if (const auto found = clients_.find(id); found != clients_.end()) {
      found->second.disconnected = true;
    }
  }
  window_.call_page(remove_connection_call(id, close));
  if (size() == 0) window_.end_main_loop();
}

void CmClientList::update_privacy_mode(std::int32_t id, bool enabled) {
  std::optional<CmPageCall> call;
  {
    std::unique_lock lock(mutex_);
    if (const auto found = clients_.find(id); found != clients_.end()) {
      found->second.privacy_mode = enabled;
      call = add_connection_call(found->second);
    }
  }
  if (call) window_.call_page(*call);
}

void CmClientList::update_voice_call(std::int32_t id, CmVoiceCall cause) {
  const bool active = cause == CmVoiceCall::kStarted;
  const bool incoming = cause == CmVoiceCall::kIncoming;
  {
    std::unique_lock lock(mutex_);
    const auto found = clients_.find(id);
    if (found == clients_.end()) return;
    found->second.voice_call_active = active;
    found->second.voice_call_incoming = incoming;
  }
  window_.call_page(update_voice_call_state_call(id, active, incoming));
}

void CmClientList::quit() {
  LOG_INFO(kLogTarget, "quit cm");
  {
    std::unique_lock lock(mutex_);
    clients_.clear();
  }
  window_.end_main_loop();
}

std::optional<CmClient> CmClientList::find(std::int32_t id) const {
  std::shared_lock lock(mutex_);
  const auto found = clients_.find(id);
  if (found == clients_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::int32_t> CmClientList::ids() const {
  std::shared_lock lock(mutex_);
  std::vector<std::int32_t> ids;
  for (const auto& [id, client] : clients_) ids.push_back(id);
  return ids;
}

std::size_t CmClientList::size() const {
  std::shared_lock lock(mutex_);
  return clients_.size();
}

}  // namespace libquorvane::ui_cm_interface
