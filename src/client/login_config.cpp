#include "src/client/login_config.h"

#include <sodium.h>

#include <system_error>

#include "libs/base/atomic_file.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/compress/compress.h"
#include "libs/vqz_common/config/address_book.h"
#include "libs/vqz_common/config/config_file.h"
#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/log/log.h"
#include "src/client/io_loop.h"
#include "src/client/session.h"

// The built-in default password of the build: empty unless the build defines it.
#ifndef PELVANTOR_DEFAULT_CONNECT_PASSWORD
#define PELVANTOR_DEFAULT_CONNECT_PASSWORD ""
#endif

namespace libquorvane::client {

namespace {

constexpr const char* kTarget = "libquorvane::client";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

bool SessionLoginConfig::restart_in_progress(std::int64_t now_ms) const {
  const std::int64_t window_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(kRestartWindow).count();
  return restarting && (now_ms < restart_time_ms || now_ms - restart_time_ms < window_ms);
}

std::string SessionLoginConfig::peer_option(std::string_view key) const {
  auto it = config.options.find(std::string(key));
  return it == config.options.end() ? std::string() : it->second;
}

std::string SessionLoginConfig::remembered_remote_dir() const {
  const auto folders = remembered_remote_dirs(*this);
  auto it = folders.find(remote_dir_user(*this));
  return it == folders.end() ? std::string() : it->get<std::string>();
}

nlohmann::json remembered_remote_dirs(const SessionLoginConfig& lc) {
  auto folders = nlohmann::json::parse(lc.peer_option("remote_dir"), nullptr, false);
  bool readable = folders.is_object();
  if (readable)
    for (const auto& [name, folder] : folders.items()) readable = readable && folder.is_string();
  return readable ? folders : nlohmann::json::object();
}

// A JSON key must be UTF-8 text: a user name that is not becomes its replacement form here and
// wherever the entry is looked up, so both find the same entry.
std::string remote_dir_user(const SessionLoginConfig& lc) {
  return base::utf8_lossy(lc.config.info.username);
}

bool SessionLoginConfig::clipboard_blocked() const {
  return config.disable_clipboard || config.view_only;
}

bool SessionLoginConfig::audio_disabled() const { return config.disable_audio; }

void SessionLoginConfig::save_config(PeerConfig next) {
  vqz_common::config::store_peer_config(next, id);
  config = std::move(next);
}

void SessionLoginConfig::edit_config(const std::function<void(PeerConfig&)>& change) {
  PeerConfig next = vqz_common::config::load_peer_config(id);
  change(next);
  save_config(std::move(next));
}

void SessionLoginConfig::count_direct_failure(bool direct) {
  std::int32_t next = direct_failures;
  if (direct) {
    next = 0;
  } else if (!relay_only && !force_always_relay && next < INT32_MAX) {
    ++next;
  }
  if (next == direct_failures) return;
  direct_failures = next;
  edit_config([next](PeerConfig& c) { c.direct_failures = next; });
}

std::optional<vqz::ImageQuality> image_quality_preset(std::string_view name) {
  if (name == "best") return vqz::ImageQuality::Best;
  if (name == "balanced") return vqz::ImageQuality::Balanced;
  if (name == "low") return vqz::ImageQuality::Low;
  return std::nullopt;
}

namespace {

// A percentage where the peer reads it: bits 8 to 19.
std::int32_t custom_quality_bits(std::int32_t quality) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(quality) << 8);
}

}  // namespace

