#include "src/client/session.h"

#include <sodium.h>

#include "libs/vqz_common/config/peer_config.h"
#include "libs/vqz_common/log/log.h"

// The signing key of the product family's public rendezvous server, in Base64; a build setting.
#ifndef PELVANTOR_PUBLIC_SERVER_KEY
#define PELVANTOR_PUBLIC_SERVER_KEY ""
#endif

namespace libquorvane::client {

const std::string_view kPublicServerKey = PELVANTOR_PUBLIC_SERVER_KEY;

void SessionSenderCell::send(SessionData item) const {
  std::shared_lock lock(mutex_);
  if (!sender_) return;
  sender_->send(std::move(item));
}

void SessionSenderCell::replace(vqz_common::runtime::ChannelSender<SessionData> sender) {
  std::unique_lock lock(mutex_);
  sender_ = std::move(sender);
}

std::optional<vqz_common::runtime::ChannelSender<SessionData>> SessionSenderCell::take() {
  std::unique_lock lock(mutex_);
  return std::exchange(sender_, std::nullopt);
}

void SessionSenderCell::release(const vqz_common::runtime::ChannelReceiver<SessionData>& own) {
  std::unique_lock lock(mutex_);
  if (sender_ && own && sender_->queue_id() == own.queue_id()) sender_.reset();
}

void Session::send_data(SessionData item) const { sender->send(std::move(item)); }

void Session::send_message(vqz::Message msg) const {
  send_data(SessionData::Message{std::move(msg)});
}

void Session::save_image_quality(std::string_view name) const {
  if (auto msg = lc->write([&](SessionLoginConfig& c) { return c.save_image_quality(name); }))
    send_message(std::move(*msg));
  if (name == "custom") return;
  const bool reset_fps = lc->write([](SessionLoginConfig& c) {
    if (c.custom_fps >= 1 && c.custom_fps <= 29) return false;
    c.custom_fps = 30;
    return true;
  });
  if (!reset_fps) return;
  vqz::Message msg;
  msg.mut_misc().mut_option().custom_fps = 30;
  send_message(std::move(msg));
}

void Session::save_custom_image_quality(std::int32_t quality) const {
  send_message(
      lc->write([&](SessionLoginConfig& c) { return c.save_custom_image_quality(quality); }));
}

void Session::call(std::string_view function, nlohmann::json args) const {
  if (ui) ui->call(function, args);
}

void Session::msgbox(std::string_view type, std::string_view title, std::string_view text,
                     std::string_view link) const {
  if (ui) ui->msgbox(type, title, text, link);
}

namespace {
std::uint8_t conn_type_of(const Session& s) {
  return s.lc->read([](const SessionLoginConfig& c) { return c.conn_type; });
}

bool strip_relay_suffix(std::string& id) {
  if (id.ends_with("/r") || id.ends_with("\\r")) {
    id.resize(id.size() - 2);
    return true;
  }
  return false;
}
}  // namespace

bool Session::is_file_transfer() const { return conn_type_of(*this) == kConnFileTransfer; }
bool Session::is_port_forward() const {
  auto t = conn_type_of(*this);
  return t == kConnPortForward || t == kConnRdp;
}
bool Session::is_view_camera() const { return conn_type_of(*this) == kConnViewCamera; }
bool Session::is_terminal() const { return conn_type_of(*this) == kConnTerminal; }
bool Session::is_default() const { return conn_type_of(*this) == kConnDefault; }
std::string Session::peer_id() const {
  return lc->read([](const SessionLoginConfig& c) { return c.id; });
}

Session session_login_init(const SessionInit& init, std::shared_ptr<interfaces::SessionUi> ui,
                           std::function<std::uint64_t()> random) {
  Session session;
  session.password = std::string(init.password);
  session.args = init.args;
  session.ui = std::move(ui);
  session.last_display_change->value.time =
      std::chrono::steady_clock::now() - std::chrono::seconds(16);

  // 1.
  bool relay = false;
  for (const auto& a : init.args) relay = relay || a == "--relay";
  // 2.
  std::uint8_t conn_type = kConnDefault;
  if (init.mode == "--file-transfer")
    conn_type = kConnFileTransfer;
  else if (init.mode == "--port-forward")
    conn_type = kConnPortForward;
  else if (init.mode == "--rdp")
    conn_type = kConnRdp;
  else if (init.mode == "--view-camera")
    conn_type = kConnViewCamera;
  // 3.
  std::string id(init.id);
  std::optional<OtherServer> other;
  if (auto at = id.find('@'); at != std::string::npos) {
    std::string id_part = id.substr(0, at);
    std::string rest = id.substr(at + 1);
    if (auto next = rest.find('@'); next != std::string::npos) rest.resize(next);
    std::string host = rest;
    std::optional<std::string> query;
    if (auto q = rest.find('?'); q != std::string::npos) {
      host = rest.substr(0, q);
      query = rest.substr(q + 1);
    }
    std::string key;
    if (host == "public") {
      key = std::string(kPublicServerKey);
    } else if (query) {
      std::map<std::string, std::string> pairs;
      std::string_view q = *query;
      while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        auto eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        pairs[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
      }
      if (auto it = pairs.find("key"); it != pairs.end()) key = it->second;
    }
    relay = strip_relay_suffix(id_part) || relay;
    other = OtherServer{id_part, host, key};
    id = id_part + "@" + host;
  } else {
    relay = strip_relay_suffix(id) || relay;
  }
  // 4.
  SessionLoginConfig lc;
  lc.conn_type = conn_type;
  lc.id = id;
  lc.config = vqz_common::config::load_peer_config(id);
  lc.direct_failures = lc.config.direct_failures;
  // 5.
  std::uint64_t draw = 0;
  if (random) {
    draw = random();
  } else {
    randombytes_buf(&draw, sizeof draw);
  }
  lc.session_id = draw == 0 ? 1 : draw;
  // 6.
  lc.force_always_relay = lc.peer_option("force-always-relay") == "Y" || relay;
  // 7.
  if (other && other->key.empty()) {
    std::string key = lc.peer_option("other-server-key");
    if (!key.empty()) other->key = key;
  }
  lc.other_server = std::move(other);
  // 8: the per-session fields in their start state.
  lc.terminal_admin = false;
  lc.shared_password.reset();
  lc.relay_only = true;
  lc.webrtc_turn_only = true;
  // The initial clipboard goes to the peer unless the peer's option says "N".
  lc.initial_clipboard = lc.peer_option("sync-init-clipboard") != "N";
  session.lc = std::make_shared<LoginConfigCell>(std::move(lc));
  return session;
}

}  // namespace libquorvane::client
