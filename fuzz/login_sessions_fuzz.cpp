// The login manager's session list and session answers, and a process's environment and command
// line, as any bytes: the input's first part is loginctl's session list, the rest the answer of
// every session query (state and type), the environment and the command line of one process.
// The choice must stay one of the listed sessions, with one value per asked column.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "libs/base/platform/linux/display_server.h"
#include "libs/base/utf8_text.h"
#include "src/platform/linux/process_env.h"

namespace {

using namespace base::platform::linux;

class BytesRunner final : public CommandRunner {
 public:
  std::string list, answer;
  base::Result<CommandOutput> run(const std::string& program,
                                  const std::vector<std::string>& args) override {
    CommandOutput out;
    out.status = 0;
    if (program == "which") return std::unexpected(base::Error("no which"));
    out.out = args.empty() ? list : answer;
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = text.find('\x01');
  BytesRunner runner;
  runner.list = std::string(text.substr(0, cut));
  runner.answer = cut == std::string_view::npos ? "" : std::string(text.substr(cut + 1));
  LoginSessions sessions(
      runner, [](std::string_view) -> std::optional<std::string> { return std::nullopt; },
      [](const std::string&) { return true; });
  const auto values = sessions.get_seat0_session_values({0, 1, 2, 7}, true);
  if (values.size() != 4) std::abort();
  // The list is read as text: bytes that are not UTF-8 stand as U+FFFD in the values.
  if (!values[0].empty() && base::utf8_lossy(runner.list).find(values[0]) == std::string::npos)
    std::abort();
  (void)sessions.detect_display_server();

  // The same bytes as one process's environment and command line in a folder laid out as /proc.
  // Made once, removed at exit.
  static const struct ProcFolder {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("login-sessions-fuzz-" + std::to_string(::getpid()));
    ProcFolder() { std::filesystem::create_directories(path / "42"); }
    ~ProcFolder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } folder;
  const std::filesystem::path& proc = folder.path;
  std::ofstream(proc / "42" / "cmdline", std::ios::binary) << runner.list;
  std::ofstream(proc / "42" / "environ", std::ios::binary) << runner.answer;
  const auto env = libquorvane::platform::linux::get_env_of_user_process(
      std::to_string(::geteuid()), ".", {"DISPLAY", "XAUTHORITY"}, proc);
  if (env.size() != 2) std::abort();
  return 0;
}
