#pragma once
// The capture channel "_pa": a client names the sound source it wants (by description) and
// receives the recording as raw 10 ms blocks (3840 bytes of 48 kHz stereo float samples, or an
// empty frame for an all-zero block). One client is served at a time.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/ipc/ipc_server.h"

namespace libquorvane::ipc {

// A sound source: its name and its description.
using PaSource = std::pair<std::string, std::string>;

struct PaServerDeps {
  // The sound server's sources (the platform's source list).
  std::function<std::vector<PaSource>()> sources;
};

inline constexpr std::size_t kPaBlockBytes = 3840;

// The source to record for a request: the source whose description equals it; else (or for an
// empty request) the first source whose name holds "monitor"; else the empty text.
std::string choose_pa_device(const std::string& requested, const std::vector<PaSource>& sources);

// After a failed accept the loop waits this long (the failure logged at most once per 5 s).
inline constexpr std::chrono::milliseconds kPaAcceptErrorPause{100};

// Serves the clients `listener` accepts, one at a time, for ever.
boost::asio::awaitable<void> pa_accept_loop(IpcListener& listener, PaServerDeps deps);

// Serves "_pa" for ever; returns only when the endpoint cannot be set up (logged).
boost::asio::awaitable<void> pa_server_loop(PaServerDeps deps);
// The same on a runtime of its own, blocking the calling thread.
void start_pa_server(PaServerDeps deps);

}  // namespace libquorvane::ipc
