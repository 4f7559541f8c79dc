#include "src/server/start/server_ipc_services.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/internal_relay/host_views/fake_protocol_source.h"
#include "src/privacy_mode/fake_privacy_mode_impl.h"
#include "src/rendezvous_mediator/mediator_state.h"
#include "src/server/audio_service/audio_service.h"
#include "src/server/connection/input_rules.h"
#include "src/server/interfaces/fake_input.h"
#include "src/server/relay_accept.h"
#include "src/vqzs_http/heartbeat.h"

namespace libquorvane::server {
namespace {

namespace mediator = rendezvous_mediator;
using vqz_common::log::LogCapture;

class ServerIpcServicesTest : public vqz_common::config::testing::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    clear_state();
  }
  void TearDown() override {
    clear_state();
    ConfigFixture::TearDown();
  }
  void clear_state() { relay_state_.set_server_state_text(""); }
  bool both_restart_flags() const {
    return mediator_.should_stop() && mediator_.restart_requested();
  }

  std::shared_ptr<connection::ConnectionRegistries> registries_ =
      std::make_shared<connection::ConnectionRegistries>();
  // The input side's own release at exit, counted.
  int input_releases_ = 0;
  int main_loop_quits_ = 0;
  vqzs_http::ApiSync api_sync_;
  mediator::OnlineTimes online_times_;
  mediator::MediatorState mediator_;
  audio_service::AudioInputRecord audio_input_;
  const vqz_common::transport::Connector connector_;
  RelayState relay_state_;
  common::NatTestRunner nat_test_{connector_};
  ServerIpcServices ipc_{
      *registries_,
      nullptr,
      ServerPlatformSides{{}, {}, [this] { ++input_releases_; }, [this] { ++main_loop_quits_; }},
      std::make_shared<interfaces::ProgramHostViews>(),
      api_sync_,
      online_times_,
      mediator_,
      audio_input_,
      {connector_, relay_state_, nat_test_}};
};

// The texts composed above the server reach the handler as the wiring hands them in.
TEST_F(ServerIpcServicesTest, HostTextsAreTheWiringsOnes) {
  auto services = ipc_.services();
  EXPECT_EQ(services.host.host_status_json(), "");
  EXPECT_EQ(services.host.connection_error_text(), "");
  ipc_.host().set_status_json([] { return std::string("{}"); });
  ipc_.host().set_connection_error_text([] { return std::string("kein Server"); });
  EXPECT_EQ(services.host.host_status_json(), "{}");
  EXPECT_EQ(services.host.connection_error_text(), "kein Server");
}

TEST_F(ServerIpcServicesTest, StateReadsAndClearsAnswerFromTheProcessState) {
  auto services = ipc_.services();
  auto& rendezvous = services.rendezvous;
  EXPECT_EQ(rendezvous.latest_online_time(), 0);
  online_times_.note("a:21116", 1'700'000'000'500);
  online_times_.note("b:21116", 1'700'000'000'900);
  online_times_.note("a:21116", 1'700'000'000'700);
  EXPECT_EQ(rendezvous.latest_online_time(), 1'700'000'000'900);

  EXPECT_FALSE(rendezvous.sync_config_snapshot());
  api_sync_.set_snapshot(true);
  EXPECT_TRUE(rendezvous.sync_config_snapshot());

  mediator_.set_deployment_required(true);
  rendezvous.clear_deployment_required();
  EXPECT_FALSE(mediator_.deployment_required());
  // Before the host views' renderer is set the server keeps no protocol items; then it answers
  // the protocol keys with what the renderer gives locally, and no other key.
  EXPECT_EQ(rendezvous.internal_protocol_item("internal-protocol-version"), std::nullopt);
  internal_relay::FakeProtocolSource lists;
  lists.revision = {1, 0, 2, 0, 3};
  lists.terminals = {
      internal_relay::TerminalViewRow{"02.03.2026 um 09:00:00", "Agent", {"motd"}, {}, true}};
  internal_relay::AgentRegistry agents;
  internal_relay::ProtocolRenderer renderer(lists, agents);
  ipc_.rendezvous().set_protocol_renderer(&renderer);
  EXPECT_EQ(rendezvous.internal_protocol_item("internal-protocol-version"), "1-0-2-0-3");
  const auto parts = rendezvous.internal_protocol_item("internal-protocol-parts");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(internal_relay::parse_protocol_parts_json(*parts), renderer.render_protocol_html());
  const auto text = rendezvous.internal_protocol_item("internal-protocol-text");
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("==== Terminal geöffnet am 02.03.2026 um 09:00:00 Uhr   ·   Agent ====\r\n"
                       "motd\r\n"),
            std::string::npos);
  EXPECT_EQ(rendezvous.internal_protocol_item("internal-protocol-other"), std::nullopt);
  ipc_.rendezvous().set_protocol_renderer(nullptr);
}

