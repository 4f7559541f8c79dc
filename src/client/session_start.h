#pragma once

// A whole controlling session from a peer ID: the session object, the window's hooks on the
// given ports, the real connect (with the surroundings a caller replaces) and the session loop on
// a thread of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/client/io_loop.h"
#include "src/client/server_choice.h"
#include "src/client/session.h"
#include "src/client/window_data.h"

namespace libquorvane::client {

struct SessionStartOptions {
  // The peer as the user typed it (an ID, optionally "@server?key=...", "/r").
  std::string peer_id;
  std::string password;
  // The opening mode ("" remote control, "--file-transfer", ...) and the extra arguments.
  std::string mode;
  std::vector<std::string> args;
  // The ID server's key and the token handed to the connect.
  std::string key;
  std::string token;
  std::shared_ptr<interfaces::SessionUi> ui;
  WindowPorts ports;
  // Answers the caller gives itself (the images, the probes, ...); the window fills the rest.
  SessionLoopHooks hooks;
  // What the server choice and the connect read; empty members are the program's.
  ServerChoiceEnv env;
  LoopClock clock;
  // Called with the attempt number when the loop has stopped.
  std::function<void(std::uint32_t attempt)> on_end;
};

struct StartedSession {
  Session session;
  std::thread loop;
};

// Builds the session and starts its first attempt.
StartedSession session_start(SessionStartOptions options);

// What one attempt of `session` runs with, on the surroundings of `options` (its peer, password,
// mode, arguments, key and token are not read): the connect on its `env`, its clock, the release
// of the client clipboard loop and then `on_end` when the loop stops, and the window's hooks on
// its ports. `session_start` and the session window's runner start their attempts on it.
struct AttemptLoop {
  IoLoopOptions options;
  SessionLoopHooks hooks;
};
AttemptLoop session_attempt_loop(const Session& session, SessionStartOptions options);

// Starts attempt `attempt` of a session made before (a window's session, whose attempts its
// reconnects number): the loop on a thread of its own, as session_start's. The peer, password,
// mode, arguments and window of `options` are the session's own and not read.
std::thread session_attempt_start(Session session, std::uint32_t attempt,
                                  SessionStartOptions options);

}  // namespace libquorvane::client
