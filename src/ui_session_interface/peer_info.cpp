#include "src/ui_session_interface/peer_info.h"

#include <thread>

#include "libs/base/proto/debug_form.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/log/log.h"
#include "src/client/io_loop.h"
#include "src/ui_session_interface/peer_record.h"
#include "src/ui_session_interface/toggle_options.h"

namespace libquorvane::ui_session_interface {

namespace {

constexpr const char* kTarget = "libquorvane::ui_session_interface";

using client::peer_version_number;
using client::SessionLoginConfig;

const nlohmann::json kNoArgs = nlohmann::json::array();

// The password for an automatic OS login: only when the user asked for one and the peer locks
// itself again when the session ends.
std::string auto_login_password(const SessionLoginConfig& lc) {
  if (lc.peer_option("auto-login").empty()) return {};
  if (!get_toggle_option(lc.config, "lock-after-session-end")) return {};
  return lc.peer_option("os-password");
}

// Peers that take the password as an `OSLogin` message instead of typed keys.
bool takes_os_login(const vqz::PeerInfo& info) {
  return (info.platform == "Windows" || info.platform == "Mac OS") &&
         peer_version_number(info.version) >= peer_version_number("1.5.1");
}

void start_os_login(const PeerInfoDeps& deps, std::string password) {
  auto body = [session = deps.session, sleep = deps.sleep, password = std::move(password)] {
    session->send_activation_input();
    if (sleep) {
      sleep(kOsLoginDelay);
    } else {
      std::this_thread::sleep_for(kOsLoginDelay);
    }
    vqz::Message msg;
    auto& login = msg.mut_os_login();
    login.password = password;
    session->send_message(std::move(msg));
  };
  if (deps.start_thread) {
    deps.start_thread(std::move(body));
  } else {
    std::thread(std::move(body)).detach();
  }
}

// The resolution the user last chose for this display of the peer, asked for again.
void request_initial_resolution(const PeerInfoDeps& deps, std::int32_t display) {
  auto [size, version] = deps.lc->read([&](const SessionLoginConfig& c) {
    return std::pair(custom_resolution_lookup(c.config, display), c.version);
  });
  if (!size) return;
  deps.session->set_last_display_change({deps.clock->now(), display, size->w, size->h});
  vqz::Message msg;
  auto& misc = msg.mut_misc();
  if (version < peer_version_number("1.2.4")) {
    auto& change = misc.mut_change_resolution();
    change.width = size->w;
    change.height = size->h;
  } else {
    auto& change = misc.mut_change_display_resolution();
    change.display = display;
    change.resolution.mut().width = size->w;
    change.resolution.mut().height = size->h;
  }
  deps.session->send_message(std::move(msg));
}

void handle_displays(const PeerInfoDeps& deps, const vqz::PeerInfo& info, std::uint8_t conn_type) {
  const auto display = info.current_display;
  if (conn_type == client::kConnDefault) {
    request_initial_resolution(deps, display);
    auto password = deps.lc->read(auto_login_password);
    if (!password.empty()) {
      if (takes_os_login(info)) {
        start_os_login(deps, std::move(password));
      } else {
        deps.session->input_os_password(std::move(password), /*activate=*/true);
      }
    }
  }
  deps.session->set_display(info.displays[static_cast<std::size_t>(display)]);
}

void offer_windows_sessions(const PeerInfoDeps& deps, const vqz::WindowsSessions& sessions) {
  const std::string current = std::to_string(sessions.current_sid);
  auto selected =
      deps.lc->read([](const SessionLoginConfig& c) { return c.selected_windows_session_id; });
  if (selected && *selected == current) {
    deps.session->select_windows_session(current);
    return;
  }
  auto list = nlohmann::json::array();
  for (const auto& s : sessions.sessions)
    list.push_back({{"sid", std::to_string(s.sid)}, {"name", base::utf8_lossy(s.name)}});
  deps.session->call("setMultipleWindowsSession", nlohmann::json::array({list}));
}

}  // namespace

void KeyboardGrabOnce::start() {
  std::lock_guard lock(mutex_);
  if (started_) return;
  started_ = true;
  if (start_) start_();
}

bool KeyboardGrabOnce::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::optional<vqz_common::config::Resolution> custom_resolution_lookup(
    const vqz_common::config::PeerConfig& config, std::int32_t display) {
  auto it = config.custom_resolutions.find(std::to_string(display));
  if (it == config.custom_resolutions.end()) return std::nullopt;
  return it->second;
}

void session_handle_peer_info(const PeerInfoDeps& deps, vqz::PeerInfo info) {
  auto& session = *deps.session;
  // 1-3.
  LOG_DEBUG(kTarget, "handle_peer_info :{}", info);
  deps.lc->write([&](SessionLoginConfig& c) { c.peer_info = info; });
  if (info.current_display < 0 ||
      static_cast<std::size_t>(info.current_display) >= info.displays.size())
    info.current_display = 0;
  // 4.
  if (peer_version_number(info.version) < peer_version_number("1.1.10"))
    session.call("setPermission", nlohmann::json::array({"restart", false}));
  // 5.
  const auto conn_type = deps.lc->read([](const SessionLoginConfig& c) { return c.conn_type; });
  const bool has_sessions = info.windows_sessions && !info.windows_sessions->sessions.empty();
  if (conn_type == client::kConnFileTransfer) {
    if (info.username.empty() && !has_sessions) {
      session.msgbox("error", "Error",
                     "No active console user logged on, please connect and logon first.", "");
      return;
    }
  } else if (conn_type != client::kConnPortForward && conn_type != client::kConnRdp &&
             conn_type != client::kConnTerminal) {
    // 6.
    if (info.displays.empty()) {
      deps.lc->write([&](SessionLoginConfig& c) { record_peer_login(c, info); });
      session.call("updatePrivacyMode", kNoArgs);
      session.msgbox("error", "Error",
                     conn_type == client::kConnViewCamera ? "No cameras" : "No displays", "");
      return;
    }
    handle_displays(deps, info, conn_type);
  }
  // 7-10.
  session.call("updatePrivacyMode", kNoArgs);
  session.clear_note();
  deps.lc->write([&](SessionLoginConfig& c) { record_peer_login(c, info); });
  session.update_pi(info);
  // 11.
  if (conn_type == client::kConnFileTransfer) {
    session.call("closeSuccess", kNoArgs);
  } else if (conn_type != client::kConnPortForward && conn_type != client::kConnRdp &&
             conn_type != client::kConnTerminal) {
    session.msgbox("success", "Successful", "Connected, waiting for image...", "");
  }
  // 12.
  if (conn_type == client::kConnDefault && deps.keyboard_grab) deps.keyboard_grab->start();
  // 13.
  if (has_sessions) offer_windows_sessions(deps, *info.windows_sessions);
}

}  // namespace libquorvane::ui_session_interface
