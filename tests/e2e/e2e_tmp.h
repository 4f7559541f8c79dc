#pragma once

// Where the end-to-end tests keep their temporary folders, and what of the machine's /tmp a test's
// own empty /tmp must bind back. The folders (HOMEs, scratch and install folders, Xvfb's cookie)
// lie under the build folder, so that a run of the program can be given an empty /tmp of its own,
// where it meets no channel of a real server of this user nor another test's; a checkout built
// under /tmp has that folder bound back in.

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace e2e_tmp {

inline const bool temp_folders_outside_tmp = [] {
  const char* build = std::getenv("PELVANTOR_BINARY_DIR");
  const std::filesystem::path dir = build != nullptr && *build != '\0'
                                        ? std::filesystem::path(build) / "tests" / "e2e" / "tmp"
                                        : std::filesystem::path("/var/tmp/pelvantor-e2e");
  std::filesystem::create_directories(dir);
  ::setenv("TMPDIR", dir.c_str(), 1);
  return true;
}();

// The folders right under the machine's /tmp that hold `paths` or the temporary folders. Ask
// before an empty /tmp is mounted: the temporary folder must exist to be named.
inline std::vector<std::filesystem::path> kept_under_tmp(std::vector<std::filesystem::path> paths) {
  std::vector<std::filesystem::path> kept;
  paths.push_back(std::filesystem::temp_directory_path());
  for (const std::filesystem::path& p : paths) {
    auto it = p.begin();
    if (p.is_absolute() && ++it != p.end() && *it == "tmp" && ++it != p.end()) {
      const auto top = std::filesystem::path("/tmp") / *it;
      if (std::find(kept.begin(), kept.end(), top) == kept.end()) kept.push_back(top);
    }
  }
  return kept;
}

}  // namespace e2e_tmp
