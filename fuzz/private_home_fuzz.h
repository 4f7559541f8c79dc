#pragma once

// A HOME of the fuzz target's own, for the code under test that keeps its configuration there.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz_support {

// Points HOME (and XDG_CONFIG_HOME below it) at a new folder "/tmp/`prefix`XXXXXX", removed at
// exit. False when the folder could not be made.
inline bool use_private_home(const std::string& prefix) {
  static std::string home;
  home = "/tmp/" + prefix + "XXXXXX";
  if (::mkdtemp(home.data()) == nullptr) return false;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  });
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  return true;
}

}  // namespace fuzz_support
