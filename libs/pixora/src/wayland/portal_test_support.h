#pragma once

// Test support for the code that keeps the portal's local options (restore tokens, the offset
// cache): the options in memory, where the program hands in the configuration's.

#include <string>

#include "libs/pixora/src/wayland/portal.h"
#include "tests/support/option_values.h"

namespace pixora::wayland::portal_test {

// Options as the configuration keeps them: unwritten keys read empty, an empty value removes its
// key. Safe across threads.
class MemoryOptions : public LocalOptions, private test_support::OptionValues {
 public:
  std::string get_local_option(const std::string& k) override { return get(k); }
  void set_local_option(const std::string& k, const std::string& v) override { set(k, v); }
};

}  // namespace pixora::wayland::portal_test
