#pragma once

// The loop of one terminal connection: every 30 ms it drains each terminal's output, keeps it
// for replays and the host's view, sends it to the peer, redraws reopened terminals and
// reports ended ones. When the connection goes, a non-persistent service is removed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "proto/message.pb.h"
#include "src/server/service/service.h"
#include "src/server/terminal_service/terminal_service.h"

namespace libquorvane::server::terminal_service {

inline constexpr std::size_t kDrainPerPass = 4'194'304;
inline constexpr std::size_t kMessageChunk = 65'536;
inline constexpr std::size_t kUncompressedUpTo = 512;
// Messages waiting in a subscriber's queue at which the loop stops draining the terminals: a
// peer that does not read holds the shells back instead of piling their output up there.
inline constexpr std::size_t kUnsentTerminalMessages = 256;
// How long after the shell's exit a terminal waits for its reader to reach the end of the output.
inline constexpr std::chrono::seconds kLastOutputWait{1};

vqz::TerminalResponse terminal_data_response(std::int32_t terminal_id, std::string_view data);
// Merges drained chunks into message chunks of at most kMessageChunk (a larger one stays whole).
std::vector<std::string> coalesce_chunks(std::vector<std::string> chunks);

// One pass over the service's terminals: each response to send goes to `emit`, in order. A
// terminal's output is handed on while the pass holds that terminal (its session lock), so that
// the answer to a close of it, which takes the terminal too, never overtakes output the pass
// already took from it.
void terminal_service_pass(TerminalHost& host, const std::string& service_id,
                           const std::function<void(vqz::TerminalResponse)>& emit);
// The same pass, its responses returned in order.
std::vector<vqz::TerminalResponse> terminal_service_pass(TerminalHost& host,
                                                         const std::string& service_id);

// Instead of a pass while a subscriber is behind: every terminal's output waits in its queue,
// whose reader (and so the shell) is held back rather than its oldest output dropped.
void terminal_service_hold(TerminalHost& host, const std::string& service_id);

// The body: passes 30 ms apart while the service is active and has subscribers; a pass is
// replaced by a hold while a subscriber's queue holds kUnsentTerminalMessages or more.
base::Result<void> terminal_service_run(TerminalHost& host, service::PlainServiceHandle handle,
                                        const std::string& service_id);

}  // namespace libquorvane::server::terminal_service
