#include "src/server/interfaces/session_services.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>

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
std::optional<std::string> ProgramSessionServices::remote_quit_refusal(std::int32_t, bool agent) {
  if (quit_) return quit_->remote_quit_refusal(agent);
  log_not_built_once("Remote quit");
  return "quitting the host is not built in this program yet";
}
void ProgramSessionServices::quit_host() {
  if (quit_) {
    quit_->handle_remote_quit();
    return;
  }
  log_not_built_once("Remote quit");
}
void ProgramSessionServices::privacy_mode_on(PrivacyModeOn request) {
  if (!request.executor || !request.reply_to) return;
  auto run = [](PrivacyModeOn r) -> boost::asio::awaitable<void> {
    vqz::Message reply = co_await privacy_mode::handle_privacy_mode_on(
        privacy_mode::process_privacy_mode(), {r.conn_id, r.conn_type, r.permitted},
        std::move(r.impl_key), std::move(r.authorised));
    // A closed queue means the connection has ended; the reply has nobody to go to.
    (void)r.reply_to->try_send(service::QueuedMessage{
        std::chrono::steady_clock::now(), std::make_shared<const vqz::Message>(std::move(reply))});
  };
  auto executor = request.executor;
  boost::asio::co_spawn(executor, run(std::move(request)), boost::asio::detached);
}
void ProgramSessionServices::port_forward_channel(std::int32_t, const vqz::PortForwardChannel&) {
  log_not_built_once("Multiplexed port forward");
}
void ProgramSessionServices::process_request(const ProcessRunOrigin& origin,
                                             const vqz::ProcessRequest& request) {
  if (processes_) {
    processes_->process_request(origin, request);
    return;
  }
  log_not_built_once("Process runner");
}
void ProgramSessionServices::end_process_runs(std::int32_t conn_id) {
  if (processes_) processes_->end_runs_of(conn_id);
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
