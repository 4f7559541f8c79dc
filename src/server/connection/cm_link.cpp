#include "src/server/connection/cm_link.h"

#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>
#include <utility>

#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/log/log.h"
#include "src/common/startup/startup_helpers.h"
#include "src/ipc/ipc_auth.h"
#include "src/ipc/ipc_handler.h"
#include "src/ipc/ipc_value_transfer.h"
#include "src/platform/linux/linux_platform.h"
#include "src/platform/linux/sudo_env.h"

namespace libquorvane::server::connection {

namespace {

constexpr const char* kTarget = "libquorvane::server::connection";

using vqz_common::runtime::ChannelReceiver;
using vqz_common::runtime::ChannelSender;
using vqz_common::runtime::Doorbell;

// How often a waiting link looks whether its connection's command receiver is gone (nothing
// rings for that; the to-CM channel's close does ring).
constexpr std::chrono::milliseconds kReceiverPoll{1000};

bool coin() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return (generator() & 1u) != 0;
}

ipc::fs::WriteBlock* write_block_of(ipc::Data& value) {
  if (auto* fs = std::get_if<ipc::data::FS>(&value.value)) {
    return std::get_if<ipc::fs::WriteBlock>(&fs->value.value);
  }
  return nullptr;
}

// The link's view of its connection: gone once the command channel has no receiver or the
// to-CM channel no sender left (and nothing queued).
struct ConnectionSide {
  CmReceiver& to_cm_rx;
  CmSender& cm_commands_tx;
  bool gone() { return cm_commands_tx.is_closed() || to_cm_rx.closed(); }
};

using FromCm = base::Result<ipc::Data>;

// Reads the connection manager's values one at a time: after each value it waits until the
// relay has taken it, so at most one value is read ahead of the relay. A file block's raw frame
// is read with its value. Ends after an error or when the relay has gone.
asio::awaitable<void> read_from_cm(std::shared_ptr<ipc::IpcConnection> connection,
                                   ChannelSender<FromCm> out, std::shared_ptr<Doorbell> taken) {
  for (;;) {
    auto received = co_await ipc::receive_value(connection->frames());
    if (!received) {
      out.send(std::unexpected(received.error()));
      co_return;
    }
    if (!*received) continue;  // not a value: skipped without a log
    ipc::Data value = std::move(**received);
    if (auto* block = std::get_if<ipc::data::FileBlockFromCM>(&value.value)) {
      auto bytes = co_await ipc::receive_raw_frame(connection->frames());
      if (!bytes) {
        out.send(base::make_error(ipc::kResetByPeer, base::ErrorKind::kIo));
        co_return;
      }
      block->data.bytes = std::move(*bytes);
    }
    if (!out.send(std::move(value))) co_return;
    co_await taken->wait();
    if (out.is_closed()) co_return;
  }
}

// Sends one value for the connection manager; a `WriteBlock` as its JSON with empty data, then
// its bytes as one raw frame.
asio::awaitable<base::Result<void>> send_for_connection(ipc::IpcConnection& connection,
                                                        ipc::Data value, CmWriteBudget* budget) {
  if (auto* write = write_block_of(value)) {
    ipc::ByteVector bytes = std::exchange(write->data.bytes, {});
    auto sent = co_await ipc::send_value_and_raw(connection.frames(), value, bytes);
    if (budget) budget->release(bytes.size());
    co_return sent;
  }
  co_return co_await ipc::send_value(connection.frames(), value);
}

asio::awaitable<std::string> relay(std::shared_ptr<ipc::IpcConnection> connection,
                                   ConnectionSide side, const CmLinkDeps& deps) {
  const auto executor = co_await asio::this_coro::executor;
  auto bell = std::make_shared<Doorbell>(executor);
  side.to_cm_rx.set_doorbell(bell);
  auto from_cm = vqz_common::runtime::make_unbounded_channel<FromCm>(executor);
  from_cm.receiver.set_doorbell(bell);
  auto taken = std::make_shared<Doorbell>(executor);
  // Nothing rings when the connection drops its command receiver: the link looks now and then.
  DoorbellTimer poll(*deps.time, executor, bell);
  asio::co_spawn(executor, read_from_cm(connection, std::move(from_cm.sender), taken),
                 asio::detached);

  auto serve_cm = [&](FromCm item) -> asio::awaitable<std::optional<std::string>> {
    taken->ring();
    if (!item) co_return item.error().message();
    if (item->get<ipc::data::ClickTime>()) {
      ipc::Data answer{ipc::data::ClickTime{deps.click_time()}};
      auto sent = co_await ipc::send_value(connection->frames(), answer);
      if (!sent) co_return sent.error().message();
      co_return std::nullopt;
    }
    if (!side.cm_commands_tx.send(std::move(*item))) co_return std::string(kCmLinkExpected);
    co_return std::nullopt;
  };
  auto serve_connection = [&](ipc::Data value) -> asio::awaitable<std::optional<std::string>> {
    auto sent =
        co_await send_for_connection(*connection, std::move(value), deps.write_budget.get());
    if (!sent) co_return sent.error().message();
    co_return std::nullopt;
  };

  std::string end;
  for (;;) {
    if (side.cm_commands_tx.is_closed()) {
      // The connection has gone; what it queued before going (its closing notice) still
      // reaches the connection manager.
      end = kCmLinkExpected;
      while (auto value = side.to_cm_rx.try_receive()) {
        if (auto failure = co_await serve_connection(std::move(*value))) {
          end = std::move(*failure);
          break;
        }
      }
      break;
    }
    // Either source may be looked at first, so that neither can starve the other.
    const bool cm_first = coin();
    bool served = false;
    std::optional<std::string> failure;
    for (int i = 0; i < 2 && !served && !failure; ++i) {
      if ((i == 0) == cm_first) {
        if (auto item = from_cm.receiver.try_receive()) {
          served = true;
          failure = co_await serve_cm(std::move(*item));
        }
      } else if (auto value = side.to_cm_rx.try_receive()) {
        served = true;
        failure = co_await serve_connection(std::move(*value));
      } else if (side.to_cm_rx.closed()) {
        failure = kCmLinkExpected;
      }
    }
    if (failure) {
      end = std::move(*failure);
      break;
    }
    if (!served) {
      poll.arm(deps.time->now() + kReceiverPoll);
      co_await bell->wait();
    }
  }
  // The reader ends on the closed stream and finds nobody to hand anything to.
  from_cm.receiver.reset();
  connection->close();
  taken->ring();
  co_return end;
}

std::atomic<bool>& no_desktop_user_said() {
  static std::atomic<bool> said{false};
  return said;
}

asio::awaitable<base::Result<ipc::IpcConnection>> connect_cm(const CmLinkDeps& deps, bool as_root,
                                                             bool& refusal_logged) {
  std::uint32_t uid = deps.own_uid();
  if (as_root) {
    auto desktop = deps.desktop_uid();
    if (!desktop) co_return base::make_error("No valid uid", base::ErrorKind::kNotFound);
    uid = *desktop;
  }
  auto connection = co_await deps.connect(deps.endpoint_path(uid), kCmConnectTimeoutMs, uid);
  if (!connection && connection.error().kind() == base::ErrorKind::kPermission && !refusal_logged) {
    refusal_logged = true;
    LOG_WARN(kTarget, "{}", connection.error().message());
  }
  co_return connection;
}

// `no_desktop_user` is set when the link ends because nobody is logged in to a desktop.
asio::awaitable<std::string> run_link(CmReceiver to_cm_rx, CmSender cm_commands_tx, CmLinkDeps deps,
                                      bool& no_desktop_user) {
  ConnectionSide side{to_cm_rx, cm_commands_tx};
  // Waits for a login: the process runs as a non-login account (a system service before any
  // desktop user logs in). The connection may end meanwhile, and the link with it.
  while (deps.is_nologin_shell_user()) {
    if (side.gone()) co_return kCmLinkExpected;
    co_await deps.time->sleep_for(kCmNologinPause);
  }
  if (side.gone()) co_return kCmLinkExpected;

  const bool as_root = deps.is_root();
  bool refusal_logged = false;
  auto connection = co_await connect_cm(deps, as_root, refusal_logged);
  if (!connection) {
    const std::vector<std::string> args{"--cm"};
    if (as_root) {
      base::Result<pid_t> started = base::make_error("not started");
      for (int attempt = 0; attempt < kCmSudoAttempts; ++attempt) {
        if (side.gone()) co_return kCmLinkExpected;
        LOG_DEBUG(kTarget, "Start cm");
        started = deps.run_with_sudo_env(args);
        if (started) break;
        if (started.error().kind() != base::ErrorKind::kNotFound) {
          LOG_ERROR(kTarget, "Failed to run cm: {}", started.error().message());
        } else if (!no_desktop_user_said().exchange(true)) {
          // Nobody is logged in to a desktop: a state that lasts, not a fault of this session.
          // Said once for the process; every session without a desktop user meets it again.
          LOG_INFO(kTarget, "Failed to run cm: {}", started.error().message());
        } else {
          LOG_DEBUG(kTarget, "Failed to run cm: {}", started.error().message());
        }
        if (attempt + 1 < kCmSudoAttempts) co_await deps.time->sleep_for(kCmSudoPause);
      }
      if (!started) {
        no_desktop_user = started.error().kind() == base::ErrorKind::kNotFound;
        co_return started.error().message();
      }
      deps.add_child_process(*started);
    } else {
      if (side.gone()) co_return kCmLinkExpected;
      LOG_DEBUG(kTarget, "Start cm");
      auto started = deps.spawn_self_process(args);
      if (!started) co_return started.error().message();
      deps.add_child_process(*started);
    }
    for (int attempt = 0; attempt < kCmConnectRetries; ++attempt) {
      co_await deps.time->sleep_for(kCmRetryPause);
      if (side.gone()) co_return kCmLinkExpected;
      connection = co_await connect_cm(deps, as_root, refusal_logged);
      if (connection) break;
    }
    if (!connection) co_return kCmConnectFailed;
  }
  if (side.gone()) co_return kCmLinkExpected;
  auto shared = std::make_shared<ipc::IpcConnection>(std::move(*connection));
  co_return co_await relay(std::move(shared), side, deps);
}

}  // namespace

