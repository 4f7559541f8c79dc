#pragma once

// Test support for the session window on the recording engine: stand-ins for the engine's handles
// (the recording engine never looks behind them) and the page calls it recorded.

#include <string>
#include <vector>

#include "src/ui/fake_engine.h"

namespace libquorvane::ui::remote::testing {

inline qv_element* root_element() {
  static int root = 0;
  return reinterpret_cast<qv_element*>(&root);
}
inline qv_video* video_destination() {
  static int video = 0;
  return reinterpret_cast<qv_video*>(&video);
}

// The page function calls, each "name [args] kinds".
inline std::vector<std::string> page_calls(const RecordingEngine& engine) {
  std::vector<std::string> found;
  for (const auto& line : engine.calls())
    if (line.starts_with("element_call ")) found.push_back(line.substr(13));
  return found;
}

}  // namespace libquorvane::ui::remote::testing
