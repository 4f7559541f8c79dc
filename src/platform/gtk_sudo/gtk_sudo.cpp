#include "src/platform/gtk_sudo/gtk_sudo.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

#include "libs/base/platform/proc_snapshot.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/log/log.h"
#include "src/common/startup/startup_helpers.h"
#include "src/platform/gtk_sudo/child.h"
#include "src/platform/gtk_sudo/conversation.h"
#include "src/platform/gtk_sudo/terminal_mode.h"

namespace libquorvane::platform::gtk_sudo {
namespace {

constexpr std::string_view kTarget = "libquorvane::platform::gtk_sudo";

}  // namespace

std::string sudo_mode_word(const std::optional<std::string>& first_arg) {
  if (first_arg && first_arg->size() >= 2 && first_arg->starts_with("--") &&
      *first_arg != "--tray" && *first_arg != "--no-server")
    return "cmd";
  return "gui";
}

base::Result<void> gtk_sudo_run(const std::vector<std::string>& commands) {
  std::vector<std::string> own = base::platform::own_command_line();
  std::optional<std::string> first;
  if (own.size() > 1) first = own[1];
  return gtk_sudo_run_as(first, commands);
}

base::Result<void> gtk_sudo_run_as(const std::optional<std::string>& first_arg,
                                   const std::vector<std::string>& commands) {
  std::vector<std::string> args{"-gtk-sudo", sudo_mode_word(first_arg)};
  args.insert(args.end(), commands.begin(), commands.end());
  auto pid = common::spawn_self_process(args);
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(*pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != *pid) return std::unexpected(base::Error(errno_text(errno)));
  if (status != 0)
    return std::unexpected(base::Error("child exited with status: " + std::to_string(status)));
  return {};
}

void gtk_sudo_main(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  if (args.size() > 2) words.assign(args.begin() + 2, args.end());
  for (const auto& word : words) {
    if (!base::utf8_valid(word)) {
      LOG_ERROR(kTarget, "internal error: a command word is not valid UTF-8");
      std::exit(255);
    }
  }
  if (args.size() > 1 && args[1] == "cmd") run_terminal_mode(words);
  run_graphical_mode(words);
}

}  // namespace libquorvane::platform::gtk_sudo
