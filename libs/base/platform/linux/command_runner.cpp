#include "libs/base/platform/linux/command_runner.h"

#include <sys/stat.h>

#include "libs/base/process.h"

namespace base::platform::linux {
namespace {

class SystemCommandRunner final : public CommandRunner {
 public:
  Result<CommandOutput> run(const std::string& program,
                            const std::vector<std::string>& args) override {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.timeout = kCommandTimeLimit;
    // Cut while it is read: what lies beyond the bound is drained, never kept.
    options.output_limit = kCommandOutputLimit;
    auto done = run_process(argv, options);
    if (!done) return std::unexpected(done.error());
    CommandOutput out;
    out.out = std::move(done->out);
    out.err = std::move(done->err);
    out.status = done->exit_code;
    return out;
  }
};

bool file_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::string trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

CommandRunner& system_command_runner() {
  static SystemCommandRunner runner;
  return runner;
}

std::string find_command_path(std::string_view name, CommandRunner& runner,
                              const std::function<bool(const std::string&)>& exists) {
  const auto there = exists ? exists : std::function<bool(const std::string&)>(file_exists);
  for (const char* dir : {"/bin/", "/usr/bin/"}) {
    const std::string path = dir + std::string(name);
    if (there(path)) return path;
  }
  if (auto which = runner.run("which", {std::string(name)}); which && which->status == 0) {
    const std::string found = trim(which->out);
    if (!found.empty()) return found;
  }
  return std::string(name);
}

}  // namespace base::platform::linux
