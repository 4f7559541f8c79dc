#pragma once

// The per-session login and peer record of a controlling session: whom the session talks to, how
// it may connect and with which credentials it logs in. One record per session, behind one
// reader-writer lock (`LoginConfigCell`); every reader and writer takes the lock for one step only
// and never across an await.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "libs/vqz_common/config/peer_config.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "proto/message.pb.h"

namespace libquorvane::client {

class Session;
using vqz_common::config::PeerConfig;

// Connection kinds (`conn_type`).
inline constexpr std::uint8_t kConnDefault = 0;
inline constexpr std::uint8_t kConnFileTransfer = 1;
inline constexpr std::uint8_t kConnPortForward = 2;
inline constexpr std::uint8_t kConnRdp = 3;
inline constexpr std::uint8_t kConnViewCamera = 4;
inline constexpr std::uint8_t kConnTerminal = 5;

// Where the password digest came from. The first two carry what the record owns; replacing the
// source frees the previous payload.
struct PasswordFromAddressBook {
  std::vector<std::uint8_t> digest;
  bool operator==(const PasswordFromAddressBook&) const = default;
};
struct PasswordPlain {
  std::string text;
  bool operator==(const PasswordPlain&) const = default;
};
struct PasswordUnset {
  bool operator==(const PasswordUnset&) const = default;
};
using PasswordSource = std::variant<PasswordFromAddressBook, PasswordPlain, PasswordUnset>;

// An alternative server named for this peer: (ID part, server host, key).
struct OtherServer {
  std::string id;
  std::string host;
  std::string key;
  bool operator==(const OtherServer&) const = default;
};

struct PortForwardTarget {
  std::int32_t local_port = 0;
  std::string remote_host;
  std::int32_t remote_port = 0;
};

struct SessionLoginConfig {
  std::string id;
  std::uint8_t conn_type = kConnDefault;
  std::uint64_t session_id = 1;
  bool terminal_admin = false;
  vqz::Hash hash;
  // The peer's salted password digest (never the plain password); empty until one is found.
  std::vector<std::uint8_t> password;
  PasswordSource password_source = PasswordUnset{};
  // A plain password for exactly one login; taken by the next challenge answer.
  std::optional<std::string> shared_password;
  PeerConfig config;
  std::optional<OtherServer> other_server;
  bool relay_only = true;
  bool webrtc_turn_only = true;
  std::int32_t direct_failures = 0;
  // Whether the current connection is direct (true) or relayed (false); unknown until set.
  std::optional<bool> direct;
  // The first message of the peer arrived in this attempt.
  bool received = false;
  std::optional<vqz::PeerInfo> peer_info;
  bool port_forward_multiplex = false;
  std::vector<PortForwardTarget> port_forwards;
  bool force_always_relay = false;

  // Further session state.
  std::int64_t version = 0;  // the peer's version number (peer_version_number)
  std::string peer_platform;
  bool remember = false;
  bool record_wish = false;        // the local recording wish
  bool record_permission = false;  // the peer lets this side record
  bool restarting = false;
  std::int64_t restart_time_ms = 0;
  std::optional<std::string> selected_windows_session_id;
  vqz::Features features;
  std::uint32_t custom_fps = 0;
  std::vector<std::string> codec_exclusions;
  std::optional<vqz::SupportedEncoding> supported_encoding;
  bool enable_trusted_devices = false;
  // Sends the initial clipboard to the peer after login (the per-peer toggle, on by default).
  bool initial_clipboard = true;

