#include "src/server/connection/main_loop.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/log/log.h"
#include "src/privacy_mode/privacy_mode.h"
#include "src/server/connection/close.h"
#include "src/server/connection/cm_commands.h"
#include "src/server/connection/cm_link.h"
#include "src/server/connection/connection_ops.h"
#include "src/server/connection/file_requests.h"
#include "src/server/connection/shared_ops.h"
#include "src/server/connection/wakelock.h"

namespace libquorvane::server::connection {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

enum class Turn { kIdle, kHandled, kEnd, kPortForward };

// Messages on the outgoing queue, and the bytes they come to, beyond which the peer's frames wait.
constexpr std::size_t kUnreadAnswers = 1024;
constexpr std::size_t kUnreadAnswerBytes = std::size_t{16} << 20;

// 0, 1: the admission signal and the login deadline.
asio::awaitable<Turn> timeout_close(Connection& conn) {
  co_await on_close(conn, "Timeout", true);
  co_return Turn::kEnd;
}

asio::awaitable<Turn> peer_branch(Connection& conn, PeerFrame item) {
  conn.peer_room->ring();
  if (item.kind == PeerFrame::Kind::kEnd) {
    co_await on_close(conn, "Reset by the peer", true);
    co_return Turn::kEnd;
  }
  if (item.kind == PeerFrame::Kind::kError) {
    co_await on_close(conn, item.error, true);
    co_return Turn::kEnd;
  }
  conn.last_peer_activity = conn.time().now();
  if (conn.recent_session_activity) conn.recent_session_activity->set(conn.last_peer_activity);
  auto message = base::proto::parse_message_from_bytes(item.frame);
  if (!message) co_return Turn::kHandled;
  bool stays = false;
  if (const auto at_once = conn.deps.handlers->dispatch_message_at_once(conn, *message)) {
    stays = *at_once;
  } else {
    stays = co_await conn.deps.handlers->dispatch_message(conn, std::move(*message));
  }
  if (!stays) co_return Turn::kEnd;
  if (conn.authorized && conn.port_forward_stream) {
    LOG_INFO(kTarget, "Port forward, last_test_delay is none: {}",
             !conn.test_delay_sent_at.has_value());
    if (!conn.test_delay_sent_at) co_return Turn::kPortForward;
  }
  co_return Turn::kHandled;
}

asio::awaitable<Turn> file_branch(Connection& conn) {
  if (conn.deps.handlers->has_read_jobs(conn)) {
    auto stepped = co_await conn.deps.handlers->step_read_jobs(conn);
    if (!stepped) {
      co_await on_close(conn, stepped.error().message(), false);
      co_return Turn::kEnd;
    }
  } else {
    conn.file_tick.reset(kJobTickPeriod, conn.time().now() + kJobTickPeriod);
  }
  co_return Turn::kHandled;
}

asio::awaitable<Turn> web_console_branch(Connection& conn, const interfaces::CloseList& ids) {
  if (std::find(ids.begin(), ids.end(), conn.id) == ids.end()) co_return Turn::kHandled;
  co_await send_close_reason(conn, "Closed manually by web console");
  co_await on_close(conn, "web console", true);
  co_return Turn::kEnd;
}

asio::awaitable<Turn> video_branch(Connection& conn, service::QueuedMessage item) {
  const vqz::Message& message = *item.message;
  if (!conn.frame_feedback_off && message.has_video_frame()) {
    conn.deps.video->frame_feedback(message.video_frame().display, conn.id, item.queued_at);
  }
  auto sent = co_await stream_send(conn.stream, message);
  if (!sent) {
    co_await on_close(conn, sent.error().message(), false);
    co_return Turn::kEnd;
  }
  co_return Turn::kHandled;
}

asio::awaitable<Turn> outbound_branch(Connection& conn, service::QueuedMessage item) {
  const vqz::Message& message = *item.message;
  const auto age = duration_cast<milliseconds>(conn.time().now() - item.queued_at);
  if (message.has_audio_frame() && age > kStaleAudio) co_return Turn::kHandled;
  if (message.has_cursor_position() && conn.cursor_relay) {
    co_await follow_cursor_display(conn, message.cursor_position().x, message.cursor_position().y);
  }
  if (message.has_misc() && message.misc().has_stop_service()) {
    co_await send_close_reason(conn, "");
    co_await on_close(conn, "stop service", false);
    co_return Turn::kEnd;
  }
  if (message.has_peer_info()) refresh_video(conn, std::nullopt);
  base::Result<void> sent;
  std::optional<vqz::Message> single;
  if (message.has_multi_clipboards()) {
    single = single_clipboard_fallback(conn.peer_version(), conn.peer_platform(),
                                       message.multi_clipboards());
  }
  if (single) {
    sent = co_await stream_send(conn.stream, *single);
  } else {
    sent = co_await stream_send(conn.stream, message);
  }
  if (!sent) {
    co_await on_close(conn, sent.error().message(), false);
    co_return Turn::kEnd;
  }
  co_return Turn::kHandled;
}

asio::awaitable<Turn> close_request_branch(Connection& conn, const ipc::Data& request) {
  if (!request.get<ipc::data::Close>()) co_return Turn::kHandled;
  co_await send_message(conn, privacy_mode::privacy_mode_reply(
                                  vqz::BackNotification_PrivacyModeState::PrvOnByOther, "", ""));
  co_await on_close(conn, "privacy mode", false);
  co_return Turn::kEnd;
}

asio::awaitable<Turn> second_branch(Connection& conn) {
  const bool keep_awake = conn.option("keep-awake-during-incoming-sessions") != "N";
  if (conn.deps.registries->wakelock.decision_differs(keep_awake))
    raii::notify_wakelock(*conn.deps.registries);

  const auto now = conn.time().now();
  if (conn.auto_disconnect_since &&
      auto_disconnect_due(*conn.auto_disconnect_since, now, conn.auto_disconnect_minutes)) {
    co_await send_close_reason(conn, "Connection failed due to inactivity");
    co_await on_close(conn, "auto disconnect", true);
    co_return Turn::kEnd;
  }

  co_await end_transfers_without_manager(conn);

  const auto& log = conn.remove_log;
  if ((!log.files.empty() || !log.dirs.empty()) &&
      now - log.last_change >= std::chrono::seconds(1)) {
    flush_remove_log(conn);
  }
  co_return Turn::kHandled;
}

asio::awaitable<Turn> keep_alive_branch(Connection& conn) {
  const auto now = conn.time().now();
  if (now - conn.last_peer_activity >= kPeerSilence) {
    co_await on_close(conn, "Timeout", true);
    co_return Turn::kEnd;
  }
  if (!conn.test_delay_sent_at && !(conn.authorized && conn.port_forward_stream)) {
    conn.test_delay_sent_at = now;
    vqz::Message probe;
    auto& delay = probe.mut_test_delay();
    delay.time = 0;
    delay.from_client = false;
    delay.last_delay = conn.last_delay;
    delay.target_bitrate = conn.deps.video->target_bitrate();
    co_await send_message(conn, probe);
  } else if (conn.test_delay_sent_at) {
    // Still unanswered: the video side lowers the frame rate once the answer is overdue.
    const auto waited = duration_cast<milliseconds>(now - *conn.test_delay_sent_at);
    conn.deps.video->probe_overdue(
        conn.id, static_cast<std::uint64_t>(std::max<std::int64_t>(0, waited.count())));
  }
  co_return Turn::kHandled;
}

// Polls branch `b`; kIdle when its source has nothing.
asio::awaitable<Turn> poll_branch(Connection& conn, int b, bool deadline_on) {
  const auto now = conn.time().now();
  switch (b) {
    case 0:
      if (conn.admission && conn.admission->signalled && conn.admission->signalled()) {
        co_return co_await timeout_close(conn);
      }
      break;
    case 1:
      if (deadline_on && now >= conn.opened_at + kLoginDeadline) {
        co_return co_await timeout_close(conn);
      }
      break;
    case 2:
      if (auto command = conn.commands_rx.try_receive()) {
        auto result = co_await handle_cm_command(conn, std::move(*command));
        if (result == CommandResult::kEnd) co_return Turn::kEnd;
        co_return Turn::kHandled;
      }
      break;
    case 3:
      // A peer that leaves its answers unread is not read either until they have gone out: what
      // it sends cannot pile up answers here, many small ones or one large one after another
      // (screenshots, listings).
      if (conn.outbound_rx.size() >= kUnreadAnswers) break;
      if (conn.outbound_bytes->load() >= kUnreadAnswerBytes) break;
      // Nor while the connection manager has not taken the notices queued for it: a peer
      // repeating its login, or a logged-in one sending chat after chat, cannot pile them up
      // either. The loop looks again at the next tick.
      if (conn.to_cm_tx.size() >= (conn.authorized ? kUntakenNotices : kUntakenLoginNotices)) break;
      // Nor while the input thread has not taken the peer's input queued for it: a peer sending
      // events faster than they are injected cannot pile them up. The input queue rings the
      // loop's bell as soon as the thread takes one.
      if (conn.input_writer.backlog_at(kUntakenInput)) break;
      // Nor while the automation worker has not finished kUnfinishedAutomation of its requests:
      // a peer asking faster than the worker answers cannot pile up jobs, nor their answers on
      // the outgoing queue. Each finished job rings the loop's bell.
      if (conn.automation_jobs->count.load() >= kUnfinishedAutomation) break;
      if (auto frame = conn.peer_frames.try_receive()) {
        co_return co_await peer_branch(conn, std::move(*frame));
      }
      break;
    case 4:
      if (conn.file_tick.ready(now)) {
        if (conn.file_tick.poll(now)) co_return co_await file_branch(conn);
        co_return Turn::kHandled;
      }
      break;
    case 5:
      if (auto ids = conn.api_lists.try_receive()) {
        co_return co_await web_console_branch(conn, *ids);
      }
      break;
    case 6:
      if (auto item = conn.video_rx.try_receive()) {
        co_return co_await video_branch(conn, std::move(*item));
      }
      break;
    case 7:
      if (auto item = conn.outbound_rx.try_receive()) {
        conn.outbound_bytes->fetch_sub(item->bytes);
        co_return co_await outbound_branch(conn, std::move(*item));
      }
      break;
    case 8:
      if (auto request = conn.close_requests_rx.try_receive()) {
        co_return co_await close_request_branch(conn, *request);
      }
      break;
    case 9:
      if (conn.second_tick && conn.second_tick->ready(now)) {
        if (conn.second_tick->poll(now)) co_return co_await second_branch(conn);
        co_return Turn::kHandled;
      }
      break;
    case 10:
      if (conn.keep_alive_tick && conn.keep_alive_tick->ready(now)) {
        if (conn.keep_alive_tick->poll(now)) co_return co_await keep_alive_branch(conn);
        co_return Turn::kHandled;
      }
      break;
    default:
      break;
  }
  co_return Turn::kIdle;
}

// The earliest instant a timer branch falls due.
TimeSource::time_point next_timer(const Connection& conn, bool deadline_on) {
  auto next = conn.file_tick.next_due();
  if (conn.second_tick) next = std::min(next, conn.second_tick->next_due());
  if (conn.keep_alive_tick) next = std::min(next, conn.keep_alive_tick->next_due());
  if (deadline_on) next = std::min(next, conn.opened_at + kLoginDeadline);
  return next;
}

// Waits until some source may be ready: the doorbell rings for the channels, the web console,
// the peer reader and the timer. The admission signal is looked at every turn; the one-second
// ticks bring a turn at least once a second.
asio::awaitable<void> wait_for_work(Connection& conn, DoorbellTimer& timer, bool deadline_on) {
  timer.arm(next_timer(conn, deadline_on));
  co_await conn.bell->wait();
}

}  // namespace

