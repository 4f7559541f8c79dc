#include "src/main/session_window_wiring.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "libs/vqz_common/log/log.h"
#include "src/common/rendezvous_link.h"
#include "src/main/embedded_pages.h"
#include "src/main/window_engine_wiring.h"
#include "src/server/relay_accept.h"
#include "src/ui/remote/session_handler.h"
#include "src/ui/window_start.h"
#include "src/ui_interface/translations.h"
#include "src/ui_session_interface/session_runner.h"

namespace quorvane {

namespace ui = libquorvane::ui;
namespace usi = libquorvane::ui_session_interface;
namespace client = libquorvane::client;

namespace {

// How long the closed window waits for its attempts' end, so that the Close reaches the peer.
constexpr std::chrono::seconds kCloseWait{3};

// The attempts running now; the closed window waits for none to be left.
struct RunningAttempts {
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0;
};

}  // namespace

ui::remote::SessionHandlerDeps session_window_handler_deps(ClientWiring& client_objects) {
  auto session_deps = std::make_shared<usi::SessionDeps>();
  session_deps->keyboard = &client_objects.keyboard();
  session_deps->stream_threads = client_objects.session_options().env.connect.stream_threads;
  session_deps->tls_memory = &client_objects.tls_memory();
  ui::remote::SessionHandlerDeps handler_deps;
  handler_deps.session = session_deps;
  handler_deps.control.screenshots = client_objects.screenshots();
  handler_deps.control.clipboard = client_objects.clipboard();
  // The process's lookup of the user's language, shared by every session window's page.
  struct Texts {
    libquorvane::ui_interface::ProcessTranslationInputs inputs;
    libquorvane::ui_interface::Translator translator{inputs};
  };
  handler_deps.translate = [texts = std::make_shared<Texts>()](std::string_view key) {
    return texts->translator.translate(std::string(key));
  };
  // The chat window's page ("get_chatbox"), as the main window and the connection manager have
  // their pages: without it the engine, which loads no page by name, opens no chat window.
  handler_deps.embedded = embedded_page;
  return handler_deps;
}

base::Result<void> open_session_window(const std::vector<std::string>& args,
                                       ClientWiring& client_objects) {
  auto engine = start_window_engine();
  if (!engine) return std::unexpected(engine.error());
  const qv_engine_api* api = *engine;
  // Keys typed into the window go to the peer only while the grab listener runs.
  if (auto grab = client_objects.start_keyboard_grab(); !grab)
    LOG_WARN("quorvane", "Keyboard grab not started: {}", grab.error().message());

  // Every attempt's surroundings: the process's client objects, and the relay the server side
  // of this build uses too (the test program's may be on loopback).
  auto runner_deps = std::make_shared<usi::RunnerDeps>();
  runner_deps->attempt = client_objects.session_options();
  runner_deps->attempt.env.connect.relay_server = libquorvane::server::builtin_relay_endpoint();
  // This process's configured key (its configuration is the one the user's server syncs), else
  // the build's: no root service answers a window process for it.
  runner_deps->server_key = []() -> boost::asio::awaitable<std::string> {
    co_return co_await libquorvane::common::get_rendezvous_server_key(true);
  };
  auto running = std::make_shared<RunningAttempts>();

  ui::remote::SessionHandlerDeps handler_deps = session_window_handler_deps(client_objects);
  handler_deps.runner = [runner_deps, running](std::shared_ptr<usi::SessionWindow> window) {
    usi::SessionRunner run = usi::window_session_runner(runner_deps, std::move(window));
    return [run = std::move(run), running](usi::Session session, std::uint32_t attempt) {
      {
        std::lock_guard lock(running->mutex);
        ++running->running;
      }
      run(std::move(session), attempt);
      std::lock_guard lock(running->mutex);
      --running->running;
      running->ended.notify_all();
    };
  };

  ui::WindowRoles roles;
  roles.embedded = embedded_page;
  roles.session_handler = [api, handler_deps](const ui::SessionRecord& record) {
    return ui::remote::make_session_handler(api, record, handler_deps);
  };
  if (ui::window_start(api, args, roles) != 0) return base::make_error("Failed to create window!");
  // The closed window told the session loop to close; the process ends when this returns, so
  // the loop gets a short while to say so to the peer.
  std::unique_lock lock(running->mutex);
  running->ended.wait_for(lock, kCloseWait, [&] { return running->running == 0; });
  return {};
}

}  // namespace quorvane
