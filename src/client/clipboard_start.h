#pragma once

// The controlling side's hold on the process's clipboard listener: one client clipboard loop per
// process, started by the first session that needs it, and, per session, the initial clipboard
// synchronisation after login.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "src/client/interfaces/clipboard.h"
#include "src/client/io_loop.h"
#include "src/client/session.h"
#include "src/client/session_data.h"

namespace libquorvane::client {

inline constexpr std::string_view kClientClipboardSubscriber = "client-clipboard";
inline constexpr std::chrono::seconds kClipboardReadyLimit{5};

// The client clipboard loop's state: started at most once until reset.
class ClientClipboard {
 public:
  explicit ClientClipboard(std::shared_ptr<interfaces::Clipboard> clipboard)
      : clipboard_(std::move(clipboard)) {}

  // Starts the loop unless it runs: subscribes to the listener as "client-clipboard" and starts
  // the loop's thread with `session`. Returns the receiving end of the loop's channel (its first
  // item says it runs) when this call started it; none otherwise, or when the subscription failed
  // (a later call tries again).
  std::optional<vqz_common::runtime::ChannelReceiver<int>> start(const Session& session);
  // The end of a remote-control session: unsubscribes and clears the started mark, so that the
  // next session starts the loop again.
  void reset();
  bool started() const;

 private:
  mutable std::mutex mutex_;
  bool started_ = false;
  std::shared_ptr<interfaces::Clipboard> clipboard_;
};

// The end of connection attempt `ended`: for a remote-control session the client clipboard loop's
// subscription goes and its started mark is cleared, so that the next session starts it again;
// nothing when a newer attempt of the session has started since.
void client_clipboard_attempt_end(const Session& session, ClientClipboard& state,
                                  std::uint32_t ended);

// The local clipboard message as the session's peer takes it. A multi_clipboards message goes
// unchanged to a peer that takes several formats in one message: version 1.3.0 or later, an
// "Android" peer from 1.3.3 on, never an "iOS" peer or one without a platform text. Any other peer
// gets the first text entry alone as a clipboard, or nothing when there is none. Other messages go
// unchanged.
std::optional<vqz::Message> clipboard_message_for_peer(const Session& session,
                                                       vqz::Message message);

// The loop's body: for every change the listener reports (those queued during a read answered
// by one read), the local clipboard goes to the session's peer, in the form it takes, while the
// session may share it. Logs "Clipboard listener stopped" when the listener's channel ends.
void client_clipboard_loop(
    vqz_common::runtime::ChannelReceiver<interfaces::ClipboardChange> changes,
    vqz_common::runtime::ChannelSender<int> started,
    std::shared_ptr<interfaces::Clipboard> clipboard, Session session);

// Queues an item on the session channel; false when the channel is closed.
using SessionItemSender = std::function<bool(SessionData)>;

// The initial synchronisation: waits at most 5 s for the listener, then reads the clipboard (with
// the generation taken before the read) and queues SessionData::InitialClipboard; when the wait
// fails, queues one without a message, so that the pending mark is consumed.
boost::asio::awaitable<void> initial_clipboard_wait(
    std::shared_ptr<interfaces::Clipboard> clipboard, SessionItemSender send,
    std::chrono::milliseconds limit = kClipboardReadyLimit);

// Runs the synchronisation on a thread of its own (the loop has set its pending mark).
void initial_clipboard_spawn(std::shared_ptr<interfaces::Clipboard> clipboard,
                             SessionItemSender send);

// A sender into the session's live loop.
SessionItemSender session_item_sender(const Session& session);

// Starts the client clipboard loop for the session and, when this call started it, waits at most
// 333 ms for its first item (its arrival and a time-out alike are the end of the wait).
boost::asio::awaitable<void> start_client_clipboard(ClientClipboard& state, const Session& session);

}  // namespace libquorvane::client
