#include "src/server/uinput/evdev_keys.h"

#include <fmt/format.h>

#include "libs/vqz_common/log/log.h"

namespace libquorvane::server::uinput {

namespace {

constexpr const char* kTarget = "libquorvane::server::uinput::service";

#define PV_UINPUT_KEY_TEXT(name) #name,
constexpr std::array<std::string_view, keyvane::kKeyVariantCount> kKeyNames = {
    KEYVANE_KEY_NAMES(PV_UINPUT_KEY_TEXT)};
#undef PV_UINPUT_KEY_TEXT

}  // namespace

std::string_view key_name_text(Key::Name name) {
  const auto index = static_cast<std::size_t>(name);
  return index < kKeyNames.size() ? kKeyNames[index] : std::string_view("Unknown");
}

std::string redacted_key_text(const Key& key) {
  if (key.name == Key::Name::Layout || key.name == Key::Name::Raw) {
    return fmt::format("{}(<redacted>)", key_name_text(key.name));
  }
  return std::string(key_name_text(key.name));
}

base::Result<EvdevKey> evdev_key_for(const Key& key) {
  if (key.name != Key::Name::Layout && key.name != Key::Name::Raw) {
    if (auto code = key_map_code(key.name)) {
      LOG_TRACE(kTarget, "mapkey matched in KEY_MAP, evdev={}", evdev_key_name(*code));
      return EvdevKey{*code, false};
    }
  }
  if (key.name == Key::Name::Layout) {
    if (auto hit = ascii_key(key.layout)) {
      // The code would tell which character was typed.
      LOG_TRACE(kTarget, "mapkey Layout matched, evdev=<redacted>");
      return *hit;
    }
  }
  return base::make_error(fmt::format("Failed to map key {}", redacted_key_text(key)));
}

}  // namespace libquorvane::server::uinput
