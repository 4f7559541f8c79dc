#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_home.h"

namespace test_support {

// `s` as one word of a /bin/sh script, whatever it holds (between single quotes).
std::string sh_quote(const std::string& s);

// What a fake command does once it has recorded its call.
struct FakeBehaviour {
  std::string out;  // written to standard output, byte for byte
  std::string err;  // written to standard error
  int exit_code = 0;
  // When set, this /bin/sh text runs instead (after `out` and `err`), with the call's arguments
  // as "$@"; its exit status is the command's.
  std::optional<std::string> script;

  static FakeBehaviour answers(std::string out, int exit_code = 0, std::string err = {}) {
    FakeBehaviour b;
    b.out = std::move(out);
    b.err = std::move(err);
    b.exit_code = exit_code;
    return b;
  }
  static FakeBehaviour runs(std::string sh_script) {
    FakeBehaviour b;
    b.script = std::move(sh_script);
    return b;
  }
  // Writes the environment the command was started with to `file`, one NAME=value a line, names
  // a shell would not export included.
  static FakeBehaviour records_environment(const std::filesystem::path& file);
};

// Scripted stand-ins for system commands (systemctl, pkexec, whoami, ...) in a folder of their
// own that goes first on PATH. Each fake records every call's arguments.
class FakeCommands {
 public:
  FakeCommands();
  ~FakeCommands();
  FakeCommands(const FakeCommands&) = delete;
  FakeCommands& operator=(const FakeCommands&) = delete;

  // Writes (or replaces) the fake `name` and returns its path.
  std::filesystem::path add(const std::string& name, const FakeBehaviour& behaviour = {});

  const std::filesystem::path& bin_dir() const { return bin_; }
  // The fakes' folder, then the PATH this process started with.
  std::string path_env() const;
  // {"PATH": path_env()}, for base::ProcessOptions::env.
  std::map<std::string, std::string> env() const;
  // Makes path_env() this process's PATH until destruction, for code that inherits it.
  void install_path();

  // Every call of `name` so far, oldest first, each as its arguments without the command name.
  std::vector<std::vector<std::string>> calls(const std::string& name) const;

 private:
  TempDir dir_;
  std::filesystem::path bin_;
  std::optional<std::optional<std::string>> saved_path_;
};

}  // namespace test_support
