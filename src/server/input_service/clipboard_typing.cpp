// Text typed by pasting it: the desktop clipboard, then Shift+Insert.

#include "libs/vqz_common/log/log.h"
#include "src/server/input_service/input_helpers.h"
#include "src/server/input_service/input_service.h"

namespace libquorvane::server::input_service {

namespace {

using namespace detail;

// The X key code of Insert, pressed with Shift to paste.
constexpr std::uint16_t kXInsert = 118;

}  // namespace

void InputService::input_text_via_clipboard_server(keyvane::Keyvane& sim, std::string_view text) {
  if (text.empty()) return;
  if (!env_.desktop->set_clipboard_content(text)) return;
  if (!sim.key_down(Key::named(Name::Shift))) {
    LOG_ERROR(kInputServiceTarget,
              "input_text_via_clipboard_server: failed to press Shift, skipping paste");
    return;
  }
  if (!sim.key_down(Key::raw_code(kXInsert))) {
    LOG_ERROR(kInputServiceTarget,
              "input_text_via_clipboard_server: failed to press Insert, releasing Shift");
    sim.key_up(Key::named(Name::Shift));
    return;
  }
  sim.key_up(Key::raw_code(kXInsert));
  sim.key_up(Key::named(Name::Shift));
  env_.runtime->sleep(std::chrono::milliseconds(20));
}

}  // namespace libquorvane::server::input_service
