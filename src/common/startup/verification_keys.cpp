#include "src/common/startup/verification_keys.h"

#include <cstdlib>

namespace libquorvane::common {

std::optional<std::string> verification_key_from_environment(
    [[maybe_unused]] const char* variable) {
#ifdef PELVANTOR_TEST_VERIFICATION_KEYS
  if (const char* v = std::getenv(variable); v && *v) return std::string(v);
#endif
  return std::nullopt;
}

}  // namespace libquorvane::common