bool restart_in_progress(const SessionLoginConfig& lc, std::chrono::steady_clock::time_point now) {
  return lc.restart_in_progress(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

void put_image_quality(const PeerConfig& config, vqz::OptionMessage& option) {
  if (auto preset = image_quality_preset(config.image_quality)) {
    option.image_quality = *preset;
  } else if (config.image_quality == "custom" && !config.custom_image_quality.empty()) {
    option.custom_image_quality = custom_quality_bits(config.custom_image_quality.front());
  }
}

std::optional<vqz::Message> SessionLoginConfig::save_image_quality(std::string_view name) {
  PeerConfig next = vqz_common::config::load_peer_config(id);
  next.image_quality = std::string(name);
  save_config(std::move(next));
  auto preset = image_quality_preset(name);
  if (!preset) return std::nullopt;
  vqz::Message msg;
  msg.mut_misc().mut_option().image_quality = *preset;
  return msg;
}

vqz::Message SessionLoginConfig::save_custom_image_quality(std::int32_t quality) {
  PeerConfig next = vqz_common::config::load_peer_config(id);
  next.image_quality = "custom";
  next.custom_image_quality = {quality};
  save_config(std::move(next));
  vqz::Message msg;
  msg.mut_misc().mut_option().custom_image_quality = custom_quality_bits(quality);
  return msg;
}

bool get_relay_only(const LoginConfigCell& lc) {
  return lc.read([](const SessionLoginConfig& c) { return c.relay_only; });
}

bool get_webrtc_turn_only(const LoginConfigCell& lc) {
  return lc.read([](const SessionLoginConfig& c) { return c.webrtc_turn_only; });
}

void lc_set_direct(LoginConfigCell& lc, bool direct) {
  lc.write([&](SessionLoginConfig& c) { c.direct = direct; });
}

void lc_set_received(LoginConfigCell& lc, bool received) {
  lc.write([&](SessionLoginConfig& c) { c.received = received; });
}

std::vector<std::uint8_t> sha256_concat(std::span<const std::uint8_t> a,
                                        std::span<const std::uint8_t> b) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, a.data(), a.size());
  crypto_hash_sha256_update(&state, b.data(), b.size());
  std::vector<std::uint8_t> out(crypto_hash_sha256_BYTES);
  crypto_hash_sha256_final(&state, out.data());
  return out;
}

LoginSources LoginSources::configured() {
  LoginSources s;
  s.access_token = [] { return vqz_common::config::get_local_option("access_token"); };
  s.address_book_path = [] { return vqz_common::config::address_book_path(); };
  s.default_password = [] {
    // A build setting, empty unless the build names one; else the installation's built-in
    // setting. Never logged.
    std::string built(PELVANTOR_DEFAULT_CONNECT_PASSWORD);
    if (!built.empty()) return built;
    return vqz_common::config::read_builtin_setting("default-connect-password");
  };
  return s;
}

std::optional<std::vector<std::uint8_t>> address_book_digest(const std::filesystem::path& path,
                                                             std::string_view access_token,
                                                             std::string_view id) {
  if (path.empty()) return std::nullopt;
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return std::nullopt;
  if (!std::filesystem::is_regular_file(status)) {
    LOG_WARN(kTarget, "The address book cache '{}' is not a file", path.string());
    return std::nullopt;
  }
  const auto bytes = base::read_file(path);
  if (!bytes) {
    LOG_WARN(kTarget, "Failed to read the address book cache '{}': {}", path.string(),
             bytes.error().message());
    return std::nullopt;
  }
  const std::vector<std::uint8_t> sealed(bytes->begin(), bytes->end());
  auto corrupt = [&](std::string_view what) -> std::optional<std::vector<std::uint8_t>> {
    // The bytes were read but hold no cache: keep them aside, as the store does with its files.
    vqz_common::config::log_load_failure(
        path, vqz_common::config::ConfigFileError(
                  vqz_common::config::ConfigFileError::Kind::kBadToml, std::string(what)));
    return std::nullopt;
  };
  auto opened = vqz_common::config::symmetric_crypt(sealed, /*encrypt=*/false);
  if (!opened) return corrupt("cannot be unsealed");
  auto unpacked = vqz_common::compress::decompress(*opened);
  if (unpacked.empty()) return corrupt("cannot be unpacked");
  std::string_view text(reinterpret_cast<const char*>(unpacked.data()), unpacked.size());
  auto ab = vqz_common::config::parse_ab(vqz_common::config::utf8_lossy(text));
  if (!ab) return corrupt("not an address book");
  auto digest = vqz_common::config::find_remembered_password_hash(*ab, access_token, id);
  if (!digest) return std::nullopt;
  // Anything but a whole SHA-256 digest would answer the challenge with a value no password
  // makes.
  if (digest->size() != crypto_hash_sha256_BYTES) {
    LOG_WARN(kTarget, "Address book digest of {} bytes ignored", digest->size());
    return std::nullopt;
  }
  return digest;
}

