#include "src/privacy_mode/privacy_mode.h"

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/timeout.h"

namespace libquorvane::privacy_mode {

namespace asio = boost::asio;
using PeerState = vqz::BackNotification_PrivacyModeState;

struct PrivacyModeRegistry::State {
  std::string default_key;
  std::function<std::string(const std::string&)> read_option;
  std::atomic<std::uint64_t> wait_ms{kAsyncTurnOnWaitMs};

  std::mutex creators_mutex;
  std::map<std::string, PrivacyModeCreator> creators;

  std::once_flag slot_made;
  std::mutex slot_mutex;
  std::unique_ptr<PrivacyModeImpl> current;

  // The option is read for the key in force, which in this build is always the default.
  std::string key_in_force() const {
    if (read_option) (void)read_option(kImplKeyOption);
    return default_key;
  }

  // The slot, made on first use from the creator of the key in force (the slot's own lock does
  // not exist for anyone yet, so only the registry is locked).
  std::unique_lock<std::mutex> lock_slot() {
    std::call_once(slot_made, [this] {
      const std::string key = key_in_force();
      std::lock_guard creators_lock(creators_mutex);
      if (auto it = creators.find(key); it != creators.end()) current = it->second(key);
    });
    return std::unique_lock(slot_mutex);
  }

