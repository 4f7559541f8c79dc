#include "src/main/root_service_wiring.h"

#include <atomic>
#include <memory>

#include "src/ipc/ipc_handler.h"
#include "src/platform/linux/root_service.h"
#include "src/platform/linux/service_ipc.h"
#include "src/server/start/interrupt_handler.h"
#include "src/server/uinput/uinput_service.h"

namespace quorvane {

namespace {

namespace linux_platform = libquorvane::platform::linux;
namespace uinput = libquorvane::server::uinput;

// What the service's threads share. The threads are detached and run until the process ends,
// so these are never destroyed: no thread can outlive what it reads.
struct RootServiceObjects {
  RootServiceObjects(vqz_common::runtime::BlockingPool& blocking,
                     libquorvane::ipc::DesktopSessionSource& desktop)
      : watch(desktop),
        uinput(uinput::default_uinput_service_deps(ranges, limiters, watch)),
        handler({}, blocking.lane(1)),
        peer_checks(blocking.lane(1)) {}
  // The channels' active user: the session loop's cache first.
  linux_platform::WatchLoopDesktopSource watch;
  uinput::AxisRangesRecord ranges;
  uinput::UinputLimiters limiters;
  uinput::UinputServiceDeps uinput;
  libquorvane::ipc::IpcHandler handler;
  vqz_common::runtime::BlockingLane peer_checks;
};

}  // namespace

std::function<void()> root_service_body(vqz_common::runtime::BlockingPool& blocking,
                                        libquorvane::ipc::DesktopSessionSource& desktop) {
  return [&blocking, &desktop] {
    auto* objects = new RootServiceObjects(blocking, desktop);
    linux_platform::RootServiceThreads threads{
        [objects] { uinput::uinput_control_block_on(objects->uinput); },
        [objects] { uinput::uinput_keyboard_block_on(objects->uinput); },
        [objects] { uinput::uinput_mouse_block_on(objects->uinput); },
        [objects] {
          linux_platform::run_service_ipc_listener(objects->handler, objects->peer_checks,
                                                   objects->watch);
        }};
    linux_platform::run_root_service(std::move(threads), std::make_shared<std::atomic<bool>>(true),
                                     &libquorvane::server::install_interrupt_handler,
                                     linux_platform::system_root_service_machine(objects->watch));
  };
}

}  // namespace quorvane
