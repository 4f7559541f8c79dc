#include "src/ui_interface/ui_options.h"

#include "libs/vqz_common/log/log.h"

namespace libquorvane::ui_interface {

void set_ui_cached_value(UiState& state, UiOptionEffects& effects, const std::string& key,
                         const std::string& value) {
  if (key == "stop-service" && effects.installed_location()) {
    if (value == "Y") {
      effects.uninstall_service();
    } else {
      effects.install_service();
    }
    return;
  }
  if (key == "audio-input") {
    LOG_INFO("libquorvane::ui_interface", "restart the audio service, freezing now...");
    effects.restart_audio_service();
  }
  // The lock stays held until the server has the map, so that an older map the status loop
  // receives meanwhile does not replace the change.
  state.with_options([&](OptionMap& options) {
    if (value.empty()) {
      options.erase(key);
    } else {
      options[key] = value;
    }
    effects.push_options(options);
  });
}

}  // namespace libquorvane::ui_interface
