#pragma once

// Folders of the fuzz target's own (a HOME for the code under test that keeps its configuration
// there, scratch space), removed with what they hold when the target exits.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fuzz_support {

// A new folder "/tmp/`prefix`XXXXXX", removed at exit; empty when it could not be made.
inline std::string private_folder(const std::string& prefix) {
  std::string path = "/tmp/" + prefix + "XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) return {};
  // Never freed: the exit handler reads it after the static objects may have gone.
  static auto* const made = new std::vector<std::string>;
  if (made->empty()) {
    std::atexit([] {
      for (const auto& folder : *made) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
      }
    });
  }
  made->push_back(path);
  return path;
}

// Points HOME (and XDG_CONFIG_HOME below it) at a new private_folder(`prefix`). False when the
// folder could not be made.
inline bool use_private_home(const std::string& prefix) {
  const std::string home = private_folder(prefix);
  if (home.empty()) return false;
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  return true;
}

}  // namespace fuzz_support
