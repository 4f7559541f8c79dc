#pragma once

// The connection's main loop and its two send paths. Each turn polls the eleven sources from a
// pseudo-random start, round-robin, and handles the first that is ready; only when none is ready
// does it wait, on the one doorbell every source rings (and on the admission signal).
//
//  0 admission signal   1 login deadline   2 commands   3 peer   4 file timer   5 web console
//  6 video              7 outbound         8 close requests       9 second tick  10 keep-alive

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <source_location>
#include <string_view>

#include "libs/base/result.h"
#include "proto/message.pb.h"
#include "src/server/connection/connection.h"

namespace libquorvane::server::connection {

inline constexpr int kLoopBranches = 11;

// Before the logon, the connection manager's notices the link has not taken yet beyond which the
// peer's frames wait: each login request of a peer that waits for a password or a click leaves
// one (with its name and avatar), and a manager that is still starting, or waits for a desktop
// user to log in, takes none.
inline constexpr std::size_t kUntakenLoginNotices = 16;
// After the logon, the same bound for every notice: the peer's chat messages, its file requests
// and their logs each leave one, and a manager that is still starting, waits for a desktop user
// or reads slower than the peer sends takes them late or not at all. Well above the burst of a
// full removal log with its requests.
inline constexpr std::size_t kUntakenNotices = 4096;
// The items queued for the input thread and not yet taken beyond which the peer's frames wait.
// The thread injects an event in about 12 ms at best (a typed character) and none while a
// screen lock or a long typed text holds the input lock, and a peer may send input far faster.
// Well above what a controlling side sends while the lock is held for a few seconds: a 1000 Hz
// mouse with key repeat comes to about a thousand events a second.
inline constexpr std::size_t kUntakenInput = 4096;
// The peer's automation requests queued for the worker and not yet finished beyond which the
// peer's frames wait. The one worker of the process runs the jobs of every session in turn,
// some of them for seconds (waits, searches of a large tree), and each answer may be a window
// picture; an agent waits for its answers long before this many are open.
inline constexpr std::size_t kUnfinishedAutomation = 64;

// The direct send path: encodes and writes the message, waiting until it is written. A failed
// write is logged at debug level ("<error>, <module>:<position>") and otherwise ignored.
asio::awaitable<void> send_message(Connection& conn, const vqz::Message& message,
                                   std::source_location where = std::source_location::current());
// The queued path: the same write, reporting its error.
asio::awaitable<base::Result<void>> stream_send(FramedStream& stream, const vqz::Message& message);

// Puts a message for the peer on the connection's general outbound channel, behind what the
// services queued before it, for an answer that must not overtake them or for a caller that
// cannot wait for the send. False (the message dropped) when the connection has no such channel
// or it is closed.
bool queue_for_peer(Connection& conn, vqz::Message message);

// A Misc carrying a PermissionInfo, sent directly.
asio::awaitable<void> send_permission(Connection& conn, vqz::PermissionInfo_Permission permission,
                                      bool enabled);
vqz::Message permission_message(vqz::PermissionInfo_Permission permission, bool enabled);

// A Misc whose close_reason is the text ("Closed manually by the peer" when it is empty),
// sent directly; then the session goes to the session clean-up.
asio::awaitable<void> send_close_reason(Connection& conn, std::string_view text);
inline constexpr const char* kClosedByPeer = "Closed manually by the peer";

// Turns until a handler ends the loop; the close has been done then, except for the hand-over
// to the port-forward loop.
asio::awaitable<LoopEnd> main_loop(Connection& conn);

// Whether more than `minutes` minutes of inactivity have passed from `since` to `now`.
bool auto_disconnect_due(std::chrono::steady_clock::time_point since,
                         std::chrono::steady_clock::time_point now, unsigned minutes);

// The debug line of a failed send.
void log_send_failure(std::string_view error, std::source_location where);

}  // namespace libquorvane::server::connection
