#include "src/platform/gtk_sudo/terminal_mode_test_support.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "libs/vqz_common/log/log_filter.h"
#include "libs/vqz_common/log/log_install.h"
#include "src/platform/gtk_sudo/gtk_sudo.h"

namespace libquorvane::platform::gtk_sudo {

int gtk_sudo_test_role_main(int argc, char** argv) {
  if (const char* path = std::getenv("GTK_SUDO_TEST_LOG")) {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path);
    auto logger = std::make_shared<spdlog::logger>("role", sink);
    logger->set_pattern("%l %v");
    logger->flush_on(spdlog::level::trace);
    auto filter = vqz_common::log::TargetFilter::parse("trace");
    if (!filter || !vqz_common::log::detail::install(logger, *filter)) return 254;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 254;
  gtk_sudo_main(args);
}

}  // namespace libquorvane::platform::gtk_sudo
