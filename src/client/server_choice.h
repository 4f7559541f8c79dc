#pragma once

// The first stage of every connect of the controlling side: refuse what this build does not
// allow (incoming-only installations, peers named by anything but an ID, peers on another
// server), choose the ID server and the others to try, and run the connect sequence.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "src/client/connect.h"
#include "src/client/connect_env.h"
#include "src/client/login_config.h"
#include "src/common/ipv6_discovery.h"

namespace libquorvane::client {

inline constexpr const char* kIncomingOnly = "Incoming only mode";
inline constexpr const char* kOnlyIdsOnThisServer =
    "Es sind nur Rechnerkennungen auf dem internen Server erlaubt.";

struct ServerChoice {
  std::string server;
  std::vector<std::string> others;
  // The first server was among the configured ones.
  bool contained = false;
};

// From the local server's "rendezvous_server" value ("first,other,..."), or, without one, from
// the configured server and list.
ServerChoice choose_servers(std::optional<std::string> configured_value,
                            std::string fallback_server, std::vector<std::string> fallback_list);

// All ASCII digits, or a valid custom ID (a letter and 5 to 15 letters, digits, "_" or "-").
bool is_connectable_id(std::string_view id);

// A WebRTC offer is prepared when "enable-webrtc" is on, no proxy is configured, and the
// session does not insist on TURN or "ice-servers" lists a "turn:" or "turns:" server.
bool webrtc_offer_wanted(bool enabled, bool has_proxy, bool turn_only,
                         std::string_view ice_servers);
// Whether the "ice-servers" text (entries separated by commas, blanks, quotes or brackets)
// names a TURN server.
bool lists_turn_server(std::string_view ice_servers);

inline constexpr std::uint64_t kWebRtcSetupTimeoutMs = 18000;

// Where the connect may go: whether this device may connect out at all, and the ID servers to
// ask.
class ConnectServers {
 public:
  virtual ~ConnectServers() = default;
  virtual bool incoming_only() = 0;
  // The local server's "rendezvous_server" value (1000 ms), nothing when it gives none.
  virtual asio::awaitable<std::optional<std::string>> configured_servers() = 0;
  // The configured server and list, used when the local server gives none.
  virtual std::string rendezvous_server() = 0;
  virtual std::vector<std::string> rendezvous_servers() = 0;
};

// The program's: the platform's incoming-only switch, the local server over IPC and the
// configuration store.
class ConfiguredConnectServers : public ConnectServers {
 public:
  bool incoming_only() override;
  asio::awaitable<std::optional<std::string>> configured_servers() override;
  std::string rendezvous_server() override;
  std::vector<std::string> rendezvous_servers() override;
};

// The punch sockets of a session whose relay is not forced, each asked for only when its option
// ("enable-udp-punch", "enable-ipv6-punch") is on: a bound UDP socket with the NAT test against
// `server` (the ID server to ask first) running on it, and the IPv6 socket with its public
// address. Nothing when it cannot be made.
class PunchSockets {
 public:
  virtual ~PunchSockets() = default;
  virtual asio::awaitable<std::optional<UdpPunch>> udp_punch(std::string server) = 0;
  virtual asio::awaitable<std::optional<Ipv6Punch>> ipv6_punch() = 0;
};

// The program's: a UDP socket on a free port with the NAT test running on it, and the host's
// public IPv6 address probed with a socket bound to it.
class HostPunchSockets : public PunchSockets {
 public:
  asio::awaitable<std::optional<UdpPunch>> udp_punch(std::string server) override;
  asio::awaitable<std::optional<Ipv6Punch>> ipv6_punch() override;

 private:
  // The client's record of the address (the composition builds one punch-socket set).
  common::PublicIpv6 public_ipv6_;
};

// What the choice reads besides the login configuration. `servers` and the connect's members are
// required (the program's wiring builds them once: `ConfiguredConnectServers`, `HostPunchSockets`
// and the connect's); without `punches` no punch socket is asked for.
struct ServerChoiceEnv {
  std::shared_ptr<ConnectServers> servers;
  // The WebRTC transport that prepares the offer; none: the connect goes without WebRTC.
  std::shared_ptr<interfaces::WebRtc> webrtc;
  std::shared_ptr<PunchSockets> punches;
  ConnectEnv connect;
};

// Checks the connect, chooses the servers and runs the connect sequence: once, or, when the
// relay is not forced and a UDP socket or a WebRTC offer was prepared (and TCP punching is on),
// twice at once, one run with the prepared transports and one without, the first connected
// one winning (when both fail, the error of the later). This build's sessions force the relay
// and so always take the single run. `request.server` and `request.other_servers` are filled
// here.
asio::awaitable<base::Result<ConnectResult>> client_pick_rendezvous_transport(
    SharedLoginConfig lc, ConnectRequest request, ServerChoiceEnv env);

}  // namespace libquorvane::client
