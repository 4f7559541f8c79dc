// The X-level pieces of the program's environment: the keyboard hook's simulator over an XTest
// context of its own and the pointer position through the calling thread's libxdo context.

#include <memory>
#include <mutex>

#include "libs/keyvane/keyvane.h"
#include "libs/xdo_loader/xdo_loader.h"
#include "src/server/input_service/input_service.h"

namespace libquorvane::server::input_service {

HookKeySimulator::HookKeySimulator() = default;
HookKeySimulator::~HookKeySimulator() = default;

bool HookKeySimulator::simulate_x_key(std::uint32_t code, bool down) {
  if (code < 8 || code > 255) return false;
  std::lock_guard lock(mutex_);
  if (!tried_) {
    tried_ = true;
    devices_ = keyvane::x11_devices_new(true);
  }
  if (devices_ == nullptr || !devices_->has_xtest()) return false;
  return devices_->xtest_keycode(static_cast<std::uint8_t>(code), down);
}

namespace {

// The calling thread's own libxdo context, created on first use (possibly null).
struct ThreadXdo {
  xdo_loader::xdo_t* xdo = nullptr;
  ThreadXdo() : xdo(xdo_loader::xdo_new(nullptr)) {}
  ~ThreadXdo() {
    if (xdo != nullptr) xdo_loader::xdo_free(xdo);
  }
};

}  // namespace

std::optional<std::pair<std::int32_t, std::int32_t>> thread_pointer_location() {
  thread_local ThreadXdo context;
  if (context.xdo == nullptr) return std::nullopt;
  int x = 0;
  int y = 0;
  int screen = 0;
  xdo_loader::xdo_get_mouse_location(context.xdo, &x, &y, &screen);
  return std::pair{x, y};
}

}  // namespace libquorvane::server::input_service
