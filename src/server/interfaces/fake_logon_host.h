#pragma once

// A host for logon tests: every fact settable, every call recorded.

#include <mutex>
#include <string>
#include <vector>

#include "libs/base/call_log_test_support.h"
#include "src/server/interfaces/logon_host.h"

namespace libquorvane::server::interfaces {

class FakeLogonHost final : public LogonHost, public base::testing::CallLog {
 public:
  std::string username = "alice";
  bool nologin = false;
  std::string server = "x11";
  bool greeter_wayland = false;
  std::optional<std::string> hostname = std::string("Desk-01");
  vqz::SupportedEncoding encoding;
  base::Result<std::vector<DisplayEntry>> displays = std::vector<DisplayEntry>{};
  std::optional<std::vector<vqz::Resolution>> display_resolutions;
  std::vector<vqz::DisplayInfo> camera_list;
  std::optional<vqz::Resolution> first_camera_resolution;
  std::optional<vqz::MessageBox> notice;
  base::Result<void> capture_setup = {};

  std::string active_username() override { return username; }
  bool is_nologin_shell_user() override { return nologin; }
  std::string display_server() override { return server; }
  bool is_login_screen_wayland() override { return greeter_wayland; }
  std::optional<std::string> host_name() override { return hostname; }
  vqz::SupportedEncoding supported_encoding() override { return encoding; }
  void encoder_update_format(std::int32_t conn_id,
                             std::optional<vqz::SupportedDecoding> decoding) override {
    record((decoding ? "Update " : "NewOnlyVP9 ") + std::to_string(conn_id));
  }
  void register_video_quality(std::int32_t conn_id, bool abr) override {
    record("quality " + std::to_string(conn_id) + (abr ? " abr" : " fixed"));
  }
  boost::asio::awaitable<base::Result<void>> capture_session_setup() override {
    record("capture_session_setup");
    co_return capture_setup;
  }
  base::Result<std::vector<DisplayEntry>> display_list() override {
    record("display_list");
    return displays;
  }
  std::vector<vqz::DisplayInfo> display_list_update(std::vector<DisplayEntry> list) override {
    record("display_list_update " + std::to_string(list.size()));
    std::vector<vqz::DisplayInfo> out;
    for (auto& entry : list) out.push_back(std::move(entry.info));
    return out;
  }
  std::optional<std::vector<vqz::Resolution>> resolutions(std::string_view name) override {
    record("resolutions " + std::string(name));
    return display_resolutions;
  }
  std::vector<vqz::DisplayInfo> cameras() override { return camera_list; }
  std::optional<vqz::Resolution> camera_resolution(std::size_t) override {
    return first_camera_resolution;
  }
  std::optional<vqz::MessageBox> wayland_screen_notice() override { return notice; }
  void remove_wallpaper() override { record("wallpaper"); }
  void record_agent_logon(const AgentLogon& logon) override {
    {
      std::lock_guard lock(mutex_);
      agent_logons_.push_back(logon);
    }
    record("agent " + std::to_string(logon.conn_id));
  }

  std::vector<AgentLogon> agent_logons() {
    std::lock_guard lock(mutex_);
    return agent_logons_;
  }

 private:
  std::mutex mutex_;
  std::vector<AgentLogon> agent_logons_;
};

}  // namespace libquorvane::server::interfaces
