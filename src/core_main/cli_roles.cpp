#include "src/core_main/cli_roles.h"

#include <fmt/format.h>

namespace libquorvane::core_main {

std::string not_built_text(std::string_view what) {
  return fmt::format("{} is not built in this program yet", what);
}

}  // namespace libquorvane::core_main
