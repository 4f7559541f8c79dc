#pragma once

#include <vector>

#include "libs/base/result.h"
#include "libs/pixora/src/wayland/display.h"

namespace pixora::wayland {

// One record per output of the compositor (WAYLAND_DISPLAY) that has a current mode, in the
// order the outputs were announced; positions and logical sizes from xdg-output when reported.
base::Result<std::vector<WaylandDisplayInfo>> wayland_outputs_get();

// The rotation in degrees of a wl_output transform; a mirroring transform keeps its rotation.
int transform_rotation(int wl_transform);

}  // namespace pixora::wayland
