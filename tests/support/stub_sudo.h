#pragma once

// Stand-ins for sudo and su that talk like the real ones on a terminal: a prompt under
// `stty -echo`, "Sorry, try again." after a wrong password, a fatal "sudo:" line when they give
// up. They record their arguments (through FakeCommands) and their whole environment, and never
// write a password anywhere.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fake_commands.h"
#include "tests/support/temp_home.h"

namespace test_support {

// A password no other text of a test holds: a test looks for it in logs, recorded arguments,
// environments and /proc to prove that it went nowhere but into the terminal.
inline constexpr const char* kPasswordMarker = "pw-Marker-5q8Zr2Kx";

// The first /proc/<pid>/cmdline or /proc/<pid>/environ (of every process this one can see, those
// of a container below it included) that holds `secret`; "" when none does.
std::string proc_file_showing(const std::string& secret);

struct StubSudoOptions {
  std::string user = "ann";                // the name in "[sudo] password for USER: "
  std::string password = kPasswordMarker;  // the one accepted
  int attempts = 3;                        // prompts before it gives up
  std::string banner{};                    // printed before the first prompt
  std::string fatal_line{};                // when set: printed at once, then exit 1
  bool prompts = true;                     // false: runs the command without asking
  bool echo_off = true;                    // false: prompts with echo still on
  // After the password was accepted: run the command (through the shell it was given) or, when
  // not, print `output` and end with `exit_code`.
  bool run_command = true;
  std::string output{};
  int exit_code = 0;
};

struct StubSuOptions {
  std::string password = kPasswordMarker;
};

// The stubs "sudo" and "su" in `fakes`' folder (put that first on PATH: FakeCommands::env or
// install_path).
class StubSudo {
 public:
  explicit StubSudo(FakeCommands& fakes, const StubSudoOptions& sudo = {},
                    const StubSuOptions& su = {});
  StubSudo(const StubSudo&) = delete;
  StubSudo& operator=(const StubSudo&) = delete;

  // Every call's arguments (without the command name), oldest first.
  std::vector<std::vector<std::string>> calls(const std::string& name) const {
    return fakes_.calls(name);
  }
  // Every call's environment as its process started with it, oldest first.
  std::vector<std::map<std::string, std::string>> environments(const std::string& name) const;
  // What each password typed into `name` was: "right" or "wrong", oldest first.
  std::vector<std::string> answers(const std::string& name) const;

 private:
  FakeCommands& fakes_;
  TempDir records_;
};

}  // namespace test_support
