#pragma once

// Privacy mode: the peer asks this computer to hide its local screen while the session goes on.
// Implementations register a creator under their key; one of them at a time is current. This
// build registers none and its default key is empty, so every request from an allowed
// connection is answered as not supported and every query says the mode is off; the registry
// and the turn-on sequence are the place where an implementation plugs in.
//
// Locks, always in this order: the current implementation, then the registry of creators, then
// the list of authorised connections (held by the server, reached through
// AuthorisedConnections).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "libs/base/result.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "proto/message.pb.h"
#include "src/ipc/data/data.h"

namespace libquorvane::privacy_mode {

inline constexpr const char* kLogTarget = "libquorvane::privacy_mode";
// The failed turn-on is the connection's line.
inline constexpr const char* kConnectionLogTarget = "libquorvane::server::connection";
inline constexpr const char* kImplKeyOption = "privacy-mode-impl-key";
// What the peer reads when this computer has no privacy mode (also the turn-off's answer).
inline constexpr const char* kNotSupportedDetails = "Privacy mode is not supported on this host.";
// How long a connection waits for an implementation that turns on on a thread of its own.
inline constexpr std::uint64_t kAsyncTurnOnWaitMs = 7500;

using PrivacyModeState = ipc::PrivacyModeState;

// One implementation. Called with the current-implementation lock held, never concurrently.
class PrivacyModeImpl {
 public:
  virtual ~PrivacyModeImpl() = default;
  // Turning on must run on a thread of its own.
  virtual bool is_async() const = 0;
  // Releases what it holds; called before another implementation replaces it.
  virtual void clear() = 0;
  // Hides the screen for the connection; false: declined without an error.
  virtual base::Result<bool> turn_on(std::int32_t conn_id) = 0;
  virtual base::Result<void> turn_off(std::int32_t conn_id,
                                      std::optional<PrivacyModeState> state) = 0;
  // The connection holding the mode, 0 for none.
  virtual std::int32_t conn_id() const = 0;
  virtual std::string impl_key() const = 0;
  // Whether the mode is already on for the connection; an error: another one holds it.
  virtual base::Result<bool> check_on_conn_id(std::int32_t conn_id) = 0;
};

using PrivacyModeCreator = std::function<std::unique_ptr<PrivacyModeImpl>(const std::string& key)>;

// One entry of the server's list of authorised connections.
struct AuthorisedConnection {
  std::int32_t conn_id = 0;
  // 0: remote desktop; other values file transfer, port forward, camera, terminal; 255 unknown.
  std::uint8_t conn_type = 255;
  // Close asks that connection to end.
  const vqz_common::runtime::ChannelSender<ipc::Data>* close = nullptr;
};

inline constexpr std::uint8_t kRemoteDesktopType = 0;

// The server's list of authorised connections: for_each visits every entry with the list locked.
class AuthorisedConnections {
 public:
  virtual ~AuthorisedConnections() = default;
  virtual void for_each(const std::function<void(const AuthorisedConnection&)>& visit) = 0;
};

// The connection asking to turn privacy mode on.
struct PrivacyModeRequester {
  std::int32_t conn_id = 0;
  std::uint8_t conn_type = 255;
  // The connection manager's "privacy_mode" permission.
  bool permitted = false;
};

struct RegistryAccess;

class PrivacyModeRegistry {
 public:
  // `default_key`: the implementation this build uses ("" in this build); `read_option` reads
  // an option of the store (the key option is read where the key in force is resolved).
  PrivacyModeRegistry(std::string default_key,
                      std::function<std::string(const std::string&)> read_option);

  // Adds a creator (the extension point; nothing in this build calls it).
  void register_creator(const std::string& key, PrivacyModeCreator creator);

  const std::string& default_privacy_mode_impl() const;
  bool is_privacy_mode_supported() const;

  std::optional<std::int32_t> privacy_mode_conn_id();
  bool privacy_mode_query();
  std::optional<std::string> get_privacy_mode_impl();
  bool is_current_privacy_mode_impl(const std::string& key);
  // None when there is no implementation.
  std::optional<base::Result<void>> turn_off_privacy_mode(std::int32_t conn_id,
                                                          std::optional<PrivacyModeState> state);
  // None when there is no implementation after the key in force was looked up.
  std::optional<base::Result<bool>> turn_on_privacy_mode(std::int32_t conn_id);
  // Replaces the current implementation by the one registered under `key` (without clear); an
  // unregistered key or the current one changes nothing.
  void switch_privacy_mode_impl(const std::string& key);

  // An implementation is current and turns on on a thread of its own.
  bool current_is_async();
  // When `conn_id` holds the mode: Close into every other remote-desktop connection of `list`.
  void close_others_if_holder(std::int32_t conn_id, AuthorisedConnections& list);

  // Connection tests wait this long for an asynchronous turn-on (kAsyncTurnOnWaitMs).
  void set_async_wait_ms(std::uint64_t ms);
  std::uint64_t async_wait_ms() const;

  struct State;

 private:
  friend struct RegistryAccess;
  std::shared_ptr<State> state_;
};

// The process's registry: no creator, empty default key, options from the configuration store.
PrivacyModeRegistry& process_privacy_mode();

// The value under "privacy-mode-impl-key" of an option map.
std::optional<std::string> privacy_mode_impl_key(const std::map<std::string, std::string>& options);

// The peer's notice: misc.back_notification with the state, the details and the key.
vqz::Message privacy_mode_reply(vqz::BackNotification_PrivacyModeState state, std::string details,
                                std::string impl_key);

// The one reply to a peer that asked to turn privacy mode on with `impl_key`. Runs on the
// connection's executor; an asynchronous implementation turns on on a thread of its own, waited
// for at most the registry's wait.
boost::asio::awaitable<vqz::Message> handle_privacy_mode_on(
    PrivacyModeRegistry& registry, PrivacyModeRequester requester, std::string impl_key,
    std::shared_ptr<AuthorisedConnections> list);

}  // namespace libquorvane::privacy_mode