bool auto_disconnect_due(std::chrono::steady_clock::time_point since,
                         std::chrono::steady_clock::time_point now, unsigned minutes) {
  // Compared in the clock's nanoseconds, which hold about 292 years: a longer time-out never
  // passes (converted, it would wrap).
  constexpr auto kLongest =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max());
  const std::chrono::seconds limit(std::int64_t{minutes} * 60);
  return limit < kLongest && now - since > limit;
}

void log_send_failure(std::string_view error, std::source_location where) {
  LOG_DEBUG(kTarget, "{}, {}:{}:{}:{}", error, kTarget, where.file_name(), where.line(),
            where.column());
}

asio::awaitable<base::Result<void>> stream_send(FramedStream& stream, const vqz::Message& message) {
  co_return co_await stream.send(base::proto::message_write_to_bytes(message));
}

bool queue_for_peer(Connection& conn, vqz::Message message) {
  if (!conn.subscriber.main) return false;
  return conn.subscriber.main->try_send(service::QueuedMessage{
      conn.time().now(), std::make_shared<const vqz::Message>(std::move(message))});
}

asio::awaitable<void> send_message(Connection& conn, const vqz::Message& message,
                                   std::source_location where) {
  auto sent = co_await stream_send(conn.stream, message);
  if (!sent) log_send_failure(sent.error().message(), where);
}

