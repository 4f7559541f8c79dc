#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace test_support {

// A new empty folder "`prefix`XXXXXX" in the system's temporary folder (throws when none can be
// made).
std::filesystem::path make_temp_dir(const std::string& prefix);
// HOME and the XDG config, data, cache and state folders of a home at `home`, by variable.
std::map<std::string, std::string> home_folders(const std::filesystem::path& home);

// A fresh HOME with its XDG folders for one test; the old environment comes back on
// destruction and the folder is removed.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path config_dir() const { return home_ / ".config"; }
  // Environment a child process needs to see the same HOME.
  std::map<std::string, std::string> env() const;

 private:
  std::filesystem::path root_;
  std::filesystem::path home_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh empty temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
