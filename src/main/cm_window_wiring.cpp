#include "src/main/cm_window_wiring.h"

#include <memory>
#include <thread>

#include "libs/base/clock.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/time_source.h"
#include "src/ipc/pa_capture_server.h"
#include "src/main/embedded_pages.h"
#include "src/main/window_engine_wiring.h"
#include "src/platform/linux/pulse_sources.h"
#include "src/server/connection/file_requests.h"
#include "src/ui/cm/cm_file_sessions.h"
#include "src/ui/cm/cm_handler.h"
#include "src/ui/remote/session_handler.h"
#include "src/ui/window_start.h"
#include "src/ui_cm_interface/cm_ipc_task.h"
#include "src/ui_interface/status_loop.h"
#include "src/ui_interface/translations.h"

namespace quorvane {

namespace ui = libquorvane::ui;
namespace cm = libquorvane::ui::cm;
namespace uci = libquorvane::ui_cm_interface;
namespace uii = libquorvane::ui_interface;

namespace {

// What the server says unasked concerns the main window; its loss ends the connection manager.
class CmServerNotices final : public uii::ServerNotices {
 public:
  explicit CmServerNotices(uci::CmClientList& clients) : clients_(clients) {}
  void host_status(const std::string&) override {}
  void session_count(const std::string&) override {}
  void connection_error(const std::string&) override {}
  void connection_lost() override { clients_.quit(); }

 private:
  uci::CmClientList& clients_;
};

void start_pa_thread() {
  // The endpoint serves for the process's life: its thread is never joined. A second start (a
  // window process that serves it already) only logs.
  std::thread([] {
    libquorvane::ipc::PaServerDeps deps;
    deps.sources = [] { return libquorvane::platform::linux::get_pulse_input_devices(); };
    libquorvane::ipc::start_pa_server(std::move(deps));
  }).detach();
}

}  // namespace

base::Result<void> open_cm_window(const std::vector<std::string>& args,
                                  vqz_common::runtime::BlockingPool& blocking) {
  auto engine = start_window_engine();
  if (!engine) return std::unexpected(engine.error());
  const qv_engine_api* api = *engine;

  // The connection manager's objects, in the order they go: the IPC thread first (below), then
  // the status loop, the list and the page slot.
  auto slot = std::make_shared<cm::CmPageSlot>(api);
  uci::SystemCmConfig config;
  uci::CmClientList clients(*slot, config);
  uii::ProcessTranslationInputs inputs;
  uii::Translator translator(inputs);
  uii::UiState ui_state(vqz_common::config::get_options());
  CmServerNotices notices(clients);
  uii::UiRequestChannel requests(ui_state, notices, base::system_clock());
  requests.ensure_started();
  cm::CmHideFlag hide;
  cm::CmFileSessions files(
      blocking.lane(kCmFileThreads),
      libquorvane::server::connection::parse_file_count_limit(
          vqz_common::config::read_builtin_setting("file-transfer-max-files")));
  const cm::CmHandlerDeps handler_deps{clients, translator, ui_state, hide,
                                       std::string(ui::remote::kIconDataUrl)};
  std::unique_ptr<uci::CmIpcThread> ipc;

  ui::WindowRoles roles;
  roles.embedded = embedded_page;
  roles.hide_connection_manager = [&hide] {
    hide.set(true);
    return true;
  };
  roles.connection_manager_handler = [&]() -> std::unique_ptr<ui::Handler> {
    start_pa_thread();
    // The page attaches its body once; a second attach gets a handler on the same slot and
    // list, as the one listener already serves them.
    if (!ipc)
      ipc = std::make_unique<uci::CmIpcThread>(
          uci::CmIpcDeps{clients, files, vqz_common::runtime::system_time_source()});
    return cm::make_cm_handler(api, slot, handler_deps);
  };
  const int status = ui::window_start(api, args, roles);
  ipc.reset();
  if (status != 0) return base::make_error("Failed to create window!");
  return {};
}

}  // namespace quorvane
