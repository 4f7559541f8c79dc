#include "src/server/start/server_start.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <system_error>
#include <thread>
#include <utility>

#include "libs/base/platform/proc_snapshot.h"
#include "libs/base/platform/process_role.h"
#include "libs/pixora/src/common/aom.h"
#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/config_sync.h"
#include "libs/vqz_common/config/rendezvous_servers.h"
#include "libs/vqz_common/log/log.h"
#include "src/common/ipv6_discovery.h"
#include "src/common/nat_test_probe.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_connection.h"
#include "src/ipc/ipc_endpoint.h"
#include "src/ipc/ipc_handler.h"
#include "src/platform/linux/linux_platform.h"
#include "src/rendezvous_mediator/direct_access.h"
#include "src/rendezvous_mediator/lan.h"
#include "src/rendezvous_mediator/latency_test_run.h"
#include "src/rendezvous_mediator/mediator_state.h"
#include "src/server/audio_service/audio_service.h"
#include "src/server/clipboard_service/clipboard_service.h"
#include "src/server/start/interrupt_handler.h"
#include "src/server/start/mediator_requests.h"
#include "src/server/start/server_ipc_services.h"
#include "src/server/uinput/uinput_client.h"
#include "src/vqzs_http/heartbeat.h"

namespace libquorvane::server {
namespace {

constexpr const char* kTarget = "libquorvane::server";
namespace cfg = vqz_common::config;
namespace mediator = rendezvous_mediator;

std::shared_mutex running_mutex;
bool running_flag = false;

[[noreturn]] void fatal(const char* message) {
  LOG_ERROR(kTarget, "{}", message);
  std::abort();
}

std::string environment_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string("not present");
}

void log_environment_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    LOG_INFO(kTarget, "DISPLAY={}, XAUTHORITY={}", environment_text("DISPLAY"),
             environment_text("XAUTHORITY"));
  });
}

bool stopped(const ServerStartDeps& deps) { return deps.stop != nullptr && deps.stop->load(); }

// One of the server branch's thread bodies on a detached thread; the threads object outlives it.
void spawn_thread(const ServerStartDeps& deps, void (ServerStartThreads::*body)()) {
  spawn_detached([threads = deps.threads, body] { ((*threads).*body)(); });
}

// Branch A: take the running server's configuration, or see that a server gets started.
asio::awaitable<void> sync_with_running_server(bool no_server, const ServerStartDeps& deps) {
  auto connection = co_await ipc::ipc_connect(kStartIpcTimeoutMs, "");
  if (connection) {
    auto pair = co_await ipc::request_config_pair(*connection, kStartIpcTimeoutMs);
    if (!pair) co_return;
    // What the running server sent unusably is not applied: this process keeps its own.
    if (!pair->fell_back.empty())
      ipc::keep_own_values(*pair, cfg::get_config(), cfg::config2_get());
    auto& [config, config2] = *pair;
    // A Config without an ID or a key pair is no configuration to take: nothing is applied,
    // its Config2 included, as in the user server's sync with the root.
    if (config.is_empty()) co_return;
    if (cfg::set_config(std::move(config))) LOG_INFO(kTarget, "config synced");
    if (cfg::config2_set(std::move(config2))) LOG_INFO(kTarget, "config2 synced");
    co_return;
  }
  if (ipc::is_unsafe_ipc_dir(connection.error())) {
    // Retried every second: the cause is said once, as an error, not as a server still starting.
    static std::once_flag told;
    std::call_once(told, [&] { LOG_ERROR(kTarget, "{}", connection.error().message()); });
  } else {
    LOG_INFO(kTarget, "server not started: {}, no_server: {}", connection.error().message(),
             no_server);
  }
  if (no_server) {
    co_await deps.pauses->sleep(kNoServerRetryPause);
    deps.threads->start_on_new_thread(false, true);
  } else {
    LOG_INFO(kTarget, "try start server");
    deps.threads->start_on_new_thread(true, false);
  }
}

