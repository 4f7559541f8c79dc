#include "src/client/login_response.h"

#include <charconv>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/config/config_util.h"
#include "libs/vqz_common/log/log.h"
#include "src/client/peer_limits.h"
#include "src/client/peer_support.h"
#include "src/client/window_data.h"

namespace libquorvane::client {

namespace {

constexpr const char* kTarget = "libquorvane::client::io_loop";

std::int64_t vnum(std::string_view v) { return peer_version_number(v); }

PeerFeatures peer_features_of(const vqz::PeerInfo& pi) {
  PeerFeatures f;
  f.platform = pi.platform;
  f.support_terminal = pi.features ? pi.features->terminal : false;
  auto additions = nlohmann::json::parse(pi.platform_additions, nullptr, false);
  if (additions.is_object()) {
    auto flag = [&](const char* key) {
      auto it = additions.find(key);
      return it != additions.end() && it->is_boolean() && it->get<bool>();
    };
    f.present = flag("is_installed");
    f.support_view_camera = flag("support_view_camera");
    if (auto it = additions.find("idd_impl"); it != additions.end() && it->is_string())
      f.idd_impl = it->get<std::string>();
  }
  return f;
}

// The peer record of the login configuration from its information.
void record_peer_info(SessionLoginConfig& c, const vqz::PeerInfo& pi) {
  c.peer_info = pi;
  c.version = vnum(pi.version);
  c.peer_platform = pi.platform;
  c.features = pi.features ? *pi.features : vqz::Features{};
}

bool windows_idd(const PeerFeatures& f) {
  return f.platform == "Windows" && (f.idd_impl == "amyuni_idd" || f.idd_impl == "quorvane_idd");
}

}  // namespace

std::vector<std::int32_t> virtual_display_indexes(std::string_view option) {
  std::vector<std::int32_t> out;
  while (true) {
    auto comma = option.find(',');
    std::string_view piece = option.substr(0, comma);
    if (!piece.empty()) {
      std::string_view digits = piece;
      if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') digits = {};
      }
      std::int32_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (!digits.empty() && digits.front() != '+' && ec == std::errc() &&
          end == digits.data() + digits.size())
        out.push_back(n);
    }
    if (comma == std::string_view::npos) break;
    option.remove_prefix(comma + 1);
  }
  return out;
}

void session_handle_peer_info(const Session& session, vqz::PeerInfo pi) {
  session.lc->write([&](SessionLoginConfig& c) { c.peer_info = pi; });
  if (pi.current_display < 0 || static_cast<std::size_t>(pi.current_display) >= pi.displays.size())
    pi.current_display = 0;
  if (vnum(pi.version) < vnum("1.1.10"))
    session.call("setPermission", nlohmann::json::array({"restart", false}));
  auto conn_type = session.lc->read([](const SessionLoginConfig& c) { return c.conn_type; });
  if (conn_type == kConnFileTransfer) {
    bool no_sessions = !pi.windows_sessions || pi.windows_sessions->sessions.empty();
    if (pi.username.empty() && no_sessions) {
      session.msgbox("error", "Error",
                     "No active console user logged on, please connect and logon first.");
      return;
    }
  } else if (conn_type == kConnDefault || conn_type == kConnViewCamera) {
    if (pi.displays.empty()) {
      session.lc->write([&](SessionLoginConfig& c) { record_peer_info(c, pi); });
      session.call("updatePrivacyMode");
      session.msgbox("error", "Error", conn_type == kConnViewCamera ? "No cameras" : "No displays");
      return;
    }
    const auto& d = pi.displays[static_cast<std::size_t>(pi.current_display)];
    session.call("setDisplay",
                 set_display_args(d.x, d.y, d.width, d.height, d.cursor_embedded, d.scale));
  }
  session.call("updatePrivacyMode");
  session.lc->write([&](SessionLoginConfig& c) { record_peer_info(c, pi); });
  session.call("updatePi", nlohmann::json::array({peer_info_page_map(pi)}));
  if (conn_type == kConnFileTransfer) {
    session.call("closeSuccess");
  } else if (conn_type != kConnPortForward && conn_type != kConnRdp && conn_type != kConnTerminal) {
    session.msgbox("success", "Successful", "Connected, waiting for image...");
  }
}

void initial_clipboard_sync(SessionLoop& loop) {
  bool has_info =
      loop.session.lc->read([](const SessionLoginConfig& c) { return c.peer_info.has_value(); });
  if (!has_info) {
    LOG_INFO(kTarget, "Cannot start initial clipboard sync without peer information");
    return;
  }
  loop.initial_clipboard_sync_pending = true;
  if (loop.hooks.clipboard) loop.hooks.clipboard->initial_clipboard_sync(loop);
}

