/*
 * Changes the environment of the whole process and keeps the value each touched variable had
 * before, absence included, so that the destructor can put it back.
 */
#include "tests/support/scoped_env.h"

#include <cstdlib>

namespace test_support {

ScopedEnv::ScopedEnv(const std::map<std::string, std::string>& set,
                     const std::vector<std::string>& unset) {
  auto remember = [&](const std::string& name) {
    // A name in both lists is saved once, before its first change; the second loop then sets it,
    // so `set` wins over `unset`.
    if (saved_.count(name)) return;
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  };
  for (const auto& name : unset) {
    remember(name);
    ::unsetenv(name.c_str());
  }
  for (const auto& [name, value] : set) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

}  // namespace test_support
