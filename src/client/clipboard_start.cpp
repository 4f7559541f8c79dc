#include "src/client/clipboard_start.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/timeout.h"
#include "src/client/window_data.h"

namespace libquorvane::client {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "libquorvane::client";

}  // namespace

std::optional<vqz_common::runtime::ChannelReceiver<int>> ClientClipboard::start(
    const Session& session) {
  std::lock_guard lock(mutex_);
  if (started_) return std::nullopt;
  // The loop's own waits need no runtime: its thread blocks on the channel.
  auto changes = vqz_common::runtime::make_unbounded_channel<interfaces::ClipboardChange>(
      asio::system_executor());
  if (auto subscribed =
          clipboard_->subscribe(std::string(kClientClipboardSubscriber), std::move(changes.sender));
      !subscribed) {
    LOG_ERROR(kTarget, "Failed to subscribe clipboard listener: {}", subscribed.error().message());
    return std::nullopt;
  }
  auto started = vqz_common::runtime::make_unbounded_channel<int>(asio::system_executor());
  LOG_INFO(kTarget, "Start client clipboard loop");
  try {
    std::thread(client_clipboard_loop, std::move(changes.receiver), std::move(started.sender),
                clipboard_, session)
        .detach();
  } catch (const std::system_error& e) {
    LOG_ERROR(kTarget, "Failed to start the client clipboard loop: {}", e.what());
    clipboard_->unsubscribe(kClientClipboardSubscriber);
    return std::nullopt;
  }
  started_ = true;
  return std::move(started.receiver);
}

void ClientClipboard::reset() {
  std::lock_guard lock(mutex_);
  clipboard_->unsubscribe(kClientClipboardSubscriber);
  started_ = false;
}

bool ClientClipboard::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

void client_clipboard_attempt_end(const Session& session, ClientClipboard& state,
                                  std::uint32_t ended) {
  if (!session.is_default()) return;
  std::lock_guard lock(session.connection_attempt->mutex);
  // A reconnect started a newer attempt (counted with wrap-around): the loop is that one's now.
  const std::uint32_t current = session.connection_attempt->value.attempt;
  if (static_cast<std::int32_t>(current - ended) > 0) return;
  state.reset();
}

std::optional<vqz::Message> clipboard_message_for_peer(const Session& session,
                                                       vqz::Message message) {
  if (!message.has_multi_clipboards()) return message;
  // The login configuration holds the peer's version as peer_version_number made it.
  static const std::int64_t several_from = peer_version_number("1.3.0");
  static const std::int64_t android_from = peer_version_number("1.3.3");
  const bool several = session.lc->read([](const SessionLoginConfig& lc) {
    if (lc.version < several_from) return false;
    if (lc.peer_platform.empty() || lc.peer_platform == "iOS") return false;
    return lc.peer_platform != "Android" || lc.version >= android_from;
  });
  if (several) return message;
  for (auto& clipboard : message.mut_multi_clipboards().clipboards) {
    if (clipboard.format != vqz::ClipboardFormat::Text) continue;
    vqz::Message single;
    single.set_clipboard(std::move(clipboard));
    return single;
  }
  return std::nullopt;
}

void client_clipboard_loop(
    vqz_common::runtime::ChannelReceiver<interfaces::ClipboardChange> changes,
    vqz_common::runtime::ChannelSender<int> started,
    std::shared_ptr<interfaces::Clipboard> clipboard, Session session) {
  started.send(1);
  while (auto change = changes.receive_blocking()) {
    // The changes queued while the last read ran are all answered by this one read of the
    // clipboard as it is now: writes faster than reads (the peer's flood of clipboard updates)
    // neither pile up without end nor send the same content once for each of them.
    while (changes.try_receive()) {
    }
    if (!clipboard_may_be_used(session)) continue;
    auto message = clipboard->read_local(false);
    if (message) message = clipboard_message_for_peer(session, std::move(*message));
    if (message) session.send_message(std::move(*message));
  }
  LOG_INFO(kTarget, "Clipboard listener stopped");
}

asio::awaitable<void> initial_clipboard_wait(std::shared_ptr<interfaces::Clipboard> clipboard,
                                             SessionItemSender send,
                                             std::chrono::milliseconds limit) {
  auto ready = co_await clipboard->wait_listener_ready(limit);
  SessionData::InitialClipboard item;
  if (ready) {
    // The generation first: a change during the read makes the item stale.
    item.generation = clipboard->generation();
    // The initial sync also sends what this program wrote, such as an earlier peer's text.
    item.message = clipboard->read_local(true);
  } else {
    LOG_ERROR(kTarget, "Failed to wait for clipboard listener readiness (limit {}s): {}",
              std::chrono::duration_cast<std::chrono::seconds>(limit).count(),
              ready.error().message());
    item.generation = clipboard->generation();
  }
  if (!send(std::move(item))) {
    LOG_DEBUG(kTarget, "Failed to send initial clipboard result: {}", "channel closed");
  }
}

SessionItemSender session_item_sender(const Session& session) {
  return [sender = session.sender](SessionData item) {
    sender->send(std::move(item));
    return true;
  };
}

void initial_clipboard_spawn(std::shared_ptr<interfaces::Clipboard> clipboard,
                             SessionItemSender send) {
  // Its own small runtime: the wait and the blocking read never hold up the loop's.
  try {
    std::thread([clipboard = std::move(clipboard), send = std::move(send)]() mutable {
      asio::io_context io;
      asio::co_spawn(io, initial_clipboard_wait(std::move(clipboard), std::move(send)),
                     asio::detached);
      io.run();
    }).detach();
  } catch (const std::system_error& e) {
    LOG_ERROR(kTarget, "Failed to start the initial clipboard sync: {}", e.what());
  }
}

asio::awaitable<void> start_client_clipboard(ClientClipboard& state, const Session& session) {
  auto receiver = state.start(session);
  if (!receiver) co_return;
  // The loop's first word, or a third of a second: the session goes on either way.
  (void)co_await vqz_common::runtime::timeout_future(333, receiver->receive());
}

}  // namespace libquorvane::client