// ---- the byte budget ----

bool CmWriteBudget::fits(std::size_t bytes) const {
  return closed_ || in_use_ == 0 || bytes <= limit_ - std::min(in_use_, limit_);
}

void CmWriteBudget::wake_all() {
  for (auto& waiter : waiters_) waiter->ring();
  waiters_.clear();
}

bool CmWriteBudget::try_acquire(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (!fits(bytes)) return false;
  if (!closed_) in_use_ += bytes;
  return true;
}

asio::awaitable<void> CmWriteBudget::acquire(std::size_t bytes) {
  std::shared_ptr<Doorbell> bell;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (fits(bytes)) {
        if (!closed_) in_use_ += bytes;
        co_return;
      }
      if (!bell) bell = std::make_shared<Doorbell>(co_await asio::this_coro::executor);
      waiters_.push_back(bell);
    }
    co_await bell->wait();
  }
}

void CmWriteBudget::release(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  in_use_ -= std::min(bytes, in_use_);
  wake_all();
}

void CmWriteBudget::close(std::string why) {
  std::lock_guard lock(mutex_);
  if (!closed_) end_text_ = std::move(why);
  closed_ = true;
  in_use_ = 0;
  wake_all();
}

std::optional<std::string> CmWriteBudget::end_text() const {
  std::lock_guard lock(mutex_);
  if (!closed_) return std::nullopt;
  return end_text_;
}

