#include "src/common/lan_discovery.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <map>
#include <optional>
#include <set>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/log/log.h"

namespace libquorvane::common {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
namespace config = vqz_common::config;

constexpr const char* kLanTarget = "libquorvane::lan";

std::vector<std::uint8_t> discovery_message(const LanIdentity* identity, const char* cmd) {
  vqz::RendezvousMessage msg;
  auto& d = msg.mut_peer_discovery();
  d.cmd = cmd;
  if (identity) {
    d.mac = identity->mac;
    d.id = identity->id;
    d.username = identity->username;
    d.hostname = identity->hostname;
    d.platform = identity->platform;
  }
  auto bytes = base::proto::rendezvous_message_write_to_bytes(msg);
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

// This machine's IPv4 interface addresses, each with its broadcast address where it has one.
struct Ipv4Interface {
  asio::ip::address_v4 address;
  std::optional<asio::ip::address_v4> broadcast;
};
std::vector<Ipv4Interface> ipv4_interfaces() {
  std::vector<Ipv4Interface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  const auto v4 = [](const sockaddr* a) {
    return asio::ip::address_v4(ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr));
  };
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    Ipv4Interface entry{v4(i->ifa_addr), std::nullopt};
    if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr) entry.broadcast = v4(i->ifa_broadaddr);
    out.push_back(entry);
  }
  ::freeifaddrs(list);
  return out;
}

// Every IPv4 interface's broadcast address, with the limited broadcast first.
std::vector<udp::endpoint> broadcast_targets() {
  std::vector<udp::endpoint> targets{{asio::ip::address_v4::broadcast(), kLanDiscoveryPort}};
  for (const auto& i : ipv4_interfaces()) {
    if (!i.broadcast) continue;
    const udp::endpoint target(*i.broadcast, kLanDiscoveryPort);
    if (std::find(targets.begin(), targets.end(), target) == targets.end())
      targets.push_back(target);
  }
  return targets;
}

}  // namespace

LanDatagram classify_lan_datagram(std::span<const std::uint8_t> datagram) {
  auto msg = base::proto::rendezvous_message_parse(datagram);
  if (!msg) return {LanDatagramKind::kDropped, msg.error().message(), {}};
  if (!msg->has_peer_discovery()) {
    return {LanDatagramKind::kDropped,
            "not a discovery message (member " +
                std::to_string(static_cast<std::uint32_t>(msg->union_case())) + ")",
            {}};
  }
  const auto& d = msg->peer_discovery();
  if (d.cmd == "ping") return {LanDatagramKind::kPing, {}, {}};
  if (d.cmd == "pong")
    return {
        LanDatagramKind::kPong, {}, LanIdentity{d.id, d.mac, d.username, d.hostname, d.platform}};
  return {LanDatagramKind::kDropped, "unknown discovery command", {}};
}

std::vector<std::uint8_t> lan_ping() { return discovery_message(nullptr, "ping"); }

std::vector<std::uint8_t> lan_pong(const LanIdentity& identity) {
  return discovery_message(&identity, "pong");
}

std::vector<config::DiscoveryPeer> merge_lan_answers(std::vector<config::DiscoveryPeer> stored,
                                                     const std::vector<LanAnswer>& answers) {
  for (auto& peer : stored) peer.online = false;
  // The addresses each ID answered from in this search, which its record keeps first.
  std::map<std::string, std::set<std::string>> answered_from;
  for (const auto& answer : answers) {
    const LanIdentity& who = answer.identity;
    if (who.id.empty()) continue;
    const std::string* texts[] = {&who.id, &who.mac, &who.username, &who.hostname, &who.platform};
    if (std::any_of(std::begin(texts), std::end(texts),
                    [](const std::string* text) { return text->size() > kMaxLanText; }))
      continue;
    auto found = std::find_if(stored.begin(), stored.end(),
                              [&](const config::DiscoveryPeer& p) { return p.id == who.id; });
    if (found == stored.end()) {
      stored.push_back({});
      found = stored.end() - 1;
      found->id = who.id;
    }
    found->username = who.username;
    found->hostname = who.hostname;
    found->platform = who.platform;
    found->online = true;
    if (who.mac.empty()) continue;
    auto& ip_mac = found->ip_mac;
    auto& fresh = answered_from[who.id];
    if (!ip_mac.contains(answer.address)) {
      for (auto it = ip_mac.begin(); ip_mac.size() >= kMaxLanPeerAddresses && it != ip_mac.end();)
        it = fresh.contains(it->first) ? std::next(it) : ip_mac.erase(it);
      // Every address kept answered in this search: the later ones are not taken.
      if (ip_mac.size() >= kMaxLanPeerAddresses) continue;
    }
    ip_mac[answer.address] = who.mac;
    fresh.insert(answer.address);
  }
  while (stored.size() > kMaxLanPeers) {
    auto offline = std::find_if(stored.begin(), stored.end(),
                                [](const config::DiscoveryPeer& p) { return !p.online; });
    if (offline != stored.end())
      stored.erase(offline);
    else
      stored.pop_back();
  }
  return stored;
}