  std::optional<base::Result<bool>> turn_on(std::int32_t conn_id) {
    auto slot = lock_slot();
    const std::string key = key_in_force();
    std::string current_key;
    if (current) {
      current_key = current->impl_key();
      auto on = current->check_on_conn_id(conn_id);
      if (!on) return base::Result<bool>(std::unexpected(on.error()));
      if (*on && current_key == key) return base::Result<bool>(true);
    }
    if (current_key != key) {
      std::lock_guard creators_lock(creators_mutex);
      auto it = creators.find(key);
      if (it == creators.end()) {
        return base::Result<bool>(base::make_error("Unsupported privacy mode: " + key));
      }
      if (current) current->clear();
      current = it->second(key);
    }
    if (!current) return std::nullopt;
    return current->turn_on(conn_id);
  }
};

PrivacyModeRegistry::PrivacyModeRegistry(std::string default_key,
                                         std::function<std::string(const std::string&)> read_option)
    : state_(std::make_shared<State>()) {
  state_->default_key = std::move(default_key);
  state_->read_option = std::move(read_option);
}

void PrivacyModeRegistry::register_creator(const std::string& key, PrivacyModeCreator creator) {
  std::lock_guard lock(state_->creators_mutex);
  state_->creators[key] = std::move(creator);
}

const std::string& PrivacyModeRegistry::default_privacy_mode_impl() const {
  return state_->default_key;
}

bool PrivacyModeRegistry::is_privacy_mode_supported() const { return !state_->default_key.empty(); }

std::optional<std::int32_t> PrivacyModeRegistry::privacy_mode_conn_id() {
  auto slot = state_->lock_slot();
  if (!state_->current) return std::nullopt;
  return state_->current->conn_id();
}

bool PrivacyModeRegistry::privacy_mode_query() {
  auto slot = state_->lock_slot();
  return state_->current && state_->current->conn_id() != 0;
}

std::optional<std::string> PrivacyModeRegistry::get_privacy_mode_impl() {
  auto slot = state_->lock_slot();
  if (!state_->current) return std::nullopt;
  return state_->current->impl_key();
}

bool PrivacyModeRegistry::is_current_privacy_mode_impl(const std::string& key) {
  auto slot = state_->lock_slot();
  return state_->current && state_->current->impl_key() == key;
}

std::optional<base::Result<void>> PrivacyModeRegistry::turn_off_privacy_mode(
    std::int32_t conn_id, std::optional<PrivacyModeState> state) {
  auto slot = state_->lock_slot();
  if (!state_->current) return std::nullopt;
  return state_->current->turn_off(conn_id, std::move(state));
}

std::optional<base::Result<bool>> PrivacyModeRegistry::turn_on_privacy_mode(std::int32_t conn_id) {
  return state_->turn_on(conn_id);
}

void PrivacyModeRegistry::switch_privacy_mode_impl(const std::string& key) {
  auto slot = state_->lock_slot();
  if (state_->current && state_->current->impl_key() == key) return;
  std::lock_guard creators_lock(state_->creators_mutex);
  auto it = state_->creators.find(key);
  if (it == state_->creators.end()) return;
  state_->current = it->second(key);
}

bool PrivacyModeRegistry::current_is_async() {
  auto slot = state_->lock_slot();
  return state_->current && state_->current->is_async();
}

void PrivacyModeRegistry::close_others_if_holder(std::int32_t conn_id,
                                                 AuthorisedConnections& list) {
  auto slot = state_->lock_slot();
  if (!state_->current || state_->current->conn_id() != conn_id) return;
  list.for_each([conn_id](const AuthorisedConnection& entry) {
    if (entry.conn_type != kRemoteDesktopType || entry.conn_id == conn_id) return;
    if (!entry.close || !entry.close->send(ipc::Data{ipc::data::Close{}})) {
      LOG_DEBUG(kLogTarget, "Failed to close connection {} for privacy mode: {}", entry.conn_id,
                "channel closed");
    }
  });
}

void PrivacyModeRegistry::set_async_wait_ms(std::uint64_t ms) { state_->wait_ms = ms; }
std::uint64_t PrivacyModeRegistry::async_wait_ms() const { return state_->wait_ms; }

PrivacyModeRegistry& process_privacy_mode() {
  // Lives until the process ends: turn-on threads that outlive their wait still use it.
  static auto* registry = new PrivacyModeRegistry(
      "", [](const std::string& key) { return vqz_common::config::get_option(key); });
  return *registry;
}

std::optional<std::string> privacy_mode_impl_key(
    const std::map<std::string, std::string>& options) {
  auto it = options.find(kImplKeyOption);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

vqz::Message privacy_mode_reply(PeerState state, std::string details, std::string impl_key) {
  vqz::Message message;
  auto& notice = message.mut_misc().mut_back_notification();
  notice.set_privacy_mode_state(state);
  notice.details = std::move(details);
  notice.impl_key = std::move(impl_key);
  return message;
}

namespace {

using TurnOnOutcome = std::optional<base::Result<bool>>;

base::Result<bool> failed(std::string text) { return base::make_error(std::move(text)); }

// Turns on on a detached thread of its own, the connection waiting on a one-shot channel. A
// late answer is dropped with the channel.
asio::awaitable<TurnOnOutcome> turn_on_beside(std::shared_ptr<PrivacyModeRegistry::State> state,
                                              std::int32_t conn_id, std::uint64_t wait_ms) {
  auto channel = vqz_common::runtime::make_unbounded_channel<TurnOnOutcome>(
      co_await asio::this_coro::executor);
  try {
    std::thread([state, conn_id, sender = std::move(channel.sender)]() mutable {
      try {
        sender.send(state->turn_on(conn_id));
      } catch (const std::exception& e) {
        LOG_DEBUG(kLogTarget, "Privacy mode turn-on thread failed: {}", e.what());
      }
    }).detach();
  } catch (const std::system_error& e) {
    co_return failed(e.what());
  }
  auto received = co_await vqz_common::runtime::timeout_future(wait_ms, channel.receiver.receive());
  if (!received) co_return failed(received.error().message());
  if (!*received) co_return failed("channel closed");
  co_return std::move(**received);
}

}  // namespace

// The handler's turn-on thread keeps the registry's state alive past a registry of a test.
struct RegistryAccess {
  static std::shared_ptr<PrivacyModeRegistry::State> state(PrivacyModeRegistry& registry) {
    return registry.state_;
  }
};

asio::awaitable<vqz::Message> handle_privacy_mode_on(PrivacyModeRegistry& registry,
                                                     PrivacyModeRequester requester,
                                                     std::string impl_key,
                                                     std::shared_ptr<AuthorisedConnections> list) {
  if (requester.conn_type != kRemoteDesktopType || !requester.permitted) {
    co_return privacy_mode_reply(PeerState::PrvOnFailedDenied, "", std::move(impl_key));
  }
  if (!registry.is_privacy_mode_supported()) {
    co_return privacy_mode_reply(PeerState::PrvNotSupported, kNotSupportedDetails,
                                 std::move(impl_key));
  }
  const std::int32_t conn_id = requester.conn_id;
  TurnOnOutcome outcome;
  if (registry.current_is_async()) {
    outcome =
        co_await turn_on_beside(RegistryAccess::state(registry), conn_id, registry.async_wait_ms());
  } else {
    outcome = registry.turn_on_privacy_mode(conn_id);
  }
  if (!outcome) {
    co_return privacy_mode_reply(PeerState::PrvOffFailed, "Not supported", std::move(impl_key));
  }
  if (!*outcome) {
    const std::string text = outcome->error().message();
    LOG_ERROR(kConnectionLogTarget, "Failed to turn on privacy mode. {}", text);
    if (registry.privacy_mode_query()) (void)registry.turn_off_privacy_mode(conn_id, std::nullopt);
    co_return privacy_mode_reply(PeerState::PrvOnFailed, text, std::move(impl_key));
  }
  if (!**outcome) co_return privacy_mode_reply(PeerState::PrvOnFailed, "", std::move(impl_key));
  if (list) registry.close_others_if_holder(conn_id, *list);
  co_return privacy_mode_reply(PeerState::PrvOnSucceeded, "", std::move(impl_key));
}

}  // namespace libquorvane::privacy_mode
