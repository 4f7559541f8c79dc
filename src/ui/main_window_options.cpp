#include "src/ui/main_window_options.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/peer_config.h"
#include "libs/vqz_common/config/proxy_settings.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "src/common/default_port.h"
#include "src/common/startup/startup_helpers.h"
#include "src/ipc/ipc_requests.h"

namespace libquorvane::ui {

namespace config = vqz_common::config;

namespace {

class NotBuiltHostFacts final : public HostFacts {
 public:
  bool installed_location() override { return false; }
  bool outgoing_only() override { return false; }
  bool incoming_only() override { return false; }
};

// Host and port of a tested address, or why it is none: the port must be a number that fits.
std::optional<std::pair<std::string, std::string>> split_address(const std::string& address,
                                                                 std::string& error) {
  auto parts = vqz_common::transport::split_target_host_port(address);
  if (!parts) {
    error = "invalid socket address";
    return std::nullopt;
  }
  std::uint16_t port = 0;
  const auto& text = parts->second;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    error = "invalid port value";
    return std::nullopt;
  }
  return parts;
}

std::string system_look_up(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (found) ::freeaddrinfo(found);
  if (rc == 0) return "";
  return rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
}

// The look-up runs on a thread of its own that outlives a wait given up; what it finds then goes
// nowhere.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::string error;
};

std::string resolve_within(std::pair<std::string, std::string> parts,
                           std::chrono::milliseconds limit, MainWindowOptionsDeps::LookUp look_up) {
  if (!look_up) look_up = system_look_up;
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, look_up = std::move(look_up), host = std::move(parts.first),
               port = std::move(parts.second)] {
    std::string error = look_up(host, port);
    std::lock_guard lock(lookup->mutex);
    lookup->error = std::move(error);
    lookup->done = true;
    lookup->done_cv.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done_cv.wait_for(lock, limit, [&] { return lookup->done; }))
    return "The name look-up took too long";
  return lookup->error;
}

}  // namespace

HostFacts& not_built_host_facts() {
  static NotBuiltHostFacts facts;  // stateless
  return facts;
}

std::string CachedMainWindowOptions::get_option(const std::string& key) {
  return deps_.state->cached_option(key);
}

void CachedMainWindowOptions::set_option(const std::string& key, const std::string& value) {
  ui_interface::set_ui_cached_value(*deps_.state, *deps_.effects, key, value);
}

std::map<std::string, std::string> CachedMainWindowOptions::get_options() {
  const auto cached = deps_.state->cached_options();
  return {cached.begin(), cached.end()};  // std::string compares bytes
}

void CachedMainWindowOptions::set_options(std::map<std::string, std::string> options) {
  ui_interface::OptionMap kept;
  for (auto& [key, value] : options)
    if (!value.empty()) kept[key] = std::move(value);
  // As for one option: the lock is held until the server has the map, so that an older map the
  // status loop receives meanwhile does not undo the change.
  deps_.state->with_options([&](ui_interface::OptionMap& cached) {
    cached = kept;
    deps_.effects->push_options(cached);
  });
}

std::string CachedMainWindowOptions::get_local_option(const std::string& key) {
  return config::get_option_normalized(key);
}

void CachedMainWindowOptions::set_local_option(const std::string& key, const std::string& value) {
  config::set_local_option(key, value);  // removes on "", writes only on a change
}

std::string CachedMainWindowOptions::get_builtin_option(const std::string& key) {
  return config::read_builtin_setting(key);
}

bool CachedMainWindowOptions::is_option_fixed(const std::string& key) {
  return config::is_option_fixed(key);
}

std::string CachedMainWindowOptions::get_peer_option(const std::string& id,
                                                     const std::string& name) {
  const auto peer = config::load_peer_config(id);
  const auto it = peer.options.find(name);
  return it == peer.options.end() ? "" : it->second;
}

void CachedMainWindowOptions::set_peer_option(const std::string& id, const std::string& name,
                                              const std::string& value) {
  auto peer = config::load_peer_config(id);
  if (value.empty()) {
    peer.options.erase(name);
  } else {
    peer.options[name] = value;
  }
  config::store_peer_config(peer, id);
}

std::vector<std::string> CachedMainWindowOptions::get_socks() {
  auto socks = ipc::get_socks_blocking();
  if (!socks) return {};
  return {socks->proxy, socks->username, socks->password};
}

void CachedMainWindowOptions::set_socks(const std::string& proxy, const std::string& username,
                                        const std::string& password) {
  (void)ipc::set_socks_blocking(proxy, username, password);
}

std::string CachedMainWindowOptions::server_test_address(const std::string& host) {
  return common::with_default_port(host, 0);
}

std::string CachedMainWindowOptions::test_if_valid_server(const std::string& host,
                                                          bool test_with_proxy) {
  std::string error;
  auto parts = split_address(server_test_address(host), error);
  if (!parts) return error;
  // A proxy resolves the name itself: the target is only parsed.
  if (test_with_proxy && config::has_socks()) return "";
  return resolve_within(std::move(*parts), deps_.lookup_limit, deps_.look_up);
}

bool CachedMainWindowOptions::is_disable_ab() {
  return common::custom_client_setting_is_yes("disable-ab");
}
bool CachedMainWindowOptions::is_disable_account() {
  return common::custom_client_setting_is_yes("disable-account");
}
bool CachedMainWindowOptions::is_disable_settings() {
  return common::custom_client_setting_is_yes("disable-settings");
}
bool CachedMainWindowOptions::is_disable_installation() {
  return common::custom_client_setting_is_yes("disable-installation");
}
bool CachedMainWindowOptions::is_custom_client() { return common::is_custom_app_name(); }
bool CachedMainWindowOptions::is_outgoing_only() { return deps_.host->outgoing_only(); }
bool CachedMainWindowOptions::is_incoming_only() { return deps_.host->incoming_only(); }

}  // namespace libquorvane::ui
