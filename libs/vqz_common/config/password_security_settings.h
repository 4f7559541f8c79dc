#pragma once

#include <cstdint>
#include <string>

namespace vqz_common::config {

enum class ApproveMode { Both = 0, Password = 1, Click = 2 };

ApproveMode approve_mode();
bool permanent_enabled();
bool temporary_enabled();
// The process-wide one-time password (memory only); made on first use.
std::string temporary_password();
void update_temporary_password();
bool has_valid_password();
bool hide_cm();

// 90 days in milliseconds.
inline constexpr int64_t kTrustedDeviceMaxAgeMs = 7'776'000'000;
// Whether a trusted device recorded at `time_ms` (ms since the epoch) is older than 90 days.
bool is_trusted_device_expired(int64_t time_ms);
// Same against a given clock reading (ms since the epoch, negative counts as 0).
bool is_trusted_device_expired_at(int64_t time_ms, int64_t now_ms);

// A new temporary password of the shape the options ask for.
std::string generate_temporary_password();

}  // namespace vqz_common::config
