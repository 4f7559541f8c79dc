#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// Sets environment variables of this process (for code under test that reads them itself, such
// as DISPLAY from an Xvfb fixture) and puts the old values back on destruction.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& set,
                     const std::vector<std::string>& unset = {});
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace test_support