void log_uinput_failure(const base::Error& error,
                        std::source_location at = std::source_location::current()) {
  LOG_DEBUG(kTarget, "{}, {} {}:{}:{}", error.message(), kTarget, at.file_name(), at.line(),
            at.column());
}

// The first failing step ends the set-up; the server goes on without uinput devices.
asio::awaitable<void> set_up_uinput(const UinputSetup& uinput) {
  if (auto started = co_await uinput.control_start(UinputArea{}); !started) {
    log_uinput_failure(started.error());
    co_return;
  }
  auto keyboard = co_await uinput.client("_uinput_keyboard");
  if (!keyboard) {
    log_uinput_failure(keyboard.error());
    co_return;
  }
  LOG_INFO(kTarget, "UInput keyboard created");
  auto mouse = co_await uinput.client("_uinput_mouse");
  if (!mouse) {
    log_uinput_failure(mouse.error());
    co_return;
  }
  LOG_INFO(kTarget, "UInput mouse created");
  uinput.install(std::move(*keyboard), std::move(*mouse));
  if (uinput.prime_layout_cache) uinput.prime_layout_cache();
}

// Every connection of the server is told that the service is stopped.
void send_stop_service(Server& server) {
  vqz::Misc misc;
  misc.set_stop_service(true);
  auto message = std::make_shared<vqz::Message>();
  message->set_misc(std::move(misc));
  const service::MessagePtr shared = std::move(message);
  std::unique_lock lock(server.lock);
  for (const auto& [id, connection] : server.connections) connection.send(shared);
}

// Runs one mediator per address and returns when every one has ended.
asio::awaitable<void> run_mediators(ServerPtr server, std::vector<std::string> addresses,
                                    mediator::MinCycleDurationHandle min_cycle,
                                    const ServerStartDeps& deps) {
  if (addresses.empty()) co_return;
  auto executor = co_await asio::this_coro::executor;
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto done = std::make_shared<Done>(executor, 1);
  auto left = std::make_shared<std::atomic<std::size_t>>(addresses.size());
  for (auto& address : addresses) {
    asio::co_spawn(executor, deps.parts->mediator(server, std::move(address), min_cycle),
                   [done, left](std::exception_ptr) {
                     if (left->fetch_sub(1) == 1) (void)done->try_send(boost::system::error_code{});
                   });
  }
  (void)co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> run_server(const ServerStartDeps& deps) {
  {
    std::unique_lock lock(running_mutex);
    running_flag = true;
  }
  spawn_thread(deps, &ServerStartThreads::ipc_endpoint_thread);
  spawn_thread(deps, &ServerStartThreads::held_key_release_thread);
  if (auto installed = deps.parts->install_interrupt_handler(); !installed) {
    LOG_ERROR(kTarget, "Failed to set Ctrl-C handler: {}", installed.error().message());
  }
  const bool server_role = deps.facts->server_role();
  if (server_role && deps.facts->display_server() == "wayland") co_await set_up_uinput(deps.uinput);

  auto executor = co_await asio::this_coro::executor;
  if (deps.facts->effective_username() != "root") {
    if (!server_role) {
      asio::co_spawn(executor, deps.parts->config_sync(nullptr), asio::detached);
    } else {
      auto signal = make_initial_sync_signal(executor);
      asio::co_spawn(
          executor,
          deps.parts->config_sync(std::make_unique<InitialSyncSender>(std::move(signal.sender))),
          asio::detached);
      if (!co_await wait_initial_sync(std::move(signal.receiver), kInitialSyncLimit)) {
        LOG_WARN(kTarget,
                 "timed out waiting {}s for initial config sync, continue startup and keep "
                 "syncing in background",
                 kInitialSyncLimit.count());
      }
    }
  }

  spawn_thread(deps, &ServerStartThreads::ipv6_probe);
  spawn_thread(deps, &ServerStartThreads::nat_test);
  if (deps.facts->outgoing_only()) {
    while (!stopped(deps)) co_await deps.pauses->sleep(kOutgoingOnlyPause);
    co_return;
  }
  deps.parts->start_api_sync();
  spawn_thread(deps, &ServerStartThreads::child_reaper_thread);
  ServerPtr server = deps.parts->make_server();
  if (deps.facts->get_option("stop-service") == "Y")
    spawn_thread(deps, &ServerStartThreads::latency_test);
  asio::co_spawn(executor, deps.parts->direct_access_listener(server), asio::detached);
  if (deps.facts->installed_location())
    spawn_thread(deps, &ServerStartThreads::lan_discovery_listener);
  if (!deps.facts->get_option("av1-test").empty()) {
    LOG_INFO(kTarget, "skip test av1");
  } else {
    static std::once_flag av1_once;
    std::call_once(av1_once, [&deps] { spawn_thread(deps, &ServerStartThreads::av1_self_test); });
  }
  deps.mediator->set_time_stamp(std::nullopt);
  co_await mediator_cycles(std::move(server), deps);
}

}  // namespace

