#include "src/server/interfaces/session_services.h"

#include "src/clipboard/program_clipboard.h"
#include "src/server/interfaces/not_built.h"

namespace libquorvane::server::interfaces {
namespace {

class ProgramSessionServices final : public SessionServices {
 public:
  void apply_clipboards(std::vector<vqz::Clipboard> clipboards) override {
    clipboard::program_clipboard_writer().post(std::move(clipboards), false);
  }
  base::Result<void> restart(int) override {
    log_not_built_once("Platform restart");
    return std::unexpected(base::Error("restart is not built in this program yet"));
  }
  std::optional<std::string> remote_quit_refusal(std::int32_t, bool) override {
    log_not_built_once("Remote quit");
    return "quitting the host is not built in this program yet";
  }
  void quit_host() override { log_not_built_once("Remote quit"); }
  void privacy_mode_on(std::int32_t, const std::string&) override {
    log_not_built_once("privacy mode");
  }
  void port_forward_channel(std::int32_t, const vqz::PortForwardChannel&) override {
    log_not_built_once("Multiplexed port forward");
  }
  void process_request(std::int32_t, const vqz::ProcessRequest&) override {
    log_not_built_once("Process runner");
  }
  void register_screenshot(bool, std::int32_t, std::string,
                           std::shared_ptr<service::MessageSender>) override {
    log_not_built_once("Video streaming");
  }
  void video_received(std::int32_t, std::int64_t) override {
    log_not_built_once("Video streaming");
  }
  std::optional<vqz::Message> display_info(std::int32_t, bool) override {
    log_not_built_once("Screen capture");
    return std::nullopt;
  }
  void change_resolution(std::int32_t, std::optional<std::int32_t>,
                         std::optional<vqz::Resolution>) override {
    log_not_built_once("Screen capture");
  }
  std::optional<vqz::CursorData> cursor_data(std::uint64_t) override {
    log_not_built_once("Input injection");
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<SessionServices> program_session_services() {
  return std::make_shared<ProgramSessionServices>();
}

}  // namespace libquorvane::server::interfaces