std::size_t CmWriteBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

bool CmWriteBudget::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// ---- sending ----

std::size_t cm_budget_bytes(const ipc::Data& value) {
  if (const auto* fs = value.get<ipc::data::FS>()) {
    if (const auto* write = std::get_if<ipc::fs::WriteBlock>(&fs->value.value)) {
      return write->data.bytes.size();
    }
  }
  return 0;
}

void send_to_cm(const CmSender& to_cm_tx, ipc::Data value) { to_cm_tx.send(std::move(value)); }

asio::awaitable<void> send_to_cm_within_budget(const CmSender& to_cm_tx, CmWriteBudget& budget,
                                               ipc::Data value) {
  const std::size_t bytes = cm_budget_bytes(value);
  if (bytes > 0) co_await budget.acquire(bytes);
  if (!to_cm_tx.send(std::move(value)) && bytes > 0) budget.release(bytes);
}

// ---- the task ----

CmLinkDeps system_cm_link_deps(std::function<void(pid_t)> add_child_process,
                               std::shared_ptr<const ConnectionRegistries> registries,
                               ipc::DesktopSessionSource& desktop) {
  CmLinkDeps deps;
  deps.is_nologin_shell_user = [] { return platform::linux::is_nologin_shell_user(); };
  deps.is_root = [] { return platform::linux::effective_username() == "root"; };
  deps.desktop_uid = [&desktop] { return desktop.active_user_uid(); };
  deps.own_uid = [] { return static_cast<std::uint32_t>(::geteuid()); };
  deps.endpoint_path = [](std::uint32_t uid) {
    return (vqz_common::config::ipc_dir(uid, kCmPostfix) / (std::string("ipc") + kCmPostfix))
        .string();
  };
  deps.connect = [](std::string path, std::uint64_t timeout_ms, std::uint32_t expected_uid) {
    return ipc::connect_ipc_path_of(std::move(path), timeout_ms, expected_uid);
  };
  deps.spawn_self_process = [](const std::vector<std::string>& args) {
    return common::spawn_self_process(args);
  };
  deps.run_with_sudo_env = [](const std::vector<std::string>& args) -> base::Result<pid_t> {
    platform::linux::MachineDesktopUsers users;
    platform::linux::MachineProcessStarter starter;
    return platform::linux::run_with_sudo_env(args, std::nullopt, std::nullopt, users, starter);
  };
  deps.add_child_process = std::move(add_child_process);
  deps.click_time = [registries = std::move(registries)] {
    return registries->activity.last_click_time.load();
  };
  return deps;
}

