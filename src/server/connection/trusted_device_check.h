#pragma once

// Trusted devices: a controlling device that passed the second factor and asked to be trusted
// skips the code for 90 days, as long as it comes back with the same peer ID, name and platform.
// The device is known by the hardware ID it sends; IDs compare in constant time.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/vqz_common/config/trusted_devices.h"
#include "proto/message.pb.h"

namespace libquorvane::server::connection {

class Connection;

inline constexpr std::string_view kTwoFactorRequired = "2FA Required";
inline constexpr std::string_view kTrustedDeviceBypassLog = "2FA bypassed by trusted devices";
// `two_factor` code of a second factor skipped for a trusted device.
inline constexpr unsigned kTwoFactorTrustedDevice = 2;

// What the trusted-device steps read and write.
struct TrustedDeviceStore {
  // The option "enable-trusted-devices" is on.
  std::function<bool()> enabled;
  std::function<std::vector<vqz_common::config::TrustedDevice>()> list;
  // Replaces an entry of the same hardware ID; the store drops outdated entries as it writes.
  std::function<void(vqz_common::config::TrustedDevice)> add;
};
// The store over the configuration: the option "enable-trusted-devices" and its device list.
TrustedDeviceStore config_trusted_device_store();

// Whether an entry recorded at `time_ms` is past its 90 days at `now_ms` (milliseconds since
// the epoch; a clock before the epoch reads 0). Exactly 90 days old is still valid.
bool trusted_device_outdated(std::int64_t time_ms, std::int64_t now_ms);

// The device a login presents.
struct TrustedDeviceLogin {
  std::span<const std::uint8_t> hwid;
  std::string_view id;
  std::string_view name;
  std::string_view platform;
};
TrustedDeviceLogin trusted_device_login(const vqz::LoginRequest& request);

// Whether this login may skip a pending second factor (`second_factor_pending`: a code would be
// demanded): the first entry of its hardware ID, not outdated, with the same ID, name and
// platform. Later entries of the same hardware ID are not consulted. A bypass logs "2FA
// bypassed by trusted devices"; the login handling then sets `two_factor` to 2 and drops the
// connection's `totp`, so the logon no longer demands the code.
bool trusted_device_bypasses(const TrustedDeviceLogin& login, bool second_factor_pending,
                             const TrustedDeviceStore& store, std::int64_t now_ms);

// The entry a correct code with the trust choice adds, when `hwid` is not empty and the feature
// is on; it replaces an earlier entry of that hardware ID.
std::optional<vqz_common::config::TrustedDevice> trust_device_after_code(
    const TrustedDeviceLogin& login, std::span<const std::uint8_t> hwid,
    const TrustedDeviceStore& store, std::int64_t now_ms);

// A login error for the peer: only "2FA Required" carries whether the peer may offer to trust
// its device.
vqz::Message trusted_login_error_message(std::string_view text, bool trusted_devices_enabled);

// ---- over the connection record: its stored login request, `totp`, `two_factor` and clock

// The bypass above for the stored login request, a second factor pending while `totp` is set;
// a bypass sets `two_factor` to 2 and drops `totp`. True when it did.
bool trusted_device_check(Connection& conn, const TrustedDeviceStore& store);
// After a correct code: trusts the device of `Auth2FA.hwid` under the stored login's ID, name
// and platform.
void trust_device_after_code(Connection& conn, std::span<const std::uint8_t> hwid,
                             const TrustedDeviceStore& store);

}  // namespace libquorvane::server::connection
