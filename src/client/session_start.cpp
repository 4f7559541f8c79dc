#include "src/client/session_start.h"

#include <utility>

#include "src/client/clipboard_start.h"
#include "src/client/connect_session.h"

namespace libquorvane::client {

AttemptLoop session_attempt_loop(const Session& session, SessionStartOptions options) {
  // The clipboard loop's state is the one the window hooks use, so that the attempt's end
  // releases what its start took.
  auto clipboard_state = options.ports.client_clipboard;
  AttemptLoop attempt;
  // The health check reaches the ID server through the connect's transports.
  attempt.options.hc.connector = options.env.connect.connector;
  attempt.options.hc.stream_threads = options.env.connect.stream_threads;
  attempt.options.connect = session_client_connect(std::move(options.env));
  attempt.options.clock = options.clock;
  attempt.options.on_end = [session, clipboard_state,
                            on_end = std::move(options.on_end)](std::uint32_t ended) {
    if (clipboard_state) client_clipboard_attempt_end(session, *clipboard_state, ended);
    if (on_end) on_end(ended);
  };
  attempt.hooks = window_hooks(std::move(options.ports), std::move(options.hooks));
  return attempt;
}

StartedSession session_start(SessionStartOptions options) {
  SessionInit init;
  init.mode = options.mode;
  init.id = options.peer_id;
  init.password = options.password;
  init.args = options.args;
  Session session = session_login_init(init, options.ui);

  std::uint32_t attempt = 0;
  {
    std::lock_guard lock(session.connection_attempt->mutex);
    attempt = ++session.connection_attempt->value.attempt;
    session.connection_attempt->value.status = kAttemptConnecting;
  }
  std::thread loop = session_attempt_start(session, attempt, std::move(options));
  return StartedSession{std::move(session), std::move(loop)};
}

std::thread session_attempt_start(Session session, std::uint32_t attempt,
                                  SessionStartOptions options) {
  std::string key = std::move(options.key);
  std::string token = std::move(options.token);
  AttemptLoop loop = session_attempt_loop(session, std::move(options));
  return io_loop_start(std::move(session), std::move(key), std::move(token), attempt,
                       std::move(loop.options), std::move(loop.hooks));
}

}  // namespace libquorvane::client
