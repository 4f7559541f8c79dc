#include "src/main/server_interfaces_wiring.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <vector>

#include "src/internal_relay/host_views/host_views.h"
#include "src/ipc/fake_desktop_session_source.h"
#include "src/main/server_connection_wiring.h"
#include "src/main/server_registries_wiring.h"
#include "src/server/connection/connection.h"

namespace quorvane {
namespace {

namespace interfaces = libquorvane::server::interfaces;

// Every connection reaches the one set the wiring built: the same terminal services (their
// session table outlives each connection), and the agent tables the logon host fills are the
// ones a connection reads the agents' names from.
TEST(ServerInterfacesWiring, EveryConnectionSharesTheOneSet) {
  libquorvane::clipboard::ClipboardWriter writer([](const std::vector<vqz::Clipboard>&, bool) {});
  libquorvane::vqzs_http::ApiSync api_sync;
  libquorvane::server::audio_service::AudioInputRecord audio_input;
  libquorvane::ipc::testing::FakeDesktopSessionSource desktop;
  const interfaces::ServerNeighbours neighbours = wire_server_interfaces(
      writer, api_sync, audio_input,
      std::make_shared<libquorvane::server::terminal_service::TerminalHost>(), desktop);
  EXPECT_TRUE(neighbours.displays && neighbours.video && neighbours.input &&
              neighbours.host_views && neighbours.automation && neighbours.audio_input &&
              neighbours.audio_playback && neighbours.cursor_overlay && neighbours.privacy_mode &&
              neighbours.api_events && neighbours.session_services && neighbours.session_teardown &&
              neighbours.terminal_services && neighbours.logon_host);

  interfaces::AgentLogon logon;
  logon.conn_id = 41;
  logon.label = "build-agent";
  logon.title = "Build agent";
  logon.category = "Terminal";
  logon.text = "agent (41)";
  neighbours.logon_host->record_agent_logon(logon);

  vqz_common::runtime::BlockingPool pool(
      libquorvane::server::connection::ConnectionLanes::kThreads);
  const libquorvane::server::connection::ConnectionLanes lanes(pool);
  const auto registries = std::make_shared<libquorvane::server::connection::ConnectionRegistries>();
  ServerLoginRecords records;
  const auto first =
      server_connection_deps(lanes, nullptr, neighbours, registries, records, desktop);
  const auto second =
      server_connection_deps(lanes, nullptr, neighbours, registries, records, desktop);
  EXPECT_EQ(first.terminal_services, neighbours.terminal_services);
  EXPECT_EQ(second.terminal_services, neighbours.terminal_services);
  EXPECT_EQ(first.session_services, second.session_services);
  EXPECT_EQ(first.registries, registries);
  EXPECT_EQ(first.file_view, second.file_view);
  EXPECT_EQ(first.agent_activity.peer_name(41), "build-agent");
  EXPECT_EQ(second.agent_activity.peer_name(41), "build-agent");
  // The logon reached the one activity log, with its title and session record.
  auto* views =
      dynamic_cast<libquorvane::internal_relay::RecordingHostViews*>(neighbours.host_views.get());
  ASSERT_NE(views, nullptr);
  EXPECT_EQ(views->records().activity.agent_title("build-agent"), "Build agent");
  ASSERT_EQ(views->records().activity.sessions().size(), 1u);
  EXPECT_EQ(views->records().activity.sessions()[0].peer_name, "build-agent");
  EXPECT_EQ(views->records().activity.sessions()[0].kind, "Terminal");
}

// The terminals a connection opens and those the IPC endpoint counts are of the one host the
// program's records hold.
TEST(ServerInterfacesWiring, TheIpcCountsTheConnectionsTerminals) {
  libquorvane::clipboard::ClipboardWriter writer([](const std::vector<vqz::Clipboard>&, bool) {});
  const vqz_common::transport::Connector connector;
  ServerRegistries registries(connector);
  libquorvane::ipc::testing::FakeDesktopSessionSource desktop;
  const interfaces::ServerNeighbours neighbours = wire_server_interfaces(
      writer, registries.api_sync, registries.audio_input, registries.terminals, desktop);
  auto& ipc_sessions = registries.ipc.services().sessions;
  EXPECT_EQ(ipc_sessions.terminal_session_count(), 0u);
  neighbours.terminal_services->attach("wired-terminals", false, "peer");
  EXPECT_EQ(ipc_sessions.terminal_session_count(), 1u);
  libquorvane::server::terminal_service::terminal_service_remove(*registries.terminals,
                                                                 "wired-terminals");
  EXPECT_EQ(ipc_sessions.terminal_session_count(), 0u);
}

// The protocol the wiring hands out renders what the connections' host views record, and the
// IPC endpoint answers its keys once it has the renderer.
TEST(ServerInterfacesWiring, TheProtocolRendersTheHostViewsAndTheIpcAnswersIt) {
  libquorvane::clipboard::ClipboardWriter writer([](const std::vector<vqz::Clipboard>&, bool) {});
  const vqz_common::transport::Connector connector;
  ServerRegistries registries(connector);
  libquorvane::ipc::testing::FakeDesktopSessionSource desktop;
  std::shared_ptr<libquorvane::internal_relay::HostProtocol> protocol;
  const interfaces::ServerNeighbours neighbours =
      wire_server_interfaces(writer, registries.api_sync, registries.audio_input,
                             registries.terminals, desktop, nullptr, &protocol);
  ASSERT_NE(protocol, nullptr);
  auto& rendezvous = registries.ipc.services().rendezvous;
  EXPECT_EQ(rendezvous.internal_protocol_item("internal-protocol-parts"), std::nullopt);
  registries.ipc.rendezvous().set_protocol_renderer(&protocol->renderer);

  neighbours.host_views->log_activity(
      3, {.agent = false, .action = interfaces::ScreenCapture{.display = 1}});
  const auto parts = rendezvous.internal_protocol_item("internal-protocol-parts");
  ASSERT_TRUE(parts.has_value());
  EXPECT_NE(parts->find("Bildschirmaufnahme"), std::string::npos) << *parts;
  EXPECT_EQ(rendezvous.internal_protocol_item("internal-protocol-version"),
            protocol->renderer.protocol_version());
  EXPECT_EQ(rendezvous.internal_protocol_item("internal-protocol-unknown"), std::nullopt);
}

// The connection error the IPC endpoint answers comes from the records the mediators and the
// relay acceptance write into.
TEST(ServerInterfacesWiring, TheIpcShowsTheErrorsOfTheRecords) {
  const vqz_common::transport::Connector connector;
  ServerRegistries registries(connector);
  auto& host = registries.ipc.services().host;
  EXPECT_EQ(host.connection_error_text(), "");
  registries.relay_state.set_server_state_text("Connection refused");
  EXPECT_EQ(host.connection_error_text(), "Die Verbindung über den Relay-Server " +
                                              libquorvane::internal_relay::relay_server_address() +
                                              " ist fehlgeschlagen. Ursache: Connection refused");
  registries.mediator.set_connection_error("timeout");
  EXPECT_TRUE(host.connection_error_text().starts_with("Der Kennungsserver "));
  registries.mediator.set_connection_error("");
  registries.relay_state.set_server_state_text("");
  EXPECT_EQ(host.connection_error_text(), "");
}

// The IPC's end of all sessions reaches the registry every connection registers in.
TEST(ServerInterfacesWiring, TheIpcEndsTheRegisteredSessions) {
  const vqz_common::transport::Connector connector;
  ServerRegistries registries(connector);
  boost::asio::io_context io;
  auto channel =
      vqz_common::runtime::make_unbounded_channel<libquorvane::ipc::Data>(io.get_executor());
  registries.sessions->register_session(7, channel.sender);
  registries.ipc.services().sessions.end_all_sessions();
  EXPECT_EQ(channel.receiver.try_receive(),
            libquorvane::ipc::Data{libquorvane::ipc::data::Close{}});
  registries.sessions->unregister_session(7);
  channel.sender.reset();
  EXPECT_TRUE(channel.receiver.closed());
}

}  // namespace
}  // namespace quorvane