  // The peer's option `key` from its stored settings; empty when not set.
  std::string peer_option(std::string_view key) const;
  // The remote folder remembered for the peer's remembered user name; empty when there is none.
  std::string remembered_remote_dir() const;
  // The two switches that block the clipboard: the peer settings' `disable_clipboard` and
  // `view_only`.
  bool clipboard_blocked() const;
  // The per-peer audio-disabled switch.
  bool audio_disabled() const;
  // The peer is restarting: a restart was asked for less than 300 s before `now_ms` (on the
  // monotonic clock of `restart_time_ms`), or the clock reads earlier than the request.
  bool restart_in_progress(std::int64_t now_ms) const;
  // Stores `config` to the peer's settings file and keeps it as this record's copy.
  void save_config(PeerConfig config);
  // Loads the peer's settings afresh from its file, lets `change` edit them, stores them and
  // keeps them as this record's copy. What another process stored meanwhile (the main window
  // forgetting the saved password, say) stays; the copy held here may be older than the file.
  void edit_config(const std::function<void(PeerConfig&)>& change);
  // After a connection: a direct one clears the count of failed direct connections, a relayed one
  // that was not forced adds one; a changed count is stored in the peer's settings.
  void count_direct_failure(bool direct);
  // Stores `name` (whatever it is) as the peer's image quality, read afresh from its settings
  // file; the option message that tells the peer when `name` is a preset.
  std::optional<vqz::Message> save_image_quality(std::string_view name);
  // Stores "custom" with `quality` (a percentage) as the peer's image quality; the option message
  // that tells the peer.
  vqz::Message save_custom_image_quality(std::int32_t quality);
};

// The remembered remote folders as stored in the per-peer option "remote_dir": a JSON object from
// user names to folder texts; an unreadable value (or one holding anything but texts) counts as an
// empty object.
nlohmann::json remembered_remote_dirs(const SessionLoginConfig& lc);
// The JSON key of the peer's remembered user name (its replacement form when not UTF-8).
std::string remote_dir_user(const SessionLoginConfig& lc);

// The `ImageQuality` of a preset name ("best", "balanced", "low"); none for any other name, such
// as "custom".
std::optional<vqz::ImageQuality> image_quality_preset(std::string_view name);
// The image quality `config` holds, as the option message carries it: the preset, or for
// "custom" its percentage shifted left by 8 bits (the bits the peer reads it from).
void put_image_quality(const PeerConfig& config, vqz::OptionMessage& option);

// Whether a dropped connection is the restart this side asked the peer for: the request is under
// kRestartWindow old at `now` (the same monotonic clock as `restart_time_ms`), or `now` reads
// earlier than it.
inline constexpr std::chrono::seconds kRestartWindow{300};
bool restart_in_progress(const SessionLoginConfig& lc, std::chrono::steady_clock::time_point now);

// The record behind its reader-writer lock. A lock is taken for one step: `read` and `write` run
// the callable under the lock and return its result.
class LoginConfigCell {
 public:
  LoginConfigCell() = default;
  explicit LoginConfigCell(SessionLoginConfig lc) : lc_(std::move(lc)) {}

  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(static_cast<const SessionLoginConfig&>(lc_));
  }
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(lc_);
  }
  // A copy of the whole record, taken under the read lock.
  SessionLoginConfig snapshot() const {
    std::shared_lock lock(mutex_);
    return lc_;
  }

 private:
  mutable std::shared_mutex mutex_;
  SessionLoginConfig lc_;
};
using SharedLoginConfig = std::shared_ptr<LoginConfigCell>;

bool get_relay_only(const LoginConfigCell& lc);
bool get_webrtc_turn_only(const LoginConfigCell& lc);
// The direct mark: true for a direct connection, false for a relayed one.
void lc_set_direct(LoginConfigCell& lc, bool direct);
// The received mark of the current attempt.
void lc_set_received(LoginConfigCell& lc, bool received);

// SHA-256 over `a` followed by `b`.
std::vector<std::uint8_t> sha256_concat(std::span<const std::uint8_t> a,
                                        std::span<const std::uint8_t> b);

// Where the challenge answer looks for passwords besides the record. The configured sources (the
// default) read the local option "access_token", the address-book cache file and the built-in
// setting "default-connect-password".
struct LoginSources {
  std::function<std::string()> access_token;
  std::function<std::filesystem::path()> address_book_path;
  std::function<std::string()> default_password;
  static LoginSources configured();
};

// The personal address book's digest for `id` from the cache file at `path`: none when the file
// is missing, belongs to another token, has no such peer or an undecodable hash. A file that can
// be read but not unsealed, unpacked or parsed is set aside as "<name>.broken-<time>"; a file
// that cannot be read is left where it is.
std::optional<std::vector<std::uint8_t>> address_book_digest(const std::filesystem::path& path,
                                                             std::string_view access_token,
                                                             std::string_view id);

// Answers the peer's login challenge: finds the password digest (one-shot shared password,
// digest already held, preset, saved peer password, personal address book, built-in default),
// keeps it in the record and sends the login request with SHA-256(digest, challenge).
boost::asio::awaitable<void> handle_login_hash(Session session, vqz::Hash hash,
                                               std::string password_preset,
                                               vqz_common::transport::FramedStream& stream,
                                               LoginSources sources = LoginSources::configured());

}  // namespace libquorvane::client
