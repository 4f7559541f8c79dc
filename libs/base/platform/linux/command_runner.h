#pragma once

// The one way the platform queries run another program: by path, with its arguments as separate
// words (no shell ever sees them), its outputs captured up to a bound and a time limit.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace base::platform::linux {

struct CommandOutput {
  std::string out;
  std::string err;
  int status = -1;  // the exit status; -1 when a signal ended it
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs `program` with `args` and waits for it; fails only when it cannot be started.
  virtual Result<CommandOutput> run(const std::string& program,
                                    const std::vector<std::string>& args) = 0;
};

// Each output is cut at this many bytes, and a program that runs longer than the limit is
// killed: a query must not hang its caller or fill its memory.
inline constexpr std::size_t kCommandOutputLimit = 16u << 20;
inline constexpr std::chrono::seconds kCommandTimeLimit{30};

// The runner of real programs (stateless).
CommandRunner& system_command_runner();

// Where the program `name` is: /bin/<name> when that file exists, else /usr/bin/<name>, else the
// trimmed output of `which <name>` when it exits with 0, else the bare name. `exists` answers
// whether a file is there.
std::string find_command_path(std::string_view name, CommandRunner& runner,
                              const std::function<bool(const std::string&)>& exists = {});

}  // namespace base::platform::linux
