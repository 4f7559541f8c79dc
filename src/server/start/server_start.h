#pragma once

// The server start: the one routine that makes a process reachable from the outside (the
// server branch: IPC endpoint, configuration sync, server object, listeners and the rendezvous
// mediators, cycle after cycle, for the life of the process) or connects a process that hosts
// no server to the one that runs (copies its configuration and returns).

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "src/rendezvous_mediator/rendezvous_mediator.h"
#include "src/server/connection/connection.h"
#include "src/server/interfaces/neighbours.h"
#include "src/server/server.h"
#include "src/server/server_threads.h"
#include "src/server/start/config_sync.h"
#include "src/server/start/pauses.h"

namespace libquorvane::server {

// The threads the server takes from the blocking pool: the main IPC endpoint's handler and its
// peer checks, and the screen capture's set-up steps on Wayland (two each).
inline constexpr std::size_t kIpcHandlerBlockingThreads = 2;
inline constexpr std::size_t kIpcPeerCheckThreads = 2;
inline constexpr std::size_t kCaptureBlockingThreads = 2;
inline constexpr std::size_t kServerBlockingThreads =
    kIpcHandlerBlockingThreads + kIpcPeerCheckThreads + kCaptureBlockingThreads;

// The custom client settings hold "conn-type" = "outgoing".
bool is_outgoing_only();
// The running executable's path is valid UTF-8 and begins with "/usr" or "/nix/store".
bool is_installed_location();
// True once server_start has entered its server branch in this process; never reset.
bool server_running();

inline constexpr std::uint64_t kStartIpcTimeoutMs = 1000;
inline constexpr std::chrono::milliseconds kNoServerRetryPause{1000};
inline constexpr std::chrono::milliseconds kOutgoingOnlyPause{1000};
inline constexpr std::chrono::seconds kInitialSyncLimit{3};
inline constexpr std::chrono::milliseconds kRestartCyclePause{33};

// The screen area announced to the root service's uinput devices.
struct UinputArea {
  std::int32_t min_x = 0;
  std::int32_t max_x = 1920;
  std::int32_t min_y = 0;
  std::int32_t max_y = 1080;
};

// The uinput devices of a Wayland "--server" process: clients of the root service's channels.
struct UinputSetup {
  // Announces the area on "_uinput_control" (connect 1000 ms, Data::Control, one reply read).
  std::function<asio::awaitable<base::Result<void>>(UinputArea)> control_start;
  // A client on the channel of `postfix` ("_uinput_keyboard", "_uinput_mouse").
  std::function<asio::awaitable<base::Result<std::shared_ptr<void>>>(std::string postfix)> client;
  // Installs both clients as the input library's custom keyboard and mouse.
  std::function<void(std::shared_ptr<void> keyboard, std::shared_ptr<void> mouse)> install;
  // Starts the first keyboard-layout refresh, so the first typed character finds the table.
  std::function<void()> prime_layout_cache;
};

// What the server start asks about this process and its settings.
class ServerStartFacts {
 public:
  virtual ~ServerStartFacts() = default;
  // This process was started with "--server" as its first argument.
  virtual bool server_role() = 0;
  // "wayland", "x11", ...
  virtual std::string display_server() = 0;
  virtual std::string effective_username() = 0;
  virtual bool outgoing_only() = 0;
  virtual bool installed_location() = 0;
  virtual std::string get_option(std::string_view key) = 0;
  virtual std::vector<std::string> rendezvous_servers() = 0;
  virtual bool service_installing() = 0;
};

// The bodies of the threads the server start runs, each on a detached thread of its own.
class ServerStartThreads {
 public:
  virtual ~ServerStartThreads() = default;
  // Runs server_start(is_server, no_server) on a detached thread of its own (it starts that
  // thread itself).
  virtual void start_on_new_thread(bool is_server, bool no_server) = 0;
  virtual void ipc_endpoint_thread() = 0;
  virtual void held_key_release_thread() = 0;
  virtual void child_reaper_thread() = 0;
  virtual void ipv6_probe() = 0;
  virtual void nat_test() = 0;
  virtual void latency_test() = 0;
  virtual void lan_discovery_listener() = 0;
  // Runs the AV1 encoder self-test, which records its verdict in "av1-test".
  virtual void av1_self_test() = 0;
};

// The pieces the server branch builds and runs.
class ServerStartParts {
 public:
  virtual ~ServerStartParts() = default;
  // Installs the SIGINT handler (one per process, on its "ctrl-c" thread).
  virtual base::Result<void> install_interrupt_handler() = 0;
  // The configuration sync with the root service, with or without the initial-sync signal.
  virtual asio::awaitable<void> config_sync(std::unique_ptr<InitialSyncSender> signal) = 0;
  virtual void start_api_sync() = 0;
  virtual ServerPtr make_server() = 0;
  virtual asio::awaitable<void> direct_access_listener(ServerPtr server) = 0;
  virtual asio::awaitable<void> mediator(ServerPtr server, std::string address,
                                         rendezvous_mediator::MinCycleDurationHandle min_cycle) = 0;
  virtual void reset_server_latencies() = 0;
};

// Everything the body reaches outside itself. The composition root builds the real ones once
// (ProgramServerStart); tests hand in their own.
struct ServerStartDeps {
  // The composition root hands in the real ones (a plain Pauses) and the process's mediator
  // state, which the cycles clear and read and the mediators set.
  Pauses* pauses = nullptr;
  rendezvous_mediator::MediatorState* mediator = nullptr;
  std::shared_ptr<ServerStartFacts> facts;
  std::shared_ptr<ServerStartThreads> threads;
  std::shared_ptr<ServerStartParts> parts;
  UinputSetup uinput;

  // Tests: the cycles (and an outgoing-only build's idle loop) end once this is set.
  const std::atomic<bool>* stop = nullptr;
};

// The entry point: with `is_server` the server branch (never returns), otherwise the sync with
// the running server (returns; when none answers, retries later on a fresh thread when
// `no_server`, else hosts the server on a new thread: deps.threads decides what that runs).
void server_start(bool is_server, bool no_server, const ServerStartDeps& deps);

// Runs `body` on a detached thread of the server branch; a thread that cannot start is fatal.
void spawn_detached(const std::function<void()>& body);

// The body on the caller's runtime.
asio::awaitable<void> server_start_body(bool is_server, bool no_server,
                                        const ServerStartDeps& deps);

// The mediator cycles of the server branch (step 17), for ever or until deps.stop is set.
asio::awaitable<void> mediator_cycles(ServerPtr server, const ServerStartDeps& deps);

// The pause after a cycle: 0.033 s after a restart request, else what is left of the cycle's
// minimum in whole seconds (none once it has passed).
std::chrono::milliseconds cycle_pause(std::uint64_t min_cycle_ms, std::uint64_t elapsed_ms,
                                      bool restart_requested);

}  // namespace libquorvane::server
