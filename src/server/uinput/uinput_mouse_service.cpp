#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "libs/vqz_common/log/log.h"
#include "src/ipc/ipc_client.h"
#include "src/server/uinput/uinput_service.h"
#include "src/server/uinput/uinput_service_internal.h"

namespace libquorvane::server::uinput {

namespace {

constexpr std::chrono::milliseconds kReportPause{1};
constexpr std::chrono::milliseconds kCreatePause{300};

base::Result<void> write_record(VirtualMouse& mouse, std::uint16_t type, std::uint16_t code,
                                std::int32_t value) {
  const input_event event = make_event(type, code, value);
  auto written =
      mouse.port().write(mouse.fd(), {reinterpret_cast<const std::uint8_t*>(&event), sizeof event});
  if (!written || *written != sizeof event) {
    return base::make_error("failed while trying to write to a file", base::ErrorKind::kIo);
  }
  return {};
}

base::Result<void> emit_mouse_sync(VirtualMouse& mouse) {
  auto written = write_record(mouse, EV_SYN, SYN_REPORT, 0);
  if (!written) return written;
  mouse.port().pause(kReportPause);
  return {};
}

std::optional<std::uint16_t> button_code(MouseButton button) {
  switch (button) {
    case MouseButton::Left:
      return BTN_LEFT;
    case MouseButton::Middle:
      return BTN_MIDDLE;
    case MouseButton::Right:
      return BTN_RIGHT;
    default:
      return std::nullopt;
  }
}

base::Result<void> press_mouse_button(VirtualMouse& mouse, std::uint16_t code) {
  if (auto r = write_record(mouse, EV_KEY, code, 1); !r) return r;
  return emit_mouse_sync(mouse);
}

base::Result<void> release_mouse_button(VirtualMouse& mouse, std::uint16_t code) {
  if (auto r = write_record(mouse, EV_KEY, code, 0); !r) return r;
  return emit_mouse_sync(mouse);
}

template <class B>
std::optional<std::uint16_t> code_of(const B& button) {
  return button_code(static_cast<MouseButton>(button));
}

}  // namespace

std::int32_t half_step(std::int32_t d) {
  const float half = static_cast<float>(d) * 0.5f;
  return static_cast<std::int32_t>(std::ceil(half));
}

VirtualMouse::VirtualMouse(VirtualMouse&& other) noexcept : port_(other.port_), fd_(other.fd_) {
  other.fd_ = -1;
}

VirtualMouse& VirtualMouse::operator=(VirtualMouse&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      (void)port_->dev_destroy(fd_);
      port_->close(fd_);
    }
    port_ = other.port_;
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

VirtualMouse::~VirtualMouse() {
  if (fd_ < 0) return;
  (void)port_->dev_destroy(fd_);
  port_->close(fd_);
}

base::Result<VirtualMouse> open_virtual_mouse(UinputPort& port, AxisRanges ranges) {
  auto fd = port.open_uinput();
  if (!fd) return std::unexpected(fd.error());
  auto fail = [&](const base::Error& error) -> base::Result<VirtualMouse> {
    port.close(*fd);
    return std::unexpected(error);
  };
  auto set = [&](unsigned long request, int value) { return port.set_bit(*fd, request, value); };
  auto abs = [&](std::uint16_t code, std::int32_t min, std::int32_t max) {
    uinput_abs_setup setup{};
    setup.code = code;
    setup.absinfo.minimum = min;
    setup.absinfo.maximum = max;
    return port.abs_setup(*fd, setup);
  };
  // The steps run one by one: a failed one stops the rest.
  const std::function<base::Result<void>()> steps[] = {
      [&] { return set(UI_SET_EVBIT, EV_KEY); },
      [&] { return set(UI_SET_KEYBIT, BTN_LEFT); },
      [&] { return set(UI_SET_KEYBIT, BTN_RIGHT); },
      [&] { return set(UI_SET_KEYBIT, BTN_MIDDLE); },
      [&] { return set(UI_SET_EVBIT, EV_ABS); },
      [&] { return set(UI_SET_ABSBIT, ABS_X); },
      [&] { return abs(ABS_X, ranges.min_x, ranges.max_x); },
      [&] { return set(UI_SET_ABSBIT, ABS_Y); },
      [&] { return abs(ABS_Y, ranges.min_y, ranges.max_y); },
      [&] { return set(UI_SET_EVBIT, EV_REL); },
      [&] { return set(UI_SET_RELBIT, REL_X); },
      [&] { return set(UI_SET_RELBIT, REL_Y); },
      [&] { return set(UI_SET_RELBIT, REL_WHEEL); },
      [&] { return set(UI_SET_RELBIT, REL_HWHEEL); },
      [&] {
        uinput_setup setup{};
        setup.id.bustype = BUS_VIRTUAL;
        setup.id.vendor = 0x2222;
        setup.id.product = 0x3333;
        setup.id.version = 0;
        std::strncpy(setup.name, kMouseName, sizeof setup.name - 1);
        return port.dev_setup(*fd, setup);
      },
      [&] { return port.dev_create(*fd); },
  };
  for (const auto& step : steps) {
    if (auto done = step(); !done) return fail(done.error());
  }
  port.pause(kCreatePause);
  return VirtualMouse(port, *fd);
}

void handle_mouse(VirtualMouse& mouse, const ipc::DataMouse& request) {
  auto ignored = [](const base::Result<void>& r) {
    if (!r) log_ignored(r.error().message());
    return !r;
  };
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, ipc::mouse::MoveTo>) {
          if (ignored(write_record(mouse, EV_ABS, ABS_X, r.x))) return;
          if (ignored(write_record(mouse, EV_ABS, ABS_Y, r.y))) return;
          ignored(emit_mouse_sync(mouse));
        } else if constexpr (std::is_same_v<R, ipc::mouse::MoveRelative>) {
          if (ignored(write_record(mouse, EV_REL, REL_X, half_step(r.x)))) return;
          if (ignored(write_record(mouse, EV_REL, REL_Y, half_step(r.y)))) return;
          ignored(emit_mouse_sync(mouse));
        } else if constexpr (std::is_same_v<R, ipc::mouse::Down>) {
          if (auto code = code_of(r.value)) ignored(press_mouse_button(mouse, *code));
        } else if constexpr (std::is_same_v<R, ipc::mouse::Up>) {
          if (auto code = code_of(r.value)) ignored(release_mouse_button(mouse, *code));
        } else if constexpr (std::is_same_v<R, ipc::mouse::Click>) {
          if (auto code = code_of(r.value)) {
            if (!ignored(press_mouse_button(mouse, *code))) {
              ignored(release_mouse_button(mouse, *code));
            }
          }
        } else if constexpr (std::is_same_v<R, ipc::mouse::ScrollY>) {
          // One record, report and pause per step, on the thread every mouse shares: the step
          // count is clamped (the smallest i32 included).
          const std::int64_t v = r.value;
          const std::int64_t steps = std::min<std::int64_t>(v < 0 ? -v : v, kMaxScrollSteps);
          const std::int32_t wheel = v > 0 ? -1 : 1;
          for (std::int64_t i = 0; i < steps; ++i) {
            if (ignored(write_record(mouse, EV_REL, REL_WHEEL, wheel))) continue;
            ignored(emit_mouse_sync(mouse));
          }
        }
        // ScrollX and Refresh write nothing here.
      },
      request.value);
}