// The interrupt path's key release reaches the connections: a modifier a peer holds is released
// on its input queue.
TEST_F(ServerIpcServicesTest, KeyReleaseAtExitReleasesHeldModifiers) {
  namespace conn_ns = connection;
  boost::asio::io_context io;
  auto input = std::make_shared<interfaces::FakeInput>();
  input->key_numbers = {{50, 9}};
  conn_ns::ConnectionDeps deps;
  deps.input = input;
  deps.registries = registries_;
  conn_ns::Connection conn(conn_ns::ConnectionArgs{}, std::move(deps), io.get_executor());
  auto channel = interfaces::make_input_queue();
  conn.input_writer = std::move(channel.writer);
  conn.input_tx = std::move(channel.sender);
  vqz::KeyEvent shift;
  shift.mode = vqz::KeyboardMode::Map;
  shift.down = true;
  shift.set_chr(50);
  conn_ns::handle_key_event(conn, shift);
  ASSERT_TRUE(channel.receiver.try_receive());

  ipc_.services().platform.fix_key_down_timeout_at_exit();
  EXPECT_EQ(input_releases_, 1);
  const auto released = channel.receiver.try_receive();
  ASSERT_TRUE(released);
  const auto& key = std::get<interfaces::KeyInput>(*released);
  EXPECT_FALSE(key.event.down);
  EXPECT_EQ(key.event.chr(), 50u);
  conn_ns::release_held_keys(conn);
}

// A close request in the main window's process ends the window's main loop.
TEST_F(ServerIpcServicesTest, TheWindowsMainLoopEndsThroughTheWindowControl) {
  ipc_.services().windows.quit_main_loop();
  EXPECT_EQ(main_loop_quits_, 1);
  ServerIpcServices without_window{*registries_,
                                   nullptr,
                                   {},
                                   std::make_shared<interfaces::ProgramHostViews>(),
                                   api_sync_,
                                   online_times_,
                                   mediator_,
                                   audio_input_,
                                   {connector_, relay_state_, nat_test_}};
  without_window.services().windows.quit_main_loop();  // no window: nothing
}

// The IPC's restart, a changed ID server option, and both restart paths log the mediator's line.
TEST_F(ServerIpcServicesTest, RestartsSetBothMediatorFlags) {
  LogCapture::get().take();
  ipc_.services().rendezvous.restart_mediator();
  EXPECT_TRUE(both_restart_flags());
  mediator_.clear_flags();

  const auto before = vqz_common::transport::OptionSnapshot::take();
  vqz_common::config::set_option("custom-rendezvous-server", "127.0.0.1:30000");
  vqz_common::transport::check_option_changes(before, ipc_.restart_targets(), nullptr);
  EXPECT_TRUE(both_restart_flags());
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "server restart"), 2u);

  // An unchanged option restarts nothing.
  mediator_.clear_flags();
  const auto same = vqz_common::transport::OptionSnapshot::take();
  vqz_common::transport::check_option_changes(same, ipc_.restart_targets(), nullptr);
  EXPECT_FALSE(mediator_.should_stop());
}

// The root's records synced in (the configuration sync's restart targets): a changed capture
// input restarts the audio service, a changed voice-call input becomes the service's.
TEST_F(ServerIpcServicesTest, AChangedAudioOptionReachesTheAudioService) {
  const auto before = vqz_common::transport::OptionSnapshot::take();
  vqz_common::config::set_option("audio-input", "Monitor of Null Output");
  vqz_common::transport::check_option_changes(before, ipc_.restart_targets(), nullptr);
  EXPECT_TRUE(audio_input_.restart_requested());
  EXPECT_FALSE(mediator_.should_stop());

  audio_input_.restart_begun();
  const auto again = vqz_common::transport::OptionSnapshot::take();
  vqz_common::config::set_option("voice-call-input", "Headset Microphone");
  vqz_common::transport::check_option_changes(again, ipc_.restart_targets(), nullptr);
  EXPECT_EQ(audio_input_.voice_call_input(), "Headset Microphone");
  EXPECT_TRUE(audio_input_.restart_requested());
}

