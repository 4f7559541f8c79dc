#pragma once

// Test support: GSettings' keyfile backend in a private HOME, with the desktop background schema
// compiled for the test. GSettings fixes its schema source and backend at first use in a
// process, so this must exist before anything reads a setting.

#include <memory>
#include <string>

#include "libs/base/result.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace libquorvane::platform::linux {

class KeyfileBackground {
 public:
  // The schema's defaults.
  static constexpr const char* kDefaultPicture = "file:///usr/share/backgrounds/start.png";
  static constexpr const char* kDefaultDarkPicture = "file:///usr/share/backgrounds/dark.png";

  static base::Result<std::unique_ptr<KeyfileBackground>> start();
  // The settings file as the backend wrote it.
  std::string keyfile() const;

 private:
  KeyfileBackground() = default;
  test_support::TempHome home_;
  std::unique_ptr<test_support::ScopedEnv> env_;
};

}  // namespace libquorvane::platform::linux
