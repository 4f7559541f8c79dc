#include "src/server/interfaces/session_services.h"

#include "src/platform/linux/restart.h"
#include "src/server/interfaces/not_built.h"

namespace libquorvane::server::interfaces {

static_assert(SessionServices::kRestartRequests == platform::linux::PlatformRestart::kRequests);

namespace {

// One computer, one restart: every connection's requests go to the same pair.
platform::linux::PlatformRestart& platform_restart() {
  static platform::linux::PlatformRestart restart;
  return restart;
}

}  // namespace

void ProgramSessionServices::apply_clipboards(std::vector<vqz::Clipboard> clipboards) {
  writer_.post(std::move(clipboards), false);
}
base::Result<void> ProgramSessionServices::restart(int request) {
  return platform_restart().restart(request);
}
std::optional<std::string> ProgramSessionServices::remote_quit_refusal(std::int32_t, bool) {
  log_not_built_once("Remote quit");
  return "quitting the host is not built in this program yet";
}
void ProgramSessionServices::quit_host() { log_not_built_once("Remote quit"); }
void ProgramSessionServices::privacy_mode_on(std::int32_t, const std::string&) {
  log_not_built_once("privacy mode");
}
void ProgramSessionServices::port_forward_channel(std::int32_t, const vqz::PortForwardChannel&) {
  log_not_built_once("Multiplexed port forward");
}
void ProgramSessionServices::process_request(std::int32_t, const vqz::ProcessRequest&) {
  log_not_built_once("Process runner");
}
void ProgramSessionServices::register_screenshot(bool, std::int32_t, std::string,
                                                 std::shared_ptr<service::MessageSender>) {
  log_not_built_once("Video streaming");
}
void ProgramSessionServices::video_received(std::int32_t, std::int64_t) {
  log_not_built_once("Video streaming");
}
std::optional<vqz::Message> ProgramSessionServices::display_info(std::int32_t, bool) {
  log_not_built_once("Screen capture");
  return std::nullopt;
}
void ProgramSessionServices::change_resolution(std::int32_t, std::optional<std::int32_t>,
                                               std::optional<vqz::Resolution>) {
  log_not_built_once("Screen capture");
}
std::optional<vqz::CursorData> ProgramSessionServices::cursor_data(std::uint64_t) {
  log_not_built_once("Input injection");
  return std::nullopt;
}

}  // namespace libquorvane::server::interfaces
