#pragma once

// The per-user server's update of the virtual mouse's ranges: the new ranges go to the root
// service on "_uinput_control", then the installed uinput mouse has its device made again.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "libs/base/result.h"
#include "libs/keyvane/keyvane.h"
#include "libs/vqz_common/runtime/blocking_pool.h"

namespace libquorvane::server::uinput {

// Runs `body` while the process's input library is locked, with its custom mouse (null when
// none is installed).
using WithCustomMouse = std::function<base::Result<void>(
    const std::function<base::Result<void>(keyvane::CustomMouse* mouse)>& body)>;

// Sends Control(Resolution) on "_uinput_control" (connect 1000 ms) and reads one reply.
boost::asio::awaitable<base::Result<void>> set_uinput_resolution(std::int32_t minx,
                                                                 std::int32_t maxx,
                                                                 std::int32_t miny,
                                                                 std::int32_t maxy);

// The refresh under the lock: nothing without a custom mouse, an error for one that is not the
// uinput client, else its refresh.
base::Result<void> refresh_uinput_mouse(const WithCustomMouse& with_mouse);

// The threads of the refresh's lane in the program's blocking pool.
inline constexpr std::size_t kMouseResolutionThreads = 2;

// Both steps; the refresh runs on `blocking`. The error is the text callers log.
boost::asio::awaitable<std::expected<void, std::string>> update_mouse_resolution(
    std::int32_t minx, std::int32_t maxx, std::int32_t miny, std::int32_t maxy,
    WithCustomMouse with_mouse, vqz_common::runtime::BlockingLane blocking);

}  // namespace libquorvane::server::uinput
