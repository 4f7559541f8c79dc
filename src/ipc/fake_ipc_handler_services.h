#pragma once

// Fakes of the subsystems the request handler is handed. Each answer is a field the test sets;
// each action appends one line to an event file, so that the calls of a server running in a
// child process reach the test.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/ipc/ipc_handler_services.h"

namespace libquorvane::ipc::testing {

class EventFile {
 public:
  EventFile() = default;  // records nothing
  explicit EventFile(std::filesystem::path path) : path_(std::move(path)) {}
  void note(std::string_view line) const;
  std::vector<std::string> lines() const;

 private:
  std::filesystem::path path_;
};

class FakeSessionRegistry : public SessionRegistry {
 public:
  explicit FakeSessionRegistry(const EventFile& events) : events_(events) {}
  std::size_t session_count() override { return sessions; }
  std::optional<bool> remote_modify_state() override { return remote_modify; }
  void end_all_sessions() override { events_.note("end-sessions"); }
  std::size_t terminal_session_count() override { return terminal_sessions; }

  std::size_t sessions = 0;
  std::size_t terminal_sessions = 0;
  std::optional<bool> remote_modify;

 private:
  const EventFile& events_;
};

class FakeAudioControl : public AudioControl {
 public:
  explicit FakeAudioControl(const EventFile& events) : events_(events) {}
  std::optional<std::string> voice_call_input() override { return voice_input; }
  void switch_audio_input(const std::string& input, bool restart) override;
  void restart_audio_service() override { events_.note("audio-restart"); }

  std::optional<std::string> voice_input;

 private:
  const EventFile& events_;
};

class FakeRendezvousControl : public RendezvousControl {
 public:
  explicit FakeRendezvousControl(const EventFile& events) : events_(events) {}
  void restart_mediator() override { events_.note("mediator-restart"); }
  void clear_deployment_required() override { events_.note("deployed"); }
  void start_rendezvous_server_test() override { events_.note("rendezvous-test"); }
  void start_nat_test() override { events_.note("nat-test"); }
  bool sync_config_snapshot() override { return synced; }
  std::optional<std::string> internal_protocol_item(std::string_view name) override;
  std::int64_t latest_online_time() override { return online_time; }

  bool synced = false;
  std::optional<std::string> protocol_version;  // the "internal-protocol-version" item
  std::int64_t online_time = 0;

 private:
  const EventFile& events_;
};

class FakeHostStatus : public HostStatus {
 public:
  // With `stall_fifo` set, it first opens that FIFO for reading: it answers only once a writer
  // opens the FIFO (never, while nobody does), as a "systemctl" that hangs would.
  std::string host_status_json() override;
  std::string connection_error_text() override { return connection_error; }

  std::string status_json;
  std::string connection_error;
  std::filesystem::path stall_fifo;
};

// exit_process stays the real one: the tests watch the server child's exit status.
class FakePlatformControl : public PlatformControl {
 public:
  explicit FakePlatformControl(const EventFile& events) : events_(events) {}
  void privacy_mode_impl_lookup(const std::string& key) override;
  void turn_off_privacy_mode() override { events_.note("privacy-off"); }
  bool rdp_session_present() override { return rdp_session; }
  void reset_wayland_capture() override { events_.note("reset-capture"); }
  void fix_key_down_timeout_at_exit() override { events_.note("release-keys"); }
  void spawn_no_server_process() override { events_.note("spawn-no-server"); }
  bool is_custom_app_name() override {
    return custom_app_name.value_or(PlatformControl::is_custom_app_name());
  }

  bool rdp_session = false;
  std::optional<bool> custom_app_name;  // none: the real answer

 private:
  const EventFile& events_;
};

class FakeWindowControl : public WindowControl {
 public:
  explicit FakeWindowControl(const EventFile& events) : events_(events) {}
  void quit_main_loop() override { events_.note("quit-main-loop"); }
  void start_cursor_highlight(bool on) override {
    events_.note(on ? "highlight-on" : "highlight-off");
  }

 private:
  const EventFile& events_;
};

// One fake of each, all noting into the same file; neutral answers until a test sets them.
struct FakeIpcServices {
  explicit FakeIpcServices(std::filesystem::path events_file = {})
      : events(std::move(events_file)) {}
  FakeIpcServices(const FakeIpcServices&) = delete;
  FakeIpcServices& operator=(const FakeIpcServices&) = delete;

  IpcHandlerServices services() {
    return IpcHandlerServices{.sessions = sessions,
                              .audio = audio,
                              .rendezvous = rendezvous,
                              .host = host,
                              .platform = platform,
                              .windows = windows,
                              .activity = activity};
  }

  EventFile events;
  FakeSessionRegistry sessions{events};
  FakeAudioControl audio{events};
  FakeRendezvousControl rendezvous{events};
  FakeHostStatus host;
  FakePlatformControl platform{events};
  FakeWindowControl windows{events};
  ServerActivity activity;
};

}  // namespace libquorvane::ipc::testing