boost::asio::awaitable<void> handle_login_hash(Session session, vqz::Hash hash,
                                               std::string password_preset,
                                               vqz_common::transport::FramedStream& stream,
                                               LoginSources sources) {
  auto& lc = *session.lc;
  const auto salt = bytes_of(hash.salt);
  // 1-2.
  lc.write([&](SessionLoginConfig& c) { c.hash = hash; });
  std::vector<std::uint8_t> digest =
      lc.read([](const SessionLoginConfig& c) { return c.password; });
  // 3.
  if (!password_preset.empty() && digest.empty()) {
    digest = sha256_concat(bytes_of(password_preset), salt);
    lc.write([](SessionLoginConfig& c) { c.password_source = PasswordUnset{}; });
  }
  // 4.
  auto shared =
      lc.write([](SessionLoginConfig& c) { return std::exchange(c.shared_password, {}); });
  if (shared && !shared->empty()) {
    digest = sha256_concat(bytes_of(*shared), salt);
    lc.write([&](SessionLoginConfig& c) { c.password_source = PasswordPlain{*shared}; });
  }
  // 5.
  if (digest.empty()) {
    digest = lc.read([](const SessionLoginConfig& c) { return c.config.password; });
    if (!digest.empty())
      lc.write([](SessionLoginConfig& c) { c.password_source = PasswordUnset{}; });
  }
  // 6.
  if (digest.empty()) {
    std::string token = sources.access_token ? sources.access_token() : std::string();
    std::string id = lc.read([](const SessionLoginConfig& c) { return c.id; });
    std::filesystem::path path =
        sources.address_book_path ? sources.address_book_path() : std::filesystem::path();
    // The file is read (and a corrupt one set aside) whatever the token; it only counts for the
    // token it was written for.
    if (auto found = address_book_digest(path, token, id)) {
      digest = *found;
      lc.write([&](SessionLoginConfig& c) {
        c.password_source = PasswordFromAddressBook{std::move(*found)};
      });
    }
  }
  // 7.
  if (digest.empty()) {
    std::string fallback = sources.default_password ? sources.default_password() : std::string();
    if (!fallback.empty()) {
      digest = sha256_concat(bytes_of(fallback), salt);
      lc.write([&](SessionLoginConfig& c) { c.password_source = PasswordPlain{fallback}; });
    }
  }
  // 8.
  lc.write([&](SessionLoginConfig& c) { c.password = digest; });
  // 9.
  auto [conn_type, terminal_admin] = lc.read([](const SessionLoginConfig& c) {
    return std::pair<std::uint8_t, bool>(c.conn_type, c.terminal_admin);
  });
  if (conn_type == kConnTerminal && terminal_admin) {
    session.msgbox(digest.empty() ? "terminal-admin-login-password" : "terminal-admin-login", "",
                   "", "");
    lc.write([&](SessionLoginConfig& c) { c.hash = hash; });
    co_return;
  }
  // 10.
  std::vector<std::uint8_t> answer;
  if (!digest.empty()) {
    answer = sha256_concat(digest, bytes_of(hash.challenge));
  } else {
    session.msgbox("input-password", "Password Required", "", "");
  }
  // 11.
  co_await send_login_request(lc, "", "", std::move(answer), stream);
  // 12.
  lc.write([&](SessionLoginConfig& c) { c.hash = hash; });
}

}  // namespace libquorvane::client
