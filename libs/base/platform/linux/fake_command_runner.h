#pragma once

// A command runner for tests: what each command line answers is the test's table, and every run
// is recorded. Any thread may run through it.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/platform/linux/command_runner.h"

namespace base::platform::linux::testing {

class ScriptedRunner final : public CommandRunner {
 public:
  // Standard output by command line ("program arg arg"); a line missing here cannot be started.
  std::map<std::string, std::string> answers;
  // The exit status of a line; 0 for one missing here.
  std::map<std::string, int> statuses;

  Result<CommandOutput> run(const std::string& program,
                            const std::vector<std::string>& args) override;

  // The command lines run so far, in order.
  std::vector<std::string> runs();
  void clear_runs();
  // How many of them start with `prefix`.
  std::size_t count(std::string_view prefix);

 private:
  std::mutex mutex_;
  std::vector<std::string> runs_;
};

}  // namespace base::platform::linux::testing
