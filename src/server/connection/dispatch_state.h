#pragma once

// What the dispatcher keeps per connection: the violation names already reported, so each is
// warned about and alarmed once.

#include <string>
#include <string_view>
#include <vector>

namespace libquorvane::server::connection {

struct DispatchState {
  // Each name at most once, in the order first seen (a handful at most: a name per kind).
  std::vector<std::string> reported_violations;

  // Adds the name; false when it was reported before.
  bool first_report(std::string_view name) {
    for (const auto& seen : reported_violations)
      if (seen == name) return false;
    reported_violations.emplace_back(name);
    return true;
  }
};

}  // namespace libquorvane::server::connection
