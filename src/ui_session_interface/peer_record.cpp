#include "src/ui_session_interface/peer_record.h"

#include <span>

#include "libs/base/proto/debug_form.h"
#include "libs/vqz_common/log/log.h"
#include "src/client/io_loop.h"
#include "src/keyboard/keyboard_modes.h"

namespace libquorvane::ui_session_interface {

namespace {

constexpr const char* kTarget = "libquorvane::ui_session_interface";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A one-shot or built-in plain password: the session's digest is the one that text makes with the
// challenge's salt. Such a password is never remembered.
bool digest_of_plain_password(const client::SessionLoginConfig& lc) {
  const auto* plain = std::get_if<client::PasswordPlain>(&lc.password_source);
  if (!plain) return false;
  return client::sha256_concat(bytes_of(plain->text), bytes_of(lc.hash.salt)) == lc.password;
}

void update_password(const client::SessionLoginConfig& lc, vqz_common::config::PeerConfig& next) {
  if (lc.remember) {
    if (lc.password.empty() || lc.password == next.password) return;
    if (digest_of_plain_password(lc)) return;
    next.password = lc.password;
    LOG_DEBUG(kTarget, "remember password of {}", lc.id);
    return;
  }
  const auto* book = std::get_if<client::PasswordFromAddressBook>(&lc.password_source);
  if (!lc.password.empty() && book && book->digest == lc.password) {
    next.password = lc.password;
    LOG_DEBUG(kTarget, "save ab password of {} to recent", lc.id);
  } else if (!next.password.empty()) {
    next.password.clear();
    LOG_DEBUG(kTarget, "remove password of {}", lc.id);
  }
}

// A stored mode the peer cannot handle falls back to legacy; none stored picks map where it can.
std::string usable_keyboard_mode(std::string_view stored, std::int64_t version,
                                 std::string_view platform) {
  if (stored.empty()) {
    return keyboard::is_keyboard_mode_supported(vqz::KeyboardMode::Map, version, platform)
               ? "map"
               : "legacy";
  }
  const auto mode = keyboard::keyboard_mode_from_name(stored).value_or(vqz::KeyboardMode::Legacy);
  if (!keyboard::is_keyboard_mode_supported(mode, version, platform)) return "legacy";
  return std::string(stored);
}

}  // namespace

void record_peer_login(client::SessionLoginConfig& lc, const vqz::PeerInfo& info) {
  // 1-2.
  if (!info.version.empty()) lc.version = client::peer_version_number(info.version);
  lc.features = info.features ? *info.features : vqz::Features{};
  lc.peer_platform = info.platform;
  // 3.
  auto next = vqz_common::config::load_peer_config(lc.id);
  next.info.username = info.username;
  next.info.hostname = info.hostname;
  next.info.platform = info.platform;
  // 4-5.
  update_password(lc, next);
  // 6-7.
  if (lc.other_server && lc.other_server->host != "public")
    next.options["other-server-key"] = lc.other_server->key;
  if (lc.force_always_relay) next.options["force-always-relay"] = "Y";
  // 8.
  next.keyboard_mode = usable_keyboard_mode(next.keyboard_mode, lc.version, info.platform);
  // 9.
  lc.save_config(std::move(next));
  // 10.
  lc.supported_encoding = info.encoding ? *info.encoding : vqz::SupportedEncoding{};
  LOG_INFO(kTarget, "peer info supported_encoding:{}", *lc.supported_encoding);
}

}  // namespace libquorvane::ui_session_interface
