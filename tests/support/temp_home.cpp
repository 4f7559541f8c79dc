#include "tests/support/temp_home.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace test_support {
namespace {

const char* const kVars[] = {"HOME",           "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                             "XDG_CACHE_HOME", "XDG_STATE_HOME",  "XDG_RUNTIME_DIR"};

}  // namespace

std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::map<std::string, std::string> home_folders(const std::filesystem::path& home) {
  std::map<std::string, std::string> folders = {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"XDG_STATE_HOME", (home / ".local/state").string()}};
  return folders;
}

TempHome::TempHome() : root_(make_temp_dir("pelvantor-home-")), home_(root_ / "home") {
  for (const char* var : kVars) {
    const char* old = std::getenv(var);
    saved_[var] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  for (const auto& [var, path] : home_folders(home_)) std::filesystem::create_directories(path);
  std::filesystem::create_directories(root_ / "runtime");
  std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
  for (const auto& [k, v] : env()) ::setenv(k.c_str(), v.c_str(), 1);
}

TempHome::~TempHome() {
  for (const auto& [k, v] : saved_) {
    if (v)
      ::setenv(k.c_str(), v->c_str(), 1);
    else
      ::unsetenv(k.c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::map<std::string, std::string> TempHome::env() const {
  auto env = home_folders(home_);
  env["XDG_RUNTIME_DIR"] = (root_ / "runtime").string();
  return env;
}

TempDir::TempDir() : path_(make_temp_dir("pelvantor-tmp-")) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace test_support
