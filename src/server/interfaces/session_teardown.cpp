#include "src/server/interfaces/session_teardown.h"

#include "libs/vqz_common/log/log.h"
#include "src/platform/linux/desktop_checks.h"

namespace libquorvane::server::interfaces {
namespace {

constexpr std::string_view kTarget = "libquorvane::server::interfaces";

void not_built(std::atomic<bool>& said, std::string_view facility) {
  if (!said.exchange(true)) LOG_INFO(kTarget, "{} is not built in this program yet", facility);
}

}  // namespace

// Nothing of the other subsystems runs in this program, so no session changed anything there:
// nothing to forget, restore or close.
void ProgramSessionTeardown::remove_codec_preferences(std::int32_t) {
  not_built(codec_, "codec negotiation");
}
void ProgramSessionTeardown::video_quality_on_connection_close(std::int32_t) {
  not_built(quality_, "video quality state");
}
void ProgramSessionTeardown::set_connection_flag(std::int32_t, bool) {
  not_built(input_, "input service");
}
void ProgramSessionTeardown::clear_wallpaper() {
  platform::linux::program_wallpaper_holder().clear();
}
std::vector<ChangedResolution> ProgramSessionTeardown::changed_resolutions() {
  not_built(resolutions_, "changed-resolution table");
  return {};
}
base::Result<void> ProgramSessionTeardown::change_resolution(const std::string&, std::int32_t,
                                                             std::int32_t) {
  return base::make_error("display resolution change is not built in this program yet");
}
bool ProgramSessionTeardown::has_portal_session() {
  not_built(portal_, "portal session");
  return false;
}

}  // namespace libquorvane::server::interfaces
