#pragma once
// The sound server's recording sources, as the capture channel and the voice calls need them.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace libquorvane::platform::linux {

// One source: its name and its description.
using PulseSource = std::pair<std::string, std::string>;

// Every source of the default PulseAudio server, in the server's order; empty when the server
// cannot be reached.
std::vector<PulseSource> get_pulse_input_devices();

// The description of the server's default source (the text the capture channel matches), or
// nothing when there is none or the server cannot be reached.
std::optional<std::string> get_pulse_default_source();

}  // namespace libquorvane::platform::linux
