#pragma once

// A desktop session source for tests: each answer is the test's function, and a missing one
// answers as a machine without a session would (no cached uid, empty columns and properties).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/ipc/ipc_auth.h"

namespace libquorvane::ipc::testing {

class FakeDesktopSessionSource final : public DesktopSessionSource {
 public:
  std::function<std::optional<std::string>()> cached_uid;
  std::function<std::vector<std::string>(const std::vector<int>& columns)> seat0;
  std::function<std::string(const std::string& session, const std::string& property)> property;

  std::optional<std::string> cached_active_uid() override {
    return cached_uid ? cached_uid() : std::nullopt;
  }
  std::vector<std::string> seat0_values(const std::vector<int>& columns) override {
    return seat0 ? seat0(columns) : std::vector<std::string>(columns.size());
  }
  std::string session_property(const std::string& session,
                               const std::string& property_name) override {
    return property ? property(session, property_name) : std::string();
  }
};

}  // namespace libquorvane::ipc::testing
