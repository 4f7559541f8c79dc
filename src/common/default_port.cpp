#include "src/common/default_port.h"

#include <fmt/format.h>

#include "libs/base/address_text.h"

namespace libquorvane::common {
std::string with_default_port(std::string_view address, int port) {
  if (base::is_ipv6_address_text(address)) {
    if (address.starts_with('[')) return std::string(address);
    return fmt::format("[{}]:{}", address, port);
  }
  if (address.find(':') != std::string_view::npos) return std::string(address);
  return fmt::format("{}:{}", address, port);
}

}  // namespace libquorvane::common
