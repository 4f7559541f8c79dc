#include "src/server/connection/permissions.h"

#include <array>

#include "libs/vqz_common/config/config_options.h"

namespace libquorvane::server::connection {
namespace {

struct SlotKey {
  std::string_view key;
  unsigned slot;
};

constexpr std::array<SlotKey, 12> kSlots{{
    {"enable-keyboard", 0},
    {"enable-remote-printer", 1},
    {"enable-clipboard", 2},
    {"enable-file-transfer", 3},
    {"enable-audio", 4},
    {"enable-camera", 5},
    {"enable-terminal", 6},
    {"enable-tunnel", 7},
    {"enable-remote-restart", 8},
    {"enable-record-session", 9},
    {"enable-block-input", 10},
    {"enable-privacy-mode", 12},
}};

// 1 off, 2 on, nothing for "not decided here".
std::optional<bool> slot_decision(const std::optional<vqz::ControlPermissions>& control,
                                  std::string_view key) {
  if (!control) return std::nullopt;
  const auto slot = permission_slot(key);
  if (!slot) return std::nullopt;
  switch (control_slot_value(*control, *slot)) {
    case 1:
      return false;
    case 2:
      return true;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<unsigned> permission_slot(std::string_view key) {
  for (const SlotKey& entry : kSlots)
    if (entry.key == key) return entry.slot;
  return std::nullopt;
}

unsigned control_slot_value(const vqz::ControlPermissions& permissions, unsigned slot) {
  if (slot >= 32) return 0;
  return static_cast<unsigned>((permissions.permissions >> (2 * slot)) & 0x3u);
}

bool permission_with_option(const std::optional<vqz::ControlPermissions>& control_permissions,
                            std::string_view key, std::string_view option_value) {
  if (auto decided = slot_decision(control_permissions, key)) return *decided;
  return vqz_common::config::option_to_bool(key, option_value);
}

bool permission(const std::optional<vqz::ControlPermissions>& control_permissions,
                std::string_view key) {
  if (auto decided = slot_decision(control_permissions, key)) return *decided;
  return vqz_common::config::get_bool_option(key);
}

}  // namespace libquorvane::server::connection
