#pragma once

// What the files of the input service share: the key names it uses, the mouse button of an
// event mask's button bit, the test for a Unicode scalar and a key's name for the logs. Not for
// other libraries.

#include <cstdint>
#include <optional>
#include <string_view>

#include "libs/keyvane/keyvane.h"
#include "proto/message.pb.h"

namespace libquorvane::server::input_service::detail {

using keyvane::Key;
using Name = keyvane::Key::Name;
using vqz::ControlKey;

inline bool is_scalar(std::uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// A key's name for the logs: the variant's name only, never a character or a code.
inline std::string_view key_log_name(const Key& key) { return keyvane::key_variant_name(key.name); }

inline std::optional<keyvane::MouseButton> button_of(std::int32_t buttons) {
  switch (buttons) {
    case 0x01:
      return keyvane::MouseButton::Left;
    case 0x02:
      return keyvane::MouseButton::Right;
    case 0x04:
      return keyvane::MouseButton::Middle;
    case 0x08:
      return keyvane::MouseButton::Back;
    case 0x10:
      return keyvane::MouseButton::Forward;
    default:
      return std::nullopt;
  }
}

}  // namespace libquorvane::server::input_service::detail
