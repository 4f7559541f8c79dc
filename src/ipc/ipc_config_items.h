#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace libquorvane::ipc {

// The application name of the product family's own builds; any other name is a custom build.
inline constexpr std::string_view kProductFamilyAppName = "Quorvane";

}  // namespace libquorvane::ipc
