#include "src/platform/gtk_sudo/conversation.h"

#include <cstdlib>

namespace libquorvane::platform::gtk_sudo {

void run_graphical_mode(const std::vector<std::string>& command_words) {
  (void)command_words;
  std::_Exit(255);
}

}  // namespace libquorvane::platform::gtk_sudo
