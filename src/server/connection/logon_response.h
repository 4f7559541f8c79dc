#pragma once

// The logon: the one step that turns a connection whose credentials were accepted into an
// authorised session. It demands a second factor still owed, refuses what this host cannot
// serve, marks the connection authorised, enters it everywhere authorised sessions are looked
// for, and answers the peer with exactly one LoginResponse: the peer information, or an error.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "proto/message.pb.h"
#include "src/server/connection/login_path.h"
#include "src/server/interfaces/logon_host.h"
#include "src/server/interfaces/session_teardown.h"
#include "src/server/interfaces/terminal_services.h"

namespace libquorvane::server::login_failure_check {
class LoginFailurePolicy;
}

namespace libquorvane::server::connection {

class Connection;

// The largest frames a logged-in peer may send, by transport.
inline constexpr std::size_t kLoggedInCodecFrame = 0x3FFFFFFF;
inline constexpr std::size_t kLoggedInWebSocketMessage = 64 * 1024 * 1024;
inline constexpr std::size_t kLoggedInWebSocketFrame = 16 * 1024 * 1024;
inline constexpr std::size_t kLoggedInWebRtcMessage = 1073741823;
inline constexpr std::size_t kMultiplexedForwardMessage = 131072;

inline constexpr std::chrono::milliseconds kPortForwardConnectTimeout{3000};

// What the logon reaches beyond the connection record: built once by the composition root and
// carried by every connection's deps.
struct LogonEnvironment {
  std::shared_ptr<interfaces::LogonHost> host;
  // None: the connection's own terminal services answer.
  std::shared_ptr<TerminalServiceOwners> terminal_owners;
  std::shared_ptr<interfaces::SessionTeardown> teardown;
  login_failure_check::LoginFailurePolicy* failures = nullptr;
  // The option "enable-trusted-devices" is on.
  std::function<bool()> trusted_devices_enabled;
  // Pushes the current second-factor code of the record to the messenger bot, if one is set up;
  // returns at once. `in_flight` is the connection's: while its last code is on its way, nothing
  // more is sent.
  std::function<void(const boost::asio::any_io_executor& executor, const std::string& record,
                     std::string ip, std::shared_ptr<std::atomic<bool>> in_flight)>
      notify_2fa_code;
  // Opens the TCP target of a single port forward within the deadline.
  std::function<boost::asio::awaitable<base::Result<vqz_common::transport::FramedStream>>(
      std::string address, std::chrono::milliseconds deadline)>
      connect_forward_target;
  // Applies the login's options that the session kind allows (the session-option handling).
  std::function<boost::asio::awaitable<void>(Connection& conn, vqz::OptionMessage options)>
      update_options;
  // Starts the session's services by kind once the answer went out (`sub_service`: the
  // remote-desktop display list was obtained).
  std::function<boost::asio::awaitable<void>(Connection& conn, bool sub_service)> start_services;
};

// The owners as the connection's terminal services know them (none: no service is known): a
// persistent service is kept for the peer that made it.
class RegistryTerminalServiceOwners final : public TerminalServiceOwners {
 public:
  explicit RegistryTerminalServiceOwners(std::shared_ptr<interfaces::TerminalServices> terminals)
      : terminals_(std::move(terminals)) {}
  std::optional<bool> belongs_to_user_session(std::string_view service_id) override;
  bool made_by_another_peer(std::string_view service_id, std::string_view peer_id) override;

 private:
  std::shared_ptr<interfaces::TerminalServices> terminals_;
};

// The logon over `host`, `teardown` and `failures`, with the library's own steps for the rest:
// the option "enable-trusted-devices", the messenger bot for
// second-factor codes, a direct TCP connect for a single port forward, the session options and
// the services by kind.
LogonEnvironment standard_logon_environment(std::shared_ptr<interfaces::LogonHost> host,
                                            std::shared_ptr<interfaces::SessionTeardown> teardown,
                                            login_failure_check::LoginFailurePolicy& failures);

// The logon. true keeps the connection (also after a refusal the peer is expected to answer by
// hanging up); false ends it. A second call after success sends nothing.
boost::asio::awaitable<bool> send_logon_response(Connection& conn);

// The authorised connection type the session kind gives.
std::uint8_t authorized_type_of(const Connection& conn);

// Remote desktop from a Windows peer of version 1.3.9 or later.
bool legacy_remote_flag(std::uint8_t conn_type, std::string_view version,
                        std::string_view platform);

// Drops control characters (U+0000-U+001F, U+007F-U+009F), keeps at most `n` of the other
// characters, then trims white space at both ends. Bytes that are not UTF-8 count as one
// character each and become U+FFFD.
std::string sanitize_label(std::string_view text, std::size_t n);

// A multiplexed port forward's record for the login's target (a previous one dropped first), and
// the frame limit of a multiplexed session; false when this host makes no such record.
bool start_port_forward_mux(Connection& conn, vqz::PortForward pf);
// Lifts the frame limit a peer stream had before login, as far as its transport lets one be set.
void lift_frame_limit(vqz_common::transport::FramedStream& stream);
// The frame limit of a multiplexed port-forward session, set after the lift: framed TCP and a
// WebRTC data channel take at most kMultiplexedForwardMessage bytes per frame from the peer.
void bound_multiplexed_forward_frames(vqz_common::transport::FramedStream& stream);

}  // namespace libquorvane::server::connection
