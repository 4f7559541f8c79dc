/*
 * Joins program and arguments with single spaces into one key, which is recorded and then looked
 * up in both tables. The mutex guards the record, but the tables are public members, so a test
 * fills them before other threads start running.
 */
#include "libs/base/platform/linux/fake_command_runner.h"

namespace base::platform::linux::testing {

Result<CommandOutput> ScriptedRunner::run(const std::string& program,
                                          const std::vector<std::string>& args) {
  std::string line = program;
  for (const auto& a : args) line += " " + a;
  std::lock_guard lock(mutex_);
  // Recorded before the lookup, so a line that cannot be started counts as a run too.
  runs_.push_back(line);
  const auto found = answers.find(line);
  if (found == answers.end()) return std::unexpected(base::Error("cannot start " + program));
  CommandOutput out;
  out.out = found->second;
  const auto status = statuses.find(line);
  out.status = status == statuses.end() ? 0 : status->second;
  return out;
}

std::vector<std::string> ScriptedRunner::runs() {
  std::lock_guard lock(mutex_);
  return runs_;
}

void ScriptedRunner::clear_runs() {
  std::lock_guard lock(mutex_);
  runs_.clear();
}

std::size_t ScriptedRunner::count(std::string_view prefix) {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : runs_) n += r.starts_with(prefix);
  return n;
}

}  // namespace base::platform::linux::testing