// Writes to a pipe when destroyed, which exit() would do and the server's exit must not.
struct DestructorProbe {
  int fd = -1;
  ~DestructorProbe() {
    if (fd >= 0) (void)!::write(fd, "x", 1);
  }
};

TEST_F(ServerIpcServicesTest, VoiceCallInputGoesToTheAudioService) {
  auto services = ipc_.services();
  services.audio.switch_audio_input("Monitor of Null Output", true);
  EXPECT_EQ(services.audio.voice_call_input(), "Monitor of Null Output");
  EXPECT_EQ(audio_input_.voice_call_input(), "Monitor of Null Output");
  EXPECT_TRUE(audio_input_.restart_requested());
  audio_input_.switch_audio_input(std::nullopt, true);
  EXPECT_EQ(services.audio.voice_call_input(), std::nullopt);
}

TEST(ServerPlatformControlTest, ExitEndsWithTheCodeAndDestroysNothing) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    static DestructorProbe probe;
    probe.fd = pipe_fds[1];
    connection::ConnectionRegistries registries;
    ServerPlatformControl(ServerPlatformSides{}, registries.held_keys).exit_process(-1);
  }
  ::close(pipe_fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  char byte = 0;
  EXPECT_EQ(::read(pipe_fds[0], &byte, 1), 0) << "a static object was destroyed";
  ::close(pipe_fds[0]);
}

// A main window that served and is told to close starts the program again without a server of
// its own: here through the AppImage's AppRun, which writes down its arguments.
TEST(ServerPlatformControlTest, ANoServerProcessOfTheProgramIsStarted) {
  char folder[] = "/tmp/no-server-spawn-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::filesystem::path dir(folder);
  const std::filesystem::path record = dir / "arguments";
  {
    std::ofstream app_run(dir / "AppRun");
    app_run << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << ".part'\nmv '"
            << record.string() << ".part' '" << record.string() << "'\n";
  }
  std::filesystem::permissions(dir / "AppRun", std::filesystem::perms::owner_all);
  ::setenv("APPDIR", folder, 1);
  connection::ConnectionRegistries registries;
  ServerPlatformControl(ServerPlatformSides{}, registries.held_keys).spawn_no_server_process();
  ::unsetenv("APPDIR");
  // Bounded only so that a start that never comes ends the test.
  for (int i = 0; i < 600 && !std::filesystem::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream written(record);
  const std::string arguments((std::istreambuf_iterator<char>(written)),
                              std::istreambuf_iterator<char>());
  EXPECT_EQ(arguments, "--no-server\n");
  std::filesystem::remove_all(dir);
}

// The IPC server's two privacy-mode calls reach the process's privacy mode: a new option map's
// key switches to the implementation registered under it (an unknown key keeps it), and the
// close of the IPC channel turns it off for whoever holds it, as off by the peer.
TEST(ServerPlatformControlTest, PrivacyModeSwitchAndTurnOffReachTheProcesssPrivacyMode) {
  auto& registry = privacy_mode::process_privacy_mode();
  connection::ConnectionRegistries registries;
  ServerPlatformControl platform(ServerPlatformSides{}, registries.held_keys);
  platform.turn_off_privacy_mode();
  platform.privacy_mode_impl_lookup("privacy_mode_impl_ipc_test");
  EXPECT_EQ(registry.get_privacy_mode_impl(), std::nullopt);

  auto calls = std::make_shared<privacy_mode::FakePrivacyModeCalls>();
  registry.register_creator("privacy_mode_impl_ipc_test",
                            privacy_mode::fake_privacy_mode_creator(calls));
  platform.privacy_mode_impl_lookup("privacy_mode_impl_ipc_test");
  EXPECT_EQ(registry.get_privacy_mode_impl(), "privacy_mode_impl_ipc_test");
  platform.privacy_mode_impl_lookup("privacy_mode_impl_unknown");
  EXPECT_EQ(registry.get_privacy_mode_impl(), "privacy_mode_impl_ipc_test");
  platform.turn_off_privacy_mode();
  EXPECT_EQ(calls->lines(), (std::vector<std::string>{"off 0 by peer"}));
}

}  // namespace
}  // namespace libquorvane::server
