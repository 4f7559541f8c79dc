#pragma once

// What the main window's page asks about peers: the recent sessions, the favourites, the peers
// found on the local network and each peer's stored data; the start of session windows and
// Wake-on-LAN for a sleeping LAN peer. The handler's table turns the answers into engine values.

#include <array>
#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/ui_interface/session_children.h"

namespace libquorvane::ui {

using PeerRow = std::array<std::string, 5>;  // id, username, hostname, platform, alias

struct MainWindowPeersDeps {
  ui_interface::SessionChildren* children = nullptr;
  // Starts a process of the program with the arguments (a session window).
  ui_interface::SessionChildren::Spawn spawn;
  // Starts LAN discovery on a thread of its own and returns at once.
  std::function<void()> discover;
  // The machine's IPv4 addresses, each a source of Wake-on-LAN packets.
  std::function<std::vector<boost::asio::ip::address_v4>()> local_addresses;
  std::uint16_t wol_port = 9;
};

class MainWindowPeers {
 public:
  explicit MainWindowPeers(MainWindowPeersDeps deps) : deps_(std::move(deps)) {}

  PeerRow get_peer(const std::string& id) const;
  std::vector<std::string> get_fav() const;
  // The texts of `list` in order, the empty ones and what is not a text (nullopt) left out;
  // the configuration is written only when the list differs.
  void store_fav(const std::vector<std::optional<std::string>>& list) const;
  // Every stored peer, the most recently changed first.
  std::vector<PeerRow> get_recent_sessions() const;
  bool recent_sessions_updated() const;
  void remove_peer(const std::string& id) const;
  void forget_password(const std::string& id) const;
  bool peer_has_password(const std::string& id) const;
  // The discovered LAN peers as compact JSON: [{"id":…,"username":…,"hostname":…,"platform":…}].
  std::string get_lan_peers() const;
  void discover() const;
  void remove_discovered(const std::string& id) const;
  void send_wol(const std::string& id) const;
  void new_remote(const std::string& id, const std::string& kind, bool force_relay) const;
  void set_remote_id(const std::string& id) const;
  std::string get_remote_id() const;
  // The ID without a trailing relay mark ("\r" as two characters, or "/r").
  static std::string handle_relay_id(std::string_view id);

 private:
  MainWindowPeersDeps deps_;
};

}  // namespace libquorvane::ui
