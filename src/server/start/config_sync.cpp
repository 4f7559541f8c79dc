#include "src/server/start/config_sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <optional>
#include <utility>

#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_sync.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/timeout.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_connection.h"

namespace libquorvane::server {

namespace {

constexpr const char* kTarget = "libquorvane::server";
constexpr const char* kNotConnected = "not connected to ipc_service";
namespace cfg = vqz_common::config;
using cfg::Config;
using cfg::Config2;

struct SyncState {
  Config config;
  Config2 config2;
  // The root had no records of its own: the next pass sends ours even though nothing changed.
  bool push_to_empty_root = false;
};

// The watch loop: every pass compares the records with what the root last had and sends them
// when they differ. A failed send leaves the last synced pair alone, so the next pass sends
// again.
//
// A connection whose send failed is dropped rather than kept: its socket is dead, and a second
// write on it can wait for ever for a readiness that never comes. Until a reconnect succeeds,
// every pass with something to send counts as a failed send and tries one reconnect.
asio::awaitable<void> watch_local_changes(ConfigSyncSettings& settings, SyncState& state,
                                          ipc::IpcConnection first) {
  std::optional<ipc::IpcConnection> connection(std::move(first));
  auto stopped = [&settings] { return settings.stop != nullptr && settings.stop->load(); };
  while (!stopped()) {
    co_await settings.pauses->sleep(kWatchPeriod);
    if (stopped()) break;
    Config config = cfg::get_config();
    Config2 config2 = cfg::config2_get();
    // A record whose file this process could not read reads as the defaults: they are not our
    // configuration, and the root would store them over its own. Sent once the file reads.
    if (!cfg::is_config_loaded() || !cfg::is_config2_loaded()) continue;
    const bool changed = config != state.config || config2 != state.config2;
    const bool push_empty_root = state.push_to_empty_root && !config.is_empty();
    if (!changed && !push_empty_root) continue;
    if (changed) {
      LOG_INFO(kTarget, "config updated, sync to root");
    } else {
      LOG_INFO(kTarget, "root config is empty, sync our config to root");
    }
    ipc::Data push{ipc::data::SyncConfig{std::pair{config, config2}}};
    base::Result<void> sent = base::make_error(kNotConnected, base::ErrorKind::kIo);
    if (connection) sent = co_await ipc::ipc_send(*connection, push);
    if (!sent) {
      LOG_ERROR(kTarget, "sync config to root failed: {}", sent.error().message());
      connection.reset();
      auto fresh = co_await ipc::ipc_connect(kSyncIpcTimeoutMs, settings.postfix);
      if (fresh) {
        connection.emplace(std::move(*fresh));
        LOG_INFO(kTarget, "reconnected to ipc_service");
      }
      continue;
    }
    state.config = std::move(config);
    state.config2 = std::move(config2);
    state.push_to_empty_root = false;
    // The root's acknowledgement carries nothing we need; whatever comes is read and dropped.
    (void)co_await ipc::next_timeout(*connection, kSyncIpcTimeoutMs);
  }
}

}  // namespace

void InitialSyncSender::send() {
  if (!channel_) return;
  (void)channel_->try_send(boost::system::error_code{});
  channel_.reset();
}

InitialSyncSignal make_initial_sync_signal(const asio::any_io_executor& executor) {
  auto channel = std::make_shared<SyncSignalChannel>(executor, 1);
  return InitialSyncSignal{InitialSyncSender(channel), channel};
}

asio::awaitable<bool> wait_initial_sync(std::shared_ptr<SyncSignalChannel> receiver,
                                        std::chrono::milliseconds limit) {
  auto outcome = co_await vqz_common::runtime::timeout_future(
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, limit.count())),
      receiver->async_receive(asio::as_tuple(asio::use_awaitable)));
  co_return outcome.has_value();
}

asio::awaitable<void> config_sync_with_root(ConfigSyncSettings settings,
                                            std::unique_ptr<InitialSyncSender> signal) {
  // The restart check's targets when the caller hands in none: nothing restarts.
  vqz_common::transport::RestartTargets no_restarts;
  if (settings.restart == nullptr) settings.restart = &no_restarts;
  SyncState state{cfg::get_config(), cfg::config2_get(), false};
  const std::int32_t tries = settings.server_role ? kServerRoleTries : kOtherTries;
  LOG_DEBUG(kTarget, "#tries of ipc service connection: {}", tries);

  for (std::int32_t i = 1; i <= tries; ++i) {
    co_await settings.pauses->sleep(kSyncTryStep * i);
    auto connection = co_await ipc::ipc_connect(kSyncIpcTimeoutMs, settings.postfix);
    if (!connection) {
      LOG_INFO(kTarget, "#{} try: failed to connect to ipc_service", i);
      continue;
    }
    auto root = co_await ipc::request_config_pair(*connection, kSyncIpcTimeoutMs);
    if (!root) {
      LOG_WARN(kTarget, "initial config sync from root failed, reconnecting to ipc_service");
      continue;
    }

    const auto before = vqz_common::transport::OptionSnapshot::take();
    // What the root sent unusably is not applied: this side keeps its own value for it.
    if (!root->fell_back.empty()) {
      LOG_WARN(kTarget, "config from root: kept our own {}", fmt::join(root->fell_back, ", "));
      ipc::keep_own_values(*root, state.config, state.config2);
    }
    auto& root_config = root->first;
    auto& root_config2 = root->second;
    if (root_config.is_empty()) {
      // Nothing of the root's is applied, its Config2 included; it gets ours at the first pass.
      state.push_to_empty_root = true;
    } else {
      if (root_config != state.config) {
        state.config = root_config;
        cfg::set_config(std::move(root_config));
        LOG_INFO(kTarget, "sync config from root");
      }
      if (root_config2 != state.config2) {
        state.config2 = root_config2;
        cfg::config2_set(std::move(root_config2));
        LOG_INFO(kTarget, "sync config2 from root");
      }
    }
    if (signal) signal->send();
    vqz_common::transport::check_option_changes(before, *settings.restart, settings.tls_memory);
    co_await watch_local_changes(settings, state, std::move(*connection));
    co_return;
  }
  if (signal) signal->send();
  LOG_WARN(kTarget, "skipped config sync");
}

}  // namespace libquorvane::server
