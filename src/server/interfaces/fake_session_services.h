#pragma once

#include <map>
#include <string>
#include <vector>

#include "libs/base/call_log_test_support.h"
#include "src/server/interfaces/session_services.h"

namespace libquorvane::server::interfaces {

// Records every call as a line of text; the answers are set by the test.
class FakeSessionServices final : public SessionServices, public base::testing::CallLog {
 public:
  void apply_clipboards(std::vector<vqz::Clipboard> clipboards) override {
    record("clipboards " + std::to_string(clipboards.size()));
  }
  base::Result<void> restart(int request) override {
    record("restart " + std::to_string(request));
    if (request < static_cast<int>(restart_errors.size()) && !restart_errors[request].empty())
      return std::unexpected(base::Error(restart_errors[request]));
    return {};
  }
  std::optional<std::string> remote_quit_refusal(std::int32_t conn_id, bool agent) override {
    record("quit check " + std::to_string(conn_id) + (agent ? " agent" : ""));
    return quit_refusal;
  }
  void quit_host() override { record("quit"); }
  void privacy_mode_on(PrivacyModeOn request) override {
    record("privacy on " + std::to_string(request.conn_id) + " " + request.impl_key);
  }
  void port_forward_channel(std::int32_t conn_id, const vqz::PortForwardChannel&) override {
    record("port forward " + std::to_string(conn_id));
  }
  void process_request(const ProcessRunOrigin& origin, const vqz::ProcessRequest&) override {
    record("process " + std::to_string(origin.conn_id) + (origin.terminal ? " terminal" : "") +
           (origin.own_account ? " own" : "") + (origin.outbound ? "" : " no-sender"));
  }
  void end_process_runs(std::int32_t conn_id) override {
    record("processes end " + std::to_string(conn_id));
  }
  void register_screenshot(bool camera, std::int32_t display, std::string sid,
                           std::shared_ptr<service::MessageSender> outbound) override {
    record(std::string("screenshot ") + (camera ? "camera " : "display ") +
           std::to_string(display) + " " + sid + (outbound ? "" : " no-sender"));
  }
  void video_received(std::int32_t conn_id, std::int64_t) override {
    record("video received " + std::to_string(conn_id));
  }
  std::optional<vqz::Message> display_info(std::int32_t display, bool camera) override {
    record("display info " + std::to_string(display) + (camera ? " camera" : ""));
    auto found = info.find(display);
    if (found == info.end()) return std::nullopt;
    return found->second;
  }
  void change_resolution(std::int32_t current, std::optional<std::int32_t> display,
                         std::optional<vqz::Resolution> resolution) override {
    record("resolution " + std::to_string(current) + " " +
           (display ? std::to_string(*display) : "current") + " " +
           (resolution
                ? std::to_string(resolution->width) + "x" + std::to_string(resolution->height)
                : "default"));
  }
  std::optional<vqz::CursorData> cursor_data(std::uint64_t id) override {
    record("cursor " + std::to_string(id));
    auto found = cursors.find(id);
    if (found == cursors.end()) return std::nullopt;
    return found->second;
  }

  std::vector<std::string> restart_errors;
  std::optional<std::string> quit_refusal;
  std::map<std::int32_t, vqz::Message> info;
  std::map<std::uint64_t, vqz::CursorData> cursors;
};

}  // namespace libquorvane::server::interfaces
