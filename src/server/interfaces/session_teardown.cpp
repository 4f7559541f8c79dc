#include "src/server/interfaces/session_teardown.h"

#include <atomic>

#include "libs/vqz_common/log/log.h"

namespace libquorvane::server::interfaces {
namespace {

constexpr std::string_view kTarget = "libquorvane::server::interfaces";

void not_built(std::atomic<bool>& said, std::string_view facility) {
  if (!said.exchange(true)) LOG_INFO(kTarget, "{} is not built in this program yet", facility);
}

// Nothing of these subsystems runs in this program, so no session changed anything: there is
// nothing to forget, restore or close.
class ProgramSessionTeardown final : public SessionTeardown {
 public:
  void remove_codec_preferences(std::int32_t) override { not_built(codec_, "codec negotiation"); }
  void video_quality_on_connection_close(std::int32_t) override {
    not_built(quality_, "video quality state");
  }
  void set_connection_flag(std::int32_t, bool) override { not_built(input_, "input service"); }
  void clear_wallpaper() override { not_built(wallpaper_, "wallpaper remover"); }
  std::vector<ChangedResolution> changed_resolutions() override {
    not_built(resolutions_, "changed-resolution table");
    return {};
  }
  void clear_changed_resolutions() override {}
  base::Result<void> change_resolution(const std::string&, std::int32_t, std::int32_t) override {
    return base::make_error("display resolution change is not built in this program yet");
  }
  bool has_portal_session() override {
    not_built(portal_, "portal session");
    return false;
  }
  void close_portal_session() override {}
  void remove_whiteboard_item(const std::string&) override {
    not_built(whiteboard_, "whiteboard overlay");
  }

 private:
  std::atomic<bool> codec_{false}, quality_{false}, input_{false}, wallpaper_{false},
      resolutions_{false}, portal_{false}, whiteboard_{false};
};

}  // namespace

std::shared_ptr<SessionTeardown> program_session_teardown() {
  static const std::shared_ptr<SessionTeardown> instance =
      std::make_shared<ProgramSessionTeardown>();
  return instance;
}

}  // namespace libquorvane::server::interfaces
