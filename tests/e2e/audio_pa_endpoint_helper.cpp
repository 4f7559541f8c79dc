// The desktop user's capture endpoint "_pa" as the connection manager's window process serves it,
// for the end-to-end tests: `audio_pa_endpoint_helper APP_NAME UID` becomes that user (group the
// same number) before any thread starts, then serves the endpoint with the sources of the
// PulseAudio server its environment names. Started by a test inside the namespaces the program
// runs in; it ends when killed.
#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/config/log_setup.h"
#include "src/ipc/pa_capture_server.h"
#include "src/platform/linux/pulse_sources.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: audio_pa_endpoint_helper APP_NAME UID\n";
    return 2;
  }
  const std::string uid_text = argv[2];
  if (uid_text.empty() || uid_text.find_first_not_of("0123456789") != std::string::npos ||
      uid_text.size() > 9) {
    std::cerr << "bad uid " << uid_text << '\n';
    return 2;
  }
  const auto uid = static_cast<uid_t>(std::stoul(uid_text));
  if (::geteuid() != uid) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      std::cerr << "cannot become uid " << uid << '\n';
      return 1;
    }
  }
  vqz_common::config::set_app_name(argv[1]);
  vqz_common::config::init_log("cm");
  libquorvane::ipc::PaServerDeps deps;
  deps.sources = [] {
    std::vector<libquorvane::ipc::PaSource> sources;
    for (auto& source : libquorvane::platform::linux::get_pulse_input_devices())
      sources.emplace_back(std::move(source));
    return sources;
  };
  std::cout << "serving" << std::endl;
  libquorvane::ipc::start_pa_server(std::move(deps));
  std::cerr << "the capture endpoint could not be set up\n";
  return 1;
}
