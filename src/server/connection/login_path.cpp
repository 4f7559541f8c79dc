#include "src/server/connection/login_path.h"

#include <re2/re2.h>

#include <array>
#include <chrono>
#include <memory>

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/log/log.h"

namespace libquorvane::server::connection {

namespace {

constexpr const char* kTarget = "libquorvane::server::connection";

constexpr std::array<const char*, 3> kAddressPatterns = {
    // IPv4 with an optional port.
    R"(^(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.)"
    R"((?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(:\d+)?$)",
    // IPv6, bare or in brackets with a port.
    R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)",
    // A domain name with a port.
    R"((?i)^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z][a-z-]{0,61}[a-z]:\d{1,5}$)",
};

struct AddressPatterns {
  std::array<std::unique_ptr<RE2>, 3> res;
  AddressPatterns() {
    RE2::Options options;
    options.set_log_errors(false);
    for (std::size_t i = 0; i < kAddressPatterns.size(); ++i) {
      res[i] = std::make_unique<RE2>(kAddressPatterns[i], options);
    }
  }
};

const AddressPatterns& address_patterns() {
  static const AddressPatterns patterns;
  return patterns;
}

}  // namespace

bool is_ip_or_domain_with_port(std::string_view text) {
  const re2::StringPiece piece(text.data(), text.size());
  for (const auto& re : address_patterns().res) {
    // A pattern that could not be built matches nothing.
    if (re->ok() && RE2::PartialMatch(piece, *re)) return true;
  }
  return false;
}

bool dialled_another_device(std::string_view username, std::string_view device_id) {
  return !is_ip_or_domain_with_port(username) && username != device_id;
}

PortForwardTarget port_forward_target(vqz::PortForward& pf) {
  bool is_rdp = false;
  if (pf.host == "RDP" && pf.port == 0) {
    pf.host = "localhost";
    pf.port = 3389;
    is_rdp = true;
  } else if (pf.host.empty()) {
    pf.host = "localhost";
  }
  return PortForwardTarget{pf.host + ":" + std::to_string(pf.port), is_rdp};
}

bool trusted_devices_enabled_value(std::string_view option_value) { return option_value != "N"; }

bool is_trusted_devices_enabled() {
  return trusted_devices_enabled_value(vqz_common::config::get_option("enable-trusted-devices"));
}

std::int64_t unix_time_ms(const base::Clock& clock) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::int64_t unix_time_ms() { return unix_time_ms(base::system_clock()); }

boost::asio::awaitable<bool> check_terminal_service_owner(TerminalOwnerLogin login,
                                                          TerminalServiceOwners& owners,
                                                          TimeSource& time) {
  if (!login.is_terminal || login.user_token_set == nullptr || *login.user_token_set) {
    co_return true;
  }
  *login.user_token_set = true;
  const std::optional<bool> is_user = owners.belongs_to_user_session(login.service_id);
  const bool other_peer = owners.made_by_another_peer(login.service_id, login.peer_id);
  if ((!is_user || !*is_user) && !other_peer) co_return true;
  LOG_ERROR(kTarget,
            "Terminal service user mismatch: ip={} conn_id={} service_is_user={} "
            "has_service_token={}. The service ID may have been manually changed in the "
            "configuration, causing validation to fail.",
            login.ip, login.conn_id, is_user.value_or(false), false);
  if (login.send_login_error) co_await login.send_login_error(std::string(kTerminalOwnerMismatch));
  co_await time.sleep_until(time.now() + std::chrono::seconds(1));
  co_return false;
}

}  // namespace libquorvane::server::connection
