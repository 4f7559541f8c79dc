#include "src/main/tray_wiring.h"

#include <chrono>
#include <memory>
#include <thread>

#include "src/common/startup/startup_helpers.h"
#include "src/main/mark_png.h"
#include "src/main/service_switch_wiring.h"
#include "src/server/server_threads.h"
#include "src/server/service/service.h"
#include "src/tray/gtk_tray_layer.h"
#include "src/tray/tray.h"
#include "src/ui_interface/translations.h"

namespace quorvane {
namespace {

// The tray's two actions. The windows it starts are collected by a reaper of its own, started
// with the first of them.
class ProgramTrayActions final : public libquorvane::tray::TrayActions {
 public:
  void open_main_window() override {
    auto child = libquorvane::common::spawn_self_process({});
    if (!child) return;  // nothing is shown or logged
    if (!reaper_.joinable())
      reaper_ = std::jthread([this](std::stop_token stop) {
        libquorvane::server::child_reaper_loop(
            children_, libquorvane::server::service::system_sleeper(), stop);
      });
    children_.add(std::make_shared<libquorvane::server::ChildProcess>(*child));
  }

  // The service's removal, without a new window: a success ends the tray's process.
  bool stop_service() override {
    return libquorvane::platform::linux::uninstall_service(false, program_service_switch());
  }

 private:
  libquorvane::server::ChildProcesses children_;
  std::jthread reaper_;
};

}  // namespace

int run_tray() {
  libquorvane::ui_interface::ProcessTranslationInputs language;
  const libquorvane::ui_interface::Translator texts(language);
  const libquorvane::tray::TrayStart start{
      libquorvane::tray::TraySettings::read(libquorvane::common::read_builtin_setting),
      std::span<const std::uint8_t>(kMarkPng, sizeof kMarkPng),
      [&texts](std::string_view text) { return texts.translate(std::string(text)); },
      [] { return std::chrono::steady_clock::now(); }};
  ProgramTrayActions actions;
  libquorvane::tray::GtkTrayLayer layer;
  return libquorvane::tray::start_tray(start, layer, actions);
}

}  // namespace quorvane
