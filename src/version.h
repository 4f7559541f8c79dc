#pragma once

namespace libquorvane {

inline constexpr const char kVersion[] = "1.5.1";
inline constexpr const char kBuildDate[] = "2026-11-17 10:35";

}  // namespace libquorvane
