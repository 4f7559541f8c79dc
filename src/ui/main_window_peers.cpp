#include "src/ui/main_window_peers.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/config_util.h"
#include "libs/vqz_common/config/lan_peers.h"
#include "libs/vqz_common/config/peer_config.h"
#include "src/common/lan_discovery.h"

namespace libquorvane::ui {

namespace config = vqz_common::config;

PeerRow MainWindowPeers::get_peer(const std::string& id) const {
  return ui_interface::make_peer_row(id, config::load_peer_config(id));
}

std::vector<std::string> MainWindowPeers::get_fav() const { return config::get_fav(); }

void MainWindowPeers::store_fav(const std::vector<std::optional<std::string>>& list) const {
  std::vector<std::string> fav;
  for (const auto& item : list)
    if (item && !item->empty()) fav.push_back(*item);
  config::set_fav(std::move(fav));  // writes only on a change
}

std::vector<PeerRow> MainWindowPeers::get_recent_sessions() const {
  std::vector<PeerRow> rows;
  auto files = config::list_peer_files_in_config_dir();
  // The most recently written first; a file whose time cannot be read last.
  std::stable_sort(files.begin(), files.end(),
                   [](const config::PeerFile& a, const config::PeerFile& b) {
                     if (!a.modified || !b.modified)
                       return a.modified.has_value() && !b.modified.has_value();
                     return *a.modified > *b.modified;
                   });
  while (auto peer = config::peer_list_next(files))
    rows.push_back(ui_interface::make_peer_row(peer->id, peer->config));
  return rows;
}

bool MainWindowPeers::recent_sessions_updated() const {
  return deps_.children && deps_.children->take_changed();
}

void MainWindowPeers::remove_peer(const std::string& id) const {
  const auto path = config::peer_config_path(id);
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

void MainWindowPeers::forget_password(const std::string& id) const {
  auto peer = config::load_peer_config(id);
  peer.password.clear();
  config::store_peer_config(peer, id);
}

bool MainWindowPeers::peer_has_password(const std::string& id) const {
  return !config::load_peer_config(id).password.empty();
}

std::string MainWindowPeers::get_lan_peers() const {
  auto list = nlohmann::json::array();
  for (const auto& peer : config::load_lan_peers())
    list.push_back(ui_interface::lan_peer_entry(peer));
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void MainWindowPeers::discover() const {
  if (deps_.discover) deps_.discover();
}

void MainWindowPeers::remove_discovered(const std::string& id) const {
  auto peers = config::load_lan_peers();
  std::erase_if(peers, [&](const config::DiscoveryPeer& p) { return p.id == id; });
  config::store_lan_peers(peers);
}

void MainWindowPeers::send_wol(const std::string& id) const {
  const auto from =
      deps_.local_addresses ? deps_.local_addresses() : common::local_ipv4_addresses();
  common::send_wol(id, config::load_lan_peers(), from, deps_.wol_port);
}

void MainWindowPeers::new_remote(const std::string& id, const std::string& kind,
                                 bool force_relay) const {
  if (deps_.children) deps_.children->start(id, kind, force_relay, deps_.spawn);
}

void MainWindowPeers::set_remote_id(const std::string& id) const { config::set_remote_id(id); }

std::string MainWindowPeers::get_remote_id() const { return config::get_remote_id(); }

std::string MainWindowPeers::handle_relay_id(std::string_view id) {
  if (id.ends_with("\\r") || id.ends_with("/r")) id.remove_suffix(2);
  return std::string(id);
}

}  // namespace libquorvane::ui
