// Any bytes as one read of the pty, decoded as the role decodes it: the last line holds no line
// break and no surrounding white space, and only a "sudo:" or "su:" line is fatal.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/base/utf8_text.h"
#include "src/platform/gtk_sudo/conversation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace libquorvane::platform::gtk_sudo;
  const std::string text =
      base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string_view last = last_output_line(text);
  if (last.find('\n') != std::string_view::npos) std::abort();
  if (!last.empty() && (last.front() == ' ' || last.back() == ' ')) std::abort();
  switch (classify_output_line(last)) {
    case OutputLine::kFatal:
      if (!last.starts_with("sudo:") && !last.starts_with("su:")) std::abort();
      break;
    case OutputLine::kPrompt:
      if (!last.ends_with(':')) std::abort();
      break;
    case OutputLine::kPlain:
      break;
  }
  return 0;
}
