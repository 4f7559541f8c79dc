#include "src/server/connection/close.h"

#include <utility>

#include "libs/vqz_common/log/log.h"
#include "src/server/connection/cm_link.h"
#include "src/server/connection/input_rules.h"
#include "src/server/connection/main_loop.h"
#include "src/server/connection/port_forward.h"
#include "src/server/connection/voice_call.h"

namespace libquorvane::server::connection {
namespace {

// Send time-out of the peer stream while a port forward runs.
constexpr std::uint64_t kPortForwardSendTimeoutMs = 120000;

std::optional<SessionKey> session_key_of(const Connection& conn) {
  if (!conn.login_request) return std::nullopt;
  return SessionKey{conn.login_request->my_id, conn.login_request->my_name,
                    conn.login_request->session_id};
}

}  // namespace

bool newer_remote_of_same_session(const Connection& conn) {
  const auto key = session_key_of(conn);
  if (!key) return false;
  auto locked = conn.deps.registries->authed_conns.lock();
  for (const auto& record : locked.conns) {
    if (record.conn_type == raii::kTypeRemoteDesktop && record.session_key() == *key &&
        record.conn_id > conn.id) {
      return true;
    }
  }
  return false;
}

asio::awaitable<void> on_close(Connection& conn, std::string_view reason, bool lock) {
  if (conn.closed) co_return;
  conn.closed = true;
  conn.takes_input->store(false);
  release_held_keys(conn);
  release_held_buttons(conn);
  conn.deps.host_views->close_file_transfers(conn.id, conn.time().now());
  conn.deps.host_views->end_process_run(conn.id, conn.time().wall_now());
  if (conn.deps.session_services) conn.deps.session_services->end_process_runs(conn.id);
  conn.deps.automation->connection_gone(conn.id);
  conn.deps.host_views->stop_window_views(conn.id);
  give_back_voice_input(conn);
  LOG_INFO(kTarget, "#{} Connection closed: {}", conn.id, reason);
  if (lock && conn.lock_after_session_end && conn.keyboard && !newer_remote_of_same_session(conn)) {
    co_await conn.deps.input->lock_screen();
  }
  if (conn.disconnect_notice) {
    send_to_cm(conn.to_cm_tx, ipc::Data{ipc::data::Disconnected{}});
  } else {
    send_to_cm(conn.to_cm_tx, ipc::Data{ipc::data::Close{}});
  }
  if (conn.port_forward_stream) {
    auto target = std::exchange(conn.port_forward_stream, std::nullopt);
    target->close();
  }
  // Every channel of a multiplexed forward ends, without a close to the peer.
  conn.port_forward_mux.reset();
  if (auto withdraw = std::exchange(conn.withdraw_publication, nullptr)) withdraw();
}

asio::awaitable<void> after_loops(Connection& conn, LoopEnd end) {
  (void)end;
  if (conn.deps.privacy_mode->on_and_owned_by(conn.id)) {
    if (auto off = conn.deps.privacy_mode->turn_off(conn.id); !off) {
      LOG_ERROR(kTarget, "Failed to turn off privacy mode {}", off.error().message());
    }
  }
  conn.deps.video->connection_gone(conn.id);

  if (conn.port_forward_stream) {
    // The port-forward loop reads the peer's stream itself: the reader lets go of it first, and
    // what it had read ahead goes to the target before the loop starts.
    co_await conn.stop_peer_reader();
    FramedStream target = std::move(*conn.port_forward_stream);
    conn.port_forward_stream.reset();
    std::optional<std::string> ending;
    while (auto item = conn.peer_frames.try_receive()) {
      if (item->kind == PeerFrame::Kind::kEnd) {
        ending = std::string(kPortForwardPeerReset);
        break;
      }
      if (item->kind == PeerFrame::Kind::kError) {
        ending = item->error;
        break;
      }
      auto written = co_await target.send_bytes(item->frame.span());
      if (!written) {
        ending = written.error().message();
        break;
      }
    }
    if (!ending) {
      conn.stream.set_send_timeout(kPortForwardSendTimeoutMs);
      // A named argument: the compiler's copy of a temporary coroutine argument is not to be
      // trusted with an owning member.
      PortForwardArgs forward{conn.stream,      std::move(target),
                              conn.commands_rx, conn.idle_tick,
                              conn.id,          conn.deps.api_events->subscribe(conn.executor),
                              conn.time()};
      ending = co_await run_port_forward(std::move(forward));
    } else {
      target.close();
    }
    co_await on_close(conn, *ending, false);
    if (auto key = session_key_of(conn))
      raii::remove_session_if_last_duplication(*conn.deps.registries, conn.id, *key);
  }

  post_conn_audit(conn.audit, nlohmann::json{{"action", "close"}});
  if (conn.server) conn.server->remove_connection(conn.id);

  // This connection's own record leaves the list only with the record itself, after this: it
  // is not one that still needs the recorder. Nor is the record of another connection closing
  // at the same moment that has passed this step already: each marks its own record here, under
  // the lock of the count, so that of the last two closing together the later one stops it.
  std::size_t remote = 0;
  {
    auto locked = conn.deps.registries->authed_conns.lock();
    for (auto& record : locked.conns) {
      if (record.conn_id == conn.id) {
        record.loops_ended = true;
      } else if (record.conn_type == raii::kTypeRemoteDesktop && !record.loops_ended) {
        ++remote;
      }
    }
  }
  if (remote == 0) conn.deps.input->stop_cursor_recorder();

  co_await on_close(conn, "End", true);
  LOG_INFO(kTarget, "#{} connection loop exited", conn.id);
}

}  // namespace libquorvane::server::connection
