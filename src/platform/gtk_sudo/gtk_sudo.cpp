#include "src/platform/gtk_sudo/gtk_sudo.h"

#include <cstdlib>

#include "src/platform/gtk_sudo/conversation.h"

namespace libquorvane::platform::gtk_sudo {

base::Result<void> gtk_sudo_run(const std::vector<std::string>& commands) {
  (void)commands;
  return std::unexpected(base::Error("the privileged command role is not built"));
}

void gtk_sudo_main(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  if (args.size() > 2) words.assign(args.begin() + 2, args.end());
  run_graphical_mode(words);
}

}  // namespace libquorvane::platform::gtk_sudo
