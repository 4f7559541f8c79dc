#pragma once

// Small decisions of the login road: whether the ID a peer dialled is really a network address,
// where a port forward goes, whether trusted devices may skip the second factor, and the
// millisecond wall clock of trusted-device records.

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/base/clock.h"
#include "proto/message.pb.h"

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

}  // namespace libquorvane::server::connection