std::vector<LanAnswer> lan_search(const LanDiscoverSettings& settings) {
  std::vector<LanAnswer> answers;
  asio::io_context io;
  udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.set_option(asio::socket_base::broadcast(true), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) {
    LOG_ERROR(kLanTarget, "LAN discovery cannot open its socket: {}", ec.message());
    return answers;
  }
  const auto ping = lan_ping();
  const auto targets = settings.targets.empty() ? broadcast_targets() : settings.targets;
  for (const auto& target : targets) {
    socket.send_to(asio::buffer(ping), target, 0, ec);
    if (ec)
      LOG_DEBUG(kLanTarget, "LAN discovery ping to {} failed: {}", target.address().to_string(),
                ec.message());
  }
  asio::steady_timer deadline(io, settings.wait);
  deadline.async_wait([&](const boost::system::error_code&) { socket.cancel(ec); });
  std::vector<std::uint8_t> buffer(65536);
  udp::endpoint from;
  std::set<std::string> seen;
  std::function<void()> receive = [&] {
    socket.async_receive_from(
        asio::buffer(buffer), from, [&](const boost::system::error_code& error, std::size_t size) {
          if (error) return;  // the wait ended (or the socket failed)
          auto d = classify_lan_datagram(std::span<const std::uint8_t>(buffer.data(), size));
          const std::string address = from.address().to_string();
          if (d.kind == LanDatagramKind::kPong && answers.size() < settings.max_answers &&
              seen.insert(address).second)
            answers.push_back({address, std::move(d.pong)});
          receive();
        });
  };
  receive();
  io.run();
  return answers;
}

void lan_discover(const LanDiscoverSettings& settings) {
  const auto answers = lan_search(settings);
  config::store_lan_peers(merge_lan_answers(config::load_lan_peers(), answers));
}

std::optional<std::array<std::uint8_t, 6>> parse_wol_mac(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  const char separator = text[2];
  std::array<std::uint8_t, 6> mac{};
  std::size_t part = 0;
  for (std::size_t at = 0; at <= text.size(); ++part) {
    std::size_t end = text.find(separator, at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(at, end - at);
    if (part >= 6) return std::nullopt;
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    unsigned value = 0;
    const auto [ptr, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value, 16);
    if (piece.empty() || error != std::errc() || ptr != piece.data() + piece.size() || value > 255)
      return std::nullopt;
    mac[part] = static_cast<std::uint8_t>(value);
    at = end + 1;
  }
  if (part != 6) return std::nullopt;
  return mac;
}

std::vector<std::uint8_t> wol_magic_packet(const std::array<std::uint8_t, 6>& mac) {
  std::vector<std::uint8_t> packet(6, 0xFF);
  for (int i = 0; i < 16; ++i) packet.insert(packet.end(), mac.begin(), mac.end());
  return packet;
}

std::vector<asio::ip::address_v4> local_ipv4_addresses() {
  std::vector<asio::ip::address_v4> out;
  for (const auto& i : ipv4_interfaces()) out.push_back(i.address);
  return out;
}

void send_wol(std::string_view id, const std::vector<config::DiscoveryPeer>& peers,
              const std::vector<asio::ip::address_v4>& from, std::uint16_t port) {
  auto peer = std::find_if(peers.begin(), peers.end(),
                           [&](const config::DiscoveryPeer& p) { return p.id == id; });
  if (peer == peers.end()) return;
  asio::io_context io;
  for (const auto& [ip, text] : peer->ip_mac) {
    auto mac = parse_wol_mac(text);
    if (!mac) continue;
    const auto packet = wol_magic_packet(*mac);
    for (const auto& address : from) {
      LOG_INFO(kLanTarget, "Send wol to {} of {}", text, address.to_string());
      boost::system::error_code ec;
      udp::socket socket(io);
      socket.open(udp::v4(), ec);
      if (!ec) socket.bind(udp::endpoint(address, 0), ec);
      if (!ec) socket.set_option(asio::socket_base::broadcast(true), ec);
      if (!ec)
        socket.send_to(asio::buffer(packet), udp::endpoint(asio::ip::address_v4::broadcast(), port),
                       0, ec);
      if (ec)
        LOG_DEBUG(kLanTarget, "Wake-on-LAN from {} failed: {}", address.to_string(), ec.message());
    }
  }
}

}  // namespace libquorvane::common
