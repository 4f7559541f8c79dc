#pragma once

#include <sys/stat.h>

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

// The process's file-creation mask for a scope (and the processes it starts meanwhile).
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

}  // namespace test_support
