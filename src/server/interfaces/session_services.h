#pragma once

// What an authorised session's messages reach beyond the video, input and file paths: the
// peer's clipboard written to this desktop (on a thread of its own), the platform's restart,
// the remote quit of the host program and privacy mode's switch-on, the multiplexed port
// forward and the process runner, the screenshot registry and the video acknowledgement, the
// display information, resolution changes, and the input service's cursor cache.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "proto/message.pb.h"
#include "src/clipboard/clipboard_writer.h"
#include "src/privacy_mode/privacy_mode.h"
#include "src/server/interfaces/remote_quit.h"
#include "src/server/service/service.h"

namespace libquorvane::server::interfaces {

// A connection's request to turn privacy mode on: who asks (its authorised type and the
// connection manager's permission), the key the peer named (it only travels back), where the
// handler runs and where its one reply goes, and the server's list of authorised connections
// (the others are closed once the mode is on).
struct PrivacyModeOn {
  std::int32_t conn_id = 0;
  std::uint8_t conn_type = 255;
  bool permitted = false;
  std::string impl_key;
  boost::asio::any_io_executor executor;
  std::shared_ptr<service::MessageSender> reply_to;
  std::shared_ptr<privacy_mode::AuthorisedConnections> authorised;
};

// Where a connection's process request comes from: the connection, the sending end of its
// outgoing queue (the runs' answers go there, in order), and whether it is a terminal
// connection whose shell runs with this program's own account (the only kind that may start
// commands without a terminal).
struct ProcessRunOrigin {
  std::int32_t conn_id = 0;
  std::shared_ptr<service::MessageSender> outbound;
  bool terminal = false;
  bool own_account = false;
};

// The commands without a terminal that peers start and cancel.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual void process_request(const ProcessRunOrigin& origin,
                               const vqz::ProcessRequest& request) = 0;
  // The connection has ended: its commands still running are cancelled as its peer's cancel
  // would, since nobody is left to see their output or to cancel them.
  virtual void end_runs_of(std::int32_t conn_id) = 0;
};

class SessionServices {
 public:
  virtual ~SessionServices() = default;

  // Writes the clipboards to the local clipboard on a thread of its own; returns at once.
  virtual void apply_clipboards(std::vector<vqz::Clipboard> clipboards) = 0;

  // The platform's restart requests, tried in order (kRestartRequests of them).
  static constexpr int kRestartRequests = 2;
  virtual base::Result<void> restart(int request) = 0;

  // None when the peer may quit the host program; otherwise why not.
  virtual std::optional<std::string> remote_quit_refusal(std::int32_t conn_id, bool agent) = 0;
  // Ends the host program.
  virtual void quit_host() = 0;

  // Turns privacy mode on for the connection; returns at once, the reply goes to the peer later.
  virtual void privacy_mode_on(PrivacyModeOn request) = 0;

  // The connection's multiplexed port forward and process runner.
  virtual void port_forward_channel(std::int32_t conn_id,
                                    const vqz::PortForwardChannel& channel) = 0;
  virtual void process_request(const ProcessRunOrigin& origin,
                               const vqz::ProcessRequest& request) = 0;
  // The connection's commands still running end (ProcessRunner::end_runs_of).
  virtual void end_process_runs(std::int32_t conn_id) = 0;

  // The next frame of the display (or camera) is answered with a ScreenshotResponse on
  // `outbound`.
  virtual void register_screenshot(bool camera, std::int32_t display, std::string sid,
                                   std::shared_ptr<service::MessageSender> outbound) = 0;
  // The peer received video (milliseconds since the Unix epoch).
  virtual void video_received(std::int32_t conn_id, std::int64_t at_ms) = 0;

  // The display (or camera) information message of one display; none when it does not exist.
  virtual std::optional<vqz::Message> display_info(std::int32_t display, bool camera) = 0;
  // Changes a display's resolution (`display` none: the current display `current`); none
  // restores its default.
  virtual void change_resolution(std::int32_t current, std::optional<std::int32_t> display,
                                 std::optional<vqz::Resolution> resolution) = 0;

  // The input service's cached cursor image of that id.
  virtual std::optional<vqz::CursorData> cursor_data(std::uint64_t id) = 0;
};

// The peer's clipboards go to `writer`, privacy mode to the process's (src/privacy_mode) and
// restarts to the platform (logind, then systemctl), the quit to `quit` (none: refused as not
// built) and the process requests to `processes` (none: not built); the rest is not built yet:
// nothing is registered, no display information and no cursor image.
class ProgramSessionServices final : public SessionServices {
 public:
  explicit ProgramSessionServices(clipboard::ClipboardWriter& writer,
                                  std::shared_ptr<RemoteQuit> quit = nullptr,
                                  std::shared_ptr<ProcessRunner> processes = nullptr)
      : writer_(writer), quit_(std::move(quit)), processes_(std::move(processes)) {}

  void apply_clipboards(std::vector<vqz::Clipboard> clipboards) override;
  base::Result<void> restart(int request) override;
  std::optional<std::string> remote_quit_refusal(std::int32_t conn_id, bool agent) override;
  void quit_host() override;
  void privacy_mode_on(PrivacyModeOn request) override;
  void port_forward_channel(std::int32_t conn_id, const vqz::PortForwardChannel& channel) override;
  void process_request(const ProcessRunOrigin& origin, const vqz::ProcessRequest& request) override;
  void end_process_runs(std::int32_t conn_id) override;
  void register_screenshot(bool camera, std::int32_t display, std::string sid,
                           std::shared_ptr<service::MessageSender> outbound) override;
  void video_received(std::int32_t conn_id, std::int64_t at_ms) override;
  std::optional<vqz::Message> display_info(std::int32_t display, bool camera) override;
  void change_resolution(std::int32_t current, std::optional<std::int32_t> display,
                         std::optional<vqz::Resolution> resolution) override;
  std::optional<vqz::CursorData> cursor_data(std::uint64_t id) override;

 private:
  clipboard::ClipboardWriter& writer_;
  std::shared_ptr<RemoteQuit> quit_;
  std::shared_ptr<ProcessRunner> processes_;
};

}  // namespace libquorvane::server::interfaces
