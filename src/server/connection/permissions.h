#pragma once

// What a connection may do: the control permissions that came with the peer's request decide
// first, the options after them.

#include <cstdint>
#include <optional>
#include <string_view>

#include "proto/rendezvous.pb.h"

namespace libquorvane::server::connection {

// Slot 11 of the control permissions: remote modification (no option of its own).
inline constexpr unsigned kRemoteModifySlot = 11;

// The 2-bit slot of a permission key in the control-permissions word, when it has one:
// 0 "enable-keyboard", 1 "enable-remote-printer", 2 "enable-clipboard", 3 "enable-file-transfer",
// 4 "enable-audio", 5 "enable-camera", 6 "enable-terminal", 7 "enable-tunnel",
// 8 "enable-remote-restart", 9 "enable-record-session", 10 "enable-block-input",
// 12 "enable-privacy-mode".
std::optional<unsigned> permission_slot(std::string_view key);

// The value (0..3) of slot `slot`, bits 2 × slot and 2 × slot + 1 of the word.
unsigned control_slot_value(const vqz::ControlPermissions& permissions, unsigned slot);

// The slot decides when it holds 1 (off) or 2 (on); otherwise (other values, no slot, no
// control permissions) the option does, read as a boolean option ("enable-" keys on unless
// exactly "N").
bool permission(const std::optional<vqz::ControlPermissions>& control_permissions,
                std::string_view key);

// The same with the option's value given (for the tests and the callers that read it already).
bool permission_with_option(const std::optional<vqz::ControlPermissions>& control_permissions,
                            std::string_view key, std::string_view option_value);

}  // namespace libquorvane::server::connection
