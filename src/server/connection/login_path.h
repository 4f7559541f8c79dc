#pragma once

// Small decisions of the login road: whether the ID a peer dialled is really a network address,
// where a port forward goes, whether trusted devices may skip the second factor, the
// millisecond wall clock of trusted-device records, and the refusal of a terminal login whose
// persistent terminal service belongs to a user session.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/clock.h"
#include "proto/message.pb.h"
#include "src/server/connection/time_source.h"

namespace libquorvane::server::connection {

// An IPv4 address with an optional ":port", an IPv6 address bare or as "[address]:port", or a
// dotted domain name with a port of 1 to 5 digits.
bool is_ip_or_domain_with_port(std::string_view text);

// The login's `username` names neither this device's ID nor a network address: the peer
// dialled another device, and the login is refused with "Offline".
bool dialled_another_device(std::string_view username, std::string_view device_id);

struct PortForwardTarget {
  std::string address;  // "host:port"
  bool is_rdp = false;

  bool operator==(const PortForwardTarget&) const = default;
};

// Host "RDP" with port 0 becomes localhost:3389 (the remote desktop service of this machine,
// flagged); an empty host becomes "localhost". The request is changed in place.
PortForwardTarget port_forward_target(vqz::PortForward& pf);

// The option "enable-trusted-devices" is anything but exactly "N".
bool trusted_devices_enabled_value(std::string_view option_value);
bool is_trusted_devices_enabled();

// Wall-clock milliseconds since the UNIX epoch; 0 before it.
std::int64_t unix_time_ms(const base::Clock& clock);
std::int64_t unix_time_ms();

// What the terminal-owner check needs of the persistent terminal services.
class TerminalServiceOwners {
 public:
  virtual ~TerminalServiceOwners() = default;
  // Whether the service named `service_id` is marked as belonging to a user session (read
  // under the service's lock); none when there is no such service.
  virtual std::optional<bool> belongs_to_user_session(std::string_view service_id) = 0;
  // Whether a service of that id, persistent or not, was made by a peer other than `peer_id`
  // (false).
  virtual bool made_by_another_peer(std::string_view service_id, std::string_view peer_id) {
    (void)service_id;
    (void)peer_id;
    return false;
  }
};

// The connection's side of the terminal-owner check.
struct TerminalOwnerLogin {
  bool is_terminal = false;
  std::string_view service_id;  // `terminal.service_id` of the login
  std::string_view ip;
  std::int32_t conn_id = 0;
  // The connection's terminal user token flag: set by the first check, which then never runs
  // again on this connection. Terminal sessions and actions refuse to work without it.
  bool* user_token_set = nullptr;
  // Sends a login error to the peer.
  std::function<boost::asio::awaitable<void>(std::string)> send_login_error;
  std::string_view peer_id;  // `my_id` of the login
};

inline constexpr std::string_view kTerminalOwnerMismatch =
    "Terminal service user mismatch detected.";

// True (go on) unless this is the first check of a terminal login whose service belongs to a
// user session: then the mismatch is logged, the peer is sent "Terminal service user mismatch
// detected.", and after a pause of one second the login stops (false).
boost::asio::awaitable<bool> check_terminal_service_owner(TerminalOwnerLogin login,
                                                          TerminalServiceOwners& owners,
                                                          TimeSource& time);

}  // namespace libquorvane::server::connection
