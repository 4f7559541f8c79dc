#pragma once
// The sound server's recording sources, as the capture channel and the voice calls need them.
// Each query opens a connection of its own on a private main loop and closes it again.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace libquorvane::platform::linux {

// One source: its name (what recording opens) and its description; a text the server does not
// report is empty.
using PulseSource = std::pair<std::string, std::string>;
PulseSource pulse_source_entry(const char* name, const char* description);

// Every source of the default PulseAudio server, monitors included, in the server's order; empty
// on any failure (a failed connection is logged).
std::vector<PulseSource> get_pulse_input_devices();

// The server's default source, or nothing on any failure (a failed connection is logged).
std::optional<PulseSource> get_pulse_default_source();

}  // namespace libquorvane::platform::linux
