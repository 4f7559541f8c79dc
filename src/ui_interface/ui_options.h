#pragma once

// The window's option setter: the cached map changed and pushed whole to the server. (The other
// writers, the start-up's command-line option and the second-factor set-up, change the server's
// map without the cache: ipc::set_option_via_server.)

#include <string>

#include "src/ui_interface/ui_state.h"

namespace libquorvane::ui_interface {

// What an option of the window means beyond the map.
class UiOptionEffects {
 public:
  virtual ~UiOptionEffects() = default;
  // The program runs from its installed location (the system service is then ours to switch).
  virtual bool installed_location() = 0;
  // On success this starts a new main window and ends this process.
  virtual void uninstall_service() = 0;
  virtual void install_service() = 0;
  // The audio service picks up a new input device by restarting.
  virtual void restart_audio_service() = 0;
  // Sends the whole map to the server (the result is not looked at).
  virtual void push_options(const OptionMap& options) = 0;
};

// Sets (an empty value: removes) one option of the cache and pushes the map; "stop-service" in
// an installed program switches the system service instead and changes nothing else.
void set_ui_cached_value(UiState& state, UiOptionEffects& effects, const std::string& key,
                         const std::string& value);

}  // namespace libquorvane::ui_interface
