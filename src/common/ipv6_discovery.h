#pragma once

// This host's public IPv6 address, for IPv6 hole punching: a record (one per process, held by
// the server start and by the client's punch sockets), refreshed at most once a minute, first
// from the routing table (the source address towards a public resolver), then from public STUN
// servers in the background; and the UDP socket bound to it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/clock.h"
#include "libs/base/result.h"

namespace libquorvane::common {

namespace asio = boost::asio;
using asio::ip::udp;

struct Ipv6DiscoverySettings {
  // Connected to (nothing is sent) to learn the source address the routing table picks.
  std::string route_probe_address = "[2001:4860:4860::8888]:53";
  // The built-in STUN server, then the "stun:" entries of the list.
  std::string stun_server = "stun.cloudflare.com:3478";
  std::vector<std::string> stun_urls = {
      "stun:stun.l.google.com:19302", "stun:stun.nextcloud.com:3478", "stun:stun.sipgate.net:443"};
  std::string stun_software = "Pelvantor";
  std::chrono::milliseconds race_timeout{5000};
  std::chrono::milliseconds query_timeout{10000};
  std::chrono::milliseconds query_resend{1000};
  std::chrono::seconds refresh_interval{60};
  const base::Clock* clock = &base::system_clock();
};

// In 2000::/3 (which leaves out the unspecified, loopback, link-local, unique-local and
// multicast addresses).
bool is_global_unicast_ipv6(const asio::ip::address& address);

// The STUN server texts of one discovery, in order.
std::vector<std::string> ipv6_stun_servers(const Ipv6DiscoverySettings& settings = {});

// A background discovery's end, for callers that want to wait for it.
class Ipv6DiscoveryTask {
 public:
  explicit Ipv6DiscoveryTask(asio::any_io_executor executor);
  asio::awaitable<void> wait();
  void finish();
  bool finished() const { return finished_; }

 private:
  asio::steady_timer event_;
  bool finished_ = false;
};

// The address found and the time of the last refresh. Outlives the background discoveries its
// refreshes start.
class PublicIpv6 {
 public:
  PublicIpv6() = default;
  PublicIpv6(const PublicIpv6&) = delete;
  PublicIpv6& operator=(const PublicIpv6&) = delete;

  // The address found so far (port 0).
  std::optional<asio::ip::address_v6> address() const;

  // Nothing when a refresh ran less than a minute ago; otherwise the local probe runs at once
  // and the STUN discovery starts on the current runtime.
  asio::awaitable<std::shared_ptr<Ipv6DiscoveryTask>> refresh(Ipv6DiscoverySettings settings);
  // The same with the product's settings. (An overload, not a default argument: g++ 12 cannot
  // build the settings' default inside a calling coroutine.)
  asio::awaitable<std::shared_ptr<Ipv6DiscoveryTask>> refresh();

  // The STUN servers raced; the first answer is stored.
  asio::awaitable<void> stun_discovery(Ipv6DiscoverySettings settings);

  // A socket bound to the public address on a free port, with its address in the rendezvous
  // encoding; nothing when no address is known or it cannot be bound.
  asio::awaitable<std::optional<std::pair<std::shared_ptr<udp::socket>, std::vector<std::uint8_t>>>>
  create_udp_socket();

  // A first refresh on a runtime of its own, waiting for the discovery to end.
  void probe_blocking(Ipv6DiscoverySettings settings = {});

 private:
  void store(const asio::ip::address_v6& address);

  mutable std::mutex mutex_;
  std::optional<asio::ip::address_v6> address_;
  std::optional<std::chrono::steady_clock::time_point> last_check_;
};

// The public IPv6 address `server` reports for us, with the server text.
asio::awaitable<base::Result<std::pair<udp::endpoint, std::string>>> stun_ipv6_query(
    std::string server, Ipv6DiscoverySettings settings);
asio::awaitable<base::Result<std::pair<udp::endpoint, std::string>>> stun_ipv6_query(
    std::string server);

}  // namespace libquorvane::common