namespace {

asio::awaitable<void> mouse_task(ipc::IpcConnection connection, AxisRanges ranges,
                                 const UinputServiceDeps* deps) {
  LOG_INFO(kServiceTarget, "Create uinput mouce with rng_x: ({}, {}), rng_y: ({}, {})",
           ranges.min_x, ranges.max_x, ranges.min_y, ranges.max_y);
  auto mouse = open_virtual_mouse(*deps->port, ranges);
  if (!mouse) {
    LOG_ERROR(kServiceTarget, "Failed to create mouse, {}", mouse.error().message());
    co_return;
  }
  for (;;) {
    auto next = co_await ipc::ipc_next(connection);
    if (!next) {
      LOG_INFO(kServiceTarget, "UInput mouse ipc connection closed: {}", next.error().message());
      co_return;
    }
    if (!*next) continue;
    const auto* request = (*next)->get<ipc::data::Mouse>();
    if (request == nullptr) continue;
    if (std::holds_alternative<ipc::mouse::Refresh>(request->value.value)) {
      const AxisRanges fresh = deps->ranges->get();
      LOG_INFO(kServiceTarget, "Refresh uinput mouce with rng_x: ({}, {}), rng_y: ({}, {})",
               fresh.min_x, fresh.max_x, fresh.min_y, fresh.max_y);
      auto replacement = open_virtual_mouse(*deps->port, fresh);
      if (!replacement) {
        LOG_ERROR(kServiceTarget, "Failed to recreate uinput mouse, keeping current: {}",
                  replacement.error().message());
        continue;
      }
      *mouse = std::move(*replacement);
      ipc::Data empty{ipc::data::Empty{}};
      co_await send_uinput_reply(connection, std::move(empty));
      continue;
    }
    LOG_TRACE(kServiceTarget, "handle_mouse {}", ipc::text_form(request->value));
    handle_mouse(*mouse, request->value);
  }
}

}  // namespace

void start_mouse_connection(asio::any_io_executor executor, ipc::IpcConnection connection,
                            const UinputServiceDeps& deps) {
  const AxisRanges ranges = deps.ranges->get();
  if (ranges.min_x == ranges.max_x || ranges.min_y == ranges.max_y) {
    connection.close();
    return;
  }
  asio::co_spawn(executor, mouse_task(std::move(connection), ranges, &deps), asio::detached);
}

}  // namespace libquorvane::server::uinput