vqz::Message permission_message(vqz::PermissionInfo_Permission permission, bool enabled) {
  vqz::Message message;
  auto& info = message.mut_misc().mut_permission_info();
  info.permission = permission;
  info.enabled = enabled;
  return message;
}

asio::awaitable<void> send_permission(Connection& conn, vqz::PermissionInfo_Permission permission,
                                      bool enabled) {
  co_await send_message(conn, permission_message(permission, enabled));
}

asio::awaitable<void> send_close_reason(Connection& conn, std::string_view text) {
  vqz::Message message;
  message.mut_misc().set_close_reason(text.empty() ? std::string(kClosedByPeer)
                                                   : std::string(text));
  co_await send_message(conn, message);
  if (conn.login_request) {
    raii::remove_session_if_last_duplication(
        *conn.deps.registries, conn.id,
        SessionKey{conn.login_request->my_id, conn.login_request->my_name,
                   conn.login_request->session_id});
  }
}

asio::awaitable<LoopEnd> main_loop(Connection& conn) {
  DoorbellTimer timer(conn.time(), conn.executor, conn.bell);
  // A send that finds room (a large frame handed to the writer thread) does not suspend, so
  // while a source stays ready (a download's blocks) the loop would never wait; it gives way
  // after every turn it handled, or the peer reader on the same executor would not get to read
  // (an upload beside the download would stand still, or go at a fraction of its pace). A post
  // costs far less than the turn.
  for (;;) {
    const bool deadline_on = !conn.authorized;
    const int start = static_cast<int>(conn.deps.random() % kLoopBranches);
    Turn turn = Turn::kIdle;
    for (int k = 0; k < kLoopBranches && turn == Turn::kIdle; ++k) {
      turn = co_await poll_branch(conn, (start + k) % kLoopBranches, deadline_on);
    }
    conn.takes_input->store(conn.keyboard && !conn.disable_keyboard && !conn.closed);
    if (turn == Turn::kEnd) co_return LoopEnd::kClosed;
    if (turn == Turn::kPortForward) co_return LoopEnd::kPortForward;
    if (turn == Turn::kIdle) {
      co_await wait_for_work(conn, timer, deadline_on);
    } else {
      co_await asio::post(conn.executor, asio::use_awaitable);
    }
  }
}

}  // namespace libquorvane::server::connection