void spawn_detached(const std::function<void()>& body) {
  if (!body) return;
  try {
    std::thread(body).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

bool is_outgoing_only() { return platform::linux::is_outgoing_only(); }

bool is_installed_location() { return platform::linux::is_installed_location(); }

bool server_running() {
  std::shared_lock lock(running_mutex);
  return running_flag;
}

std::chrono::milliseconds cycle_pause(std::uint64_t min_cycle_ms, std::uint64_t elapsed_ms,
                                      bool restart_requested) {
  if (restart_requested) return kRestartCyclePause;
  if (elapsed_ms >= min_cycle_ms) return std::chrono::milliseconds::zero();
  return std::chrono::seconds((min_cycle_ms - elapsed_ms) / 1000);
}

asio::awaitable<void> mediator_cycles(ServerPtr server, const ServerStartDeps& deps) {
  const base::Clock& clock = deps.pauses->clock();
  while (!stopped(deps)) {
    auto min_cycle = std::make_shared<mediator::MinCycleDuration>(mediator::kMinCycleDurationMs);
    const auto cycle_start = clock.now();
    deps.mediator->set_uuid_mismatch_server("");
    if (deps.facts->get_option("stop-service") != "Y" && !deps.facts->service_installing()) {
      auto addresses = deps.facts->rendezvous_servers();
      deps.mediator->clear_flags();
      co_await run_mediators(server, std::move(addresses), min_cycle, deps);
    } else {
      // Nothing runs that a restart could start again: the request is spent here, or every
      // stopped cycle after it would take the restart's short pause.
      deps.mediator->set_restart_requested(false);
      send_stop_service(*server);
    }
    deps.parts->reset_server_latencies();
    const std::uint64_t min_ms = min_cycle->get();
    const auto elapsed = clock.now() - cycle_start;
    const std::uint64_t elapsed_ms =
        elapsed.count() < 0
            ? 0
            : static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    const auto pause = cycle_pause(min_ms, elapsed_ms, deps.mediator->restart_requested());
    if (pause > std::chrono::milliseconds::zero()) co_await deps.pauses->sleep(pause);
  }
}

asio::awaitable<void> server_start_body(bool is_server, bool no_server,
                                        const ServerStartDeps& deps) {
  log_environment_once();
  if (!is_server) {
    co_await sync_with_running_server(no_server, deps);
  } else {
    co_await run_server(deps);
  }
}

void server_start(bool is_server, bool no_server, const ServerStartDeps& deps) {
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context io(static_cast<int>(workers));
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  try {
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
  } catch (const std::system_error&) {
    fatal("Failed building the Runtime");
  }
  asio::co_spawn(io, server_start_body(is_server, no_server, deps),
                 [&io, &work](std::exception_ptr failure) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       LOG_ERROR(kTarget, "server start failed: {}", e.what());
                     } catch (...) {
                       LOG_ERROR(kTarget, "server start failed");
                     }
                   }
                   work.reset();
                   io.stop();
                 });
  io.run();
  for (auto& thread : threads) thread.join();
}

}  // namespace libquorvane::server
