#pragma once

#include <optional>
#include <string>

namespace libquorvane::common {

// The verification key a test build takes from the environment variable `variable`
// (QUORVANE_CUSTOM_CLIENT_KEY, QUORVANE_CUSTOM_SERVER_KEY) in place of the vendor's, so that its
// tests can sign configuration with keys of their own. The program and the libraries never take
// one: this file is compiled with PELVANTOR_TEST_VERIFICATION_KEYS only into the test program
// pelvantor-test-keys (its object goes before the libraries and replaces theirs).
std::optional<std::string> verification_key_from_environment(const char* variable);

}  // namespace libquorvane::common
