#pragma once

// The user server's configuration sync with the root service over the "_service" channel: once
// at start it takes the root's records, from then on it pushes every local change back.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "libs/vqz_common/transport/option_change.h"
#include "src/server/start/pauses.h"

namespace libquorvane::server {

inline constexpr std::int32_t kServerRoleTries = 30;
inline constexpr std::int32_t kOtherTries = 3;
inline constexpr std::chrono::milliseconds kSyncTryStep{300};
inline constexpr std::chrono::milliseconds kWatchPeriod{300};
inline constexpr std::uint64_t kSyncIpcTimeoutMs = 1000;

// The one-shot signal that the first sync is over (done or given up). The sender sends at most
// once; dropping it unsent releases the waiter as well.
using SyncSignalChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
class InitialSyncSender {
 public:
  explicit InitialSyncSender(std::shared_ptr<SyncSignalChannel> channel)
      : channel_(std::move(channel)) {}
  InitialSyncSender(InitialSyncSender&&) noexcept = default;
  InitialSyncSender& operator=(InitialSyncSender&&) noexcept = default;
  ~InitialSyncSender() { send(); }
  // A receiver that is gone is ignored.
  void send();
  bool sent() const { return !channel_; }

 private:
  std::shared_ptr<SyncSignalChannel> channel_;
};

struct InitialSyncSignal {
  InitialSyncSender sender;
  std::shared_ptr<SyncSignalChannel> receiver;
};
InitialSyncSignal make_initial_sync_signal(const asio::any_io_executor& executor);

// Waits for the signal or `limit`, whichever comes first; true when the signal came.
asio::awaitable<bool> wait_initial_sync(std::shared_ptr<SyncSignalChannel> receiver,
                                        std::chrono::milliseconds limit);

struct ConfigSyncSettings {
  // 30 tries for a "--server" process, else 3.
  bool server_role = false;
  // The composition root hands in the real ones (a plain Pauses).
  Pauses* pauses = nullptr;
  // The restarts after the root's records are taken (the mediator, the audio service).
  vqz_common::transport::RestartTargets* restart = nullptr;
  // The program's TLS memory, emptied when the TLS fallback policy changes; null: none is kept.
  vqz_common::transport::TlsMemory* tls_memory = nullptr;
  std::string postfix = "_service";
  // Ends the watch loop at its next pass (tests); the task otherwise runs for ever once synced.
  const std::atomic<bool>* stop = nullptr;
};

// Returns only when every try failed (or `stop` is set).
asio::awaitable<void> config_sync_with_root(ConfigSyncSettings settings,
                                            std::unique_ptr<InitialSyncSender> signal = nullptr);

}  // namespace libquorvane::server