asio::awaitable<std::string> connection_cm_ipc_task(CmReceiver to_cm_rx, CmSender cm_commands_tx,
                                                    CmLinkDeps deps) {
  auto budget = deps.write_budget;
  bool no_desktop_user = false;
  std::string end = co_await run_link(std::move(to_cm_rx), std::move(cm_commands_tx),
                                      std::move(deps), no_desktop_user);
  // Whatever was queued is dropped with the channel; its senders wait no more.
  if (budget) budget->close(end);
  if (end == kCmLinkExpected) {
    // The connection ended first: every session ends so.
    LOG_INFO(kTarget, "ipc to connection manager exit: {}", end);
  } else if (no_desktop_user) {
    // No desktop user to show the manager to: said once for the process when it was met
    // ("Failed to run cm: ..."), a lasting state rather than a fault of this session.
    LOG_DEBUG(kTarget, "ipc to connection manager exit: {}", end);
  } else {
    LOG_WARN(kTarget, "ipc to connection manager exit: {}", end);
  }
  co_return end;
}

void spawn_connection_cm_ipc_task(asio::any_io_executor executor, CmReceiver to_cm_rx,
                                  CmSender cm_commands_tx, CmLinkDeps deps) {
  auto strand = asio::make_strand(std::move(executor));
  asio::co_spawn(
      strand,
      connection_cm_ipc_task(std::move(to_cm_rx), std::move(cm_commands_tx), std::move(deps)),
      asio::detached);
}

}  // namespace libquorvane::server::connection