bool refuse_peer_description(const Session& session, const base::Error& error) {
  LOG_WARN(kTarget, "Session ended: {}", error.message());
  session.msgbox("error", "Connection Error", error.message());
  return false;
}

boost::asio::awaitable<bool> handle_login_response(SessionLoop& loop,
                                                   const vqz::LoginResponse& response,
                                                   FramedStream& stream) {
  (void)stream;
  Session& s = loop.session;
  if (response.has_error()) {
    const std::string& error = response.error();
    if (error == "2FA Required") {
      s.lc->write([&](SessionLoginConfig& c) {
        c.enable_trusted_devices = response.enable_trusted_devices;
      });
    }
    co_return client_login_prompt(s, error);
  }
  if (!response.has_peer_info()) co_return true;
  const vqz::PeerInfo& pi = response.peer_info();
  if (auto checked = check_peer_info(pi); !checked)
    co_return refuse_peer_description(s, checked.error());
  // 1.
  loop.peer_features = peer_features_of(pi);
  const auto conn_type = s.lc->read([](const SessionLoginConfig& c) { return c.conn_type; });
  const auto version = vnum(pi.version);
  bool refused = false;
  // 2.
  if (conn_type == kConnViewCamera && !loop.peer_features.support_view_camera) {
    if (version >= vnum("1.3.9") || (pi.platform != "Linux" && pi.platform != "Windows"))
      s.msgbox("error", "Error", "view_camera_unsupported_tip");
    else
      s.msgbox("error", "Download new version", "upgrade_remote_quorvane_client_to_{1.3.9}_tip");
    refused = true;
  }
  // 3.
  if (!refused && conn_type == kConnTerminal && !loop.peer_features.support_terminal) {
    if (version >= vnum("1.4.1"))
      s.msgbox("error", "Error", "Remote terminal is not supported by the remote side");
    else
      s.msgbox("error", "Remote terminal not supported",
               "Remote terminal is not supported by the remote side. Please upgrade to version "
               "1.4.1 or higher.");
    refused = true;
  }
  if (refused) {
    // 8.
    s.lc->write([&](SessionLoginConfig& c) { record_peer_info(c, pi); });
    co_return false;
  }
  // 4.
  if (loop.hooks.peer_info) {
    loop.hooks.peer_info(pi);
  } else {
    session_handle_peer_info(s, pi);
  }
  // 5.
  if (conn_type == kConnDefault && loop.hooks.clipboard)
    co_await loop.hooks.clipboard->start_client_clipboard(loop);
  // 6.
  if (!loop.peer_info_handled) {
    bool usable = clipboard_may_be_used(s) &&
                  s.lc->read([](const SessionLoginConfig& c) { return c.initial_clipboard; });
    if (usable) initial_clipboard_sync(loop);
  }
  // 7.
  if (conn_type == kConnFileTransfer && loop.hooks.files)
    loop.hooks.files->restore_transfer_jobs(loop);
  loop.peer_info_handled = true;
  co_return true;
}

boost::asio::awaitable<void> handle_first_video_frame(SessionLoop& loop, FramedStream& stream) {
  Session& s = loop.session;
  // 1-2.
  loop.first_video_frame = true;
  s.call("closeSuccess");
  s.call("adaptSize");
  if (s.is_view_camera()) co_return;
  // 3.
  const bool idd = windows_idd(loop.peer_features);
  if (idd) {
    auto option =
        s.lc->read([](const SessionLoginConfig& c) { return c.peer_option("virtual-display"); });
    for (auto display : virtual_display_indexes(option)) {
      vqz::Message msg;
      auto& toggle = msg.mut_misc().mut_toggle_virtual_display();
      toggle.display = display;
      toggle.on = true;
      auto sent = co_await stream.send(base::proto::message_write_to_bytes(msg));
      if (!sent)
        LOG_DEBUG(kTarget, "Failed to send the virtual display toggle: {}", sent.error().message());
    }
  }
  // 4.
  auto [version, privacy, key] = s.lc->read([](const SessionLoginConfig& c) {
    return std::tuple(c.version, c.config.privacy_mode, c.peer_option("privacy-mode-impl-key"));
  });
  if (version >= vnum("1.2.4") && privacy) {
    if (key != "privacy_mode_impl_virtual_display" || idd) {
      vqz::Message msg;
      auto& toggle = msg.mut_misc().mut_toggle_privacy_mode();
      toggle.impl_key = key;
      toggle.on = true;
      auto sent = co_await stream.send(base::proto::message_write_to_bytes(msg));
      if (!sent)
        LOG_DEBUG(kTarget, "Failed to send the privacy mode toggle: {}", sent.error().message());
    }
  }
}

}  // namespace libquorvane::client
