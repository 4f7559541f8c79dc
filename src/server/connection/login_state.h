#pragma once

// What the login handling keeps of a connection between the peer's login messages: the pinned
// scope of the first login, the kind of session the last login asked for, the second-factor
// state and the one-time steps of the login road.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "proto/message.pb.h"

namespace libquorvane::auth_2fa {
struct TotpGenerator;
}

namespace libquorvane::server::connection {

// The directory a file-transfer login asked for and whether hidden files are shown.
struct FileTransferRequest {
  std::string dir;
  bool show_hidden = false;
};

struct LoginState {
  // The digest of the first login's requested scope; every later login must ask the same.
  std::optional<std::array<std::uint8_t, 32>> scope_digest;
  // The `option` of the last login request.
  std::optional<vqz::OptionMessage> login_option;
  // Derived from the peer's ID and platform.
  std::uint32_t avatar_color = 0;
  // Set by the logon response when it answered "2FA Required"; cleared by every login request.
  // A peer's second-factor code is looked at only while it is set.
  bool awaiting_second_factor = false;
  bool video_ack_required = false;
  // The kind of session of the last login request (with the record's is_file_transfer,
  // is_view_camera, is_terminal and port_forward).
  std::optional<FileTransferRequest> file_transfer;
  // The port forward goes to this machine's remote desktop service (host "RDP", port 0).
  bool port_forward_is_rdp = false;
  std::string terminal_service_id;
  // The permanent password may be used at the logon screen (per login request).
  bool logon_screen_fallback = false;
  // The terminal user token flag: the terminal-owner check ran on this connection.
  bool terminal_user_token = false;
  // The connection-manager link was started (it starts once per connection).
  bool cm_link_started = false;
  // The second-factor generator of the record's `totp`, loaded at the first code.
  std::shared_ptr<auth_2fa::TotpGenerator> totp_generator;
  // Set while this connection's code is on its way to the messenger bot.
  std::shared_ptr<std::atomic<bool>> code_notice_in_flight = std::make_shared<std::atomic<bool>>();
};

}  // namespace libquorvane::server::connection
