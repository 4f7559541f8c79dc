#include "src/cli_roles.h"

#include <fmt/format.h>

namespace libquorvane::cli {

RoleBodies& role_bodies() {
  static RoleBodies bodies;
  return bodies;
}

std::string not_built(std::string_view what) {
  return fmt::format("{} is not built in this program yet", what);
}

}  // namespace libquorvane::cli
