#include "libs/vqz_common/config/lan_peers.h"

#include "libs/base/utf8_text.h"
#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config_toml.h"
#include "libs/vqz_common/log/log.h"

namespace vqz_common::config {
namespace {

constexpr const char* kTarget = "vqz_common::config";
constexpr std::string_view kSuffix = "_lan_peers";

DiscoveryPeer read_peer(const toml::table& t) {
  DiscoveryPeer peer;
  peer.id = toml_string(t, "id").value_or("");
  peer.username = toml_string(t, "username").value_or("");
  peer.hostname = toml_string(t, "hostname").value_or("");
  peer.platform = toml_string(t, "platform").value_or("");
  peer.online = toml_bool(t, "online").value_or(false);
  // One value of another type drops that entry only.
  if (auto ip_mac = toml_string_map(t, "ip_mac")) peer.ip_mac = std::move(*ip_mac);
  return peer;
}

}  // namespace

namespace {

FileResult<LanPeerList> lan_peer_list_from_table(const toml::table& table) {
  LanPeerList list;
  const toml::array* peers = table["peers"].as_array();
  if (!peers) return list;
  for (const auto& element : *peers) {
    const toml::table* t = element.as_table();
    // One element that is not a peer table gives an empty list, not an error.
    if (!t) return LanPeerList{};
    list.peers.push_back(read_peer(*t));
  }
  return list;
}

}  // namespace

FileResult<LanPeerList> LanPeerList::from_toml(std::string_view text) {
  auto table = parse_config_text(text);
  if (!table) return std::unexpected(table.error());
  return lan_peer_list_from_table(*table);
}

std::string LanPeerList::to_toml() const {
  if (peers.empty()) return "peers = []\n";
  std::string out;
  for (const auto& p : peers) {
    out += "[[peers]]\n";
    auto line = [&](std::string_view key, const std::string& rendered) {
      out += TomlWriter::quote_key(key);
      out += " = ";
      out += rendered;
      out += '\n';
    };
    line("id", TomlWriter::quote_string(p.id));
    line("username", TomlWriter::quote_string(p.username));
    line("hostname", TomlWriter::quote_string(p.hostname));
    line("platform", TomlWriter::quote_string(p.platform));
    line("online", p.online ? "true" : "false");
    out += "\n[peers.ip_mac]\n";
    // Addresses come from the network: two that differ only in bytes that are not UTF-8 are
    // one key once written, and a key given twice would cost the whole file.
    std::map<std::string, std::string> macs;
    for (const auto& [ip, mac] : p.ip_mac)
      macs.emplace(base::utf8_valid(ip) ? ip : base::utf8_lossy(ip), mac);
    for (const auto& [ip, mac] : macs) line(ip, TomlWriter::quote_string(mac));
    out += '\n';
  }
  return out;
}

std::vector<DiscoveryPeer> load_lan_peers() {
  std::vector<DiscoveryPeer> peers;
  with_config_read([&](const Config&) {
    auto path = config_path(kSuffix);
    auto text = read_config_file(path);
    FileResult<LanPeerList> list =
        text ? LanPeerList::from_toml(*text) : std::unexpected(text.error());
    if (list) {
      peers = std::move(list->peers);
      return;
    }
    LOG_ERROR(kTarget, "Failed to load lan peers: {}", list.error().text());
    // A file that is there but unreadable is kept aside before the next store replaces it.
    if (!list.error().not_found()) log_load_failure(path, list.error());
  });
  return peers;
}

void store_lan_peers(const std::vector<DiscoveryPeer>& peers) {
  LanPeerList list{peers};
  auto stored = store_config_file(config_path(kSuffix), list.to_toml());
  if (!stored) LOG_ERROR(kTarget, "Failed to store lan peers: {}", stored.error().text());
}

}  // namespace vqz_common::config
