#include "src/internal_relay/host_views/host_protocol.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "libs/base/clock.h"
#include "src/internal_relay/host_views/fake_protocol_source.h"

namespace libquorvane::internal_relay {
namespace {

namespace interfaces = server::interfaces;
namespace terminal = server::terminal_service;

constexpr const char* kKey = "ts_3f1c0b6e-0000-4000-8000-000000000002";
constexpr std::int32_t kConn = 7;

// The records a server process keeps, written as the connections' ports write them, and a
// terminal host fed as the terminal service feeds it.
struct Rig {
  Rig() {
    terminals->deps.activity_name = [](const std::string& key) {
      return key == kKey ? std::string("Agent <b>Eins</b>") : std::string();
    };
  }
  void terminal_output(std::string_view bytes) {
    std::lock_guard lock(terminals->views.mutex);
    auto& view = terminal::terminal_view_get_or_create(terminals->views, kKey, 1, 24, 80);
    terminal::terminal_view_feed(view, bytes);
    ++terminals->view_version;
  }
  void terminal_input(std::string_view typed) {
    terminal::terminal_view_record_input(*terminals, kKey, 1, 24, 80, typed);
  }

  base::FakeClock clock;
  interfaces::AgentActivity names;
  std::shared_ptr<HostViewRecords> records = std::make_shared<HostViewRecords>(names, clock);
  RecordingHostViews views{records};
  std::shared_ptr<terminal::TerminalHost> terminals = std::make_shared<terminal::TerminalHost>();
  HostProtocol protocol{records, terminals, clock};
};

TEST(HostProtocol, WhatTheConnectionsRecordAppearsInItsTabs) {
  Rig rig;
  interfaces::AgentLogon logon;
  logon.conn_id = kConn;
  logon.label = "Agent <img src=x onerror=alert(1)>";
  logon.title = "Wartung";
  logon.category = "Desktop";
  logon.text = "Agent (123456789)";
  rig.views.record_agent_logon(logon);
  rig.views.log_activity(kConn, {.agent = true, .action = interfaces::ScreenCapture{}});
  rig.views.begin_file_transfer_entry(kConn, 1, interfaces::FileDirection::kFromPeer,
                                      "/home/u/eingang", {{"bericht.pdf", 2048}});
  const auto run = rig.records->processes.add_process_view_entry(
      rig.records->activity.peer_name(kConn), "uname -a", "/srv");
  ProcessViewResult finished;
  finished.duration_ms = 1500;
  finished.has_exit_code = true;
  rig.records->processes.complete_process_view_entry(run, finished);
  rig.terminal_output("user@host:~$ ");
  rig.terminal_input("echo hallo-protokoll\r");
  rig.terminal_output("echo hallo-protokoll\r\nhallo-protokoll\r\nuser@host:~$ ");

  const ProtocolParts parts = rig.protocol.renderer.render_protocol_html();
  EXPECT_NE(parts.parts[0].find("echo hallo-protokoll"), std::string::npos) << parts.parts[0];
  EXPECT_NE(parts.parts[0].find("Agent &lt;b&gt;Eins&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(parts.parts[1].find("bericht.pdf"), std::string::npos) << parts.parts[1];
  EXPECT_NE(parts.parts[1].find("/home/u/eingang"), std::string::npos);
  EXPECT_NE(parts.parts[2].find("uname -a"), std::string::npos) << parts.parts[2];
  EXPECT_NE(parts.parts[3].find("Bildschirmaufnahme"), std::string::npos) << parts.parts[3];
  EXPECT_NE(parts.parts[4].find("Wartung"), std::string::npos) << parts.parts[4];
  EXPECT_TRUE(parts.busy[1]);  // the transfer has not ended
  for (const auto& part : parts.parts) EXPECT_EQ(part.find("<img"), std::string::npos) << part;
  EXPECT_EQ(parts.legend.find("<img"), std::string::npos);

  // The IPC answers the same parts, and the text export holds every list.
  const auto answer = protocol_ipc_answer(rig.protocol.renderer, "internal-protocol-parts");
  ASSERT_TRUE(answer.has_value());
  const auto parsed = parse_protocol_parts_json(*answer);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->parts, parts.parts);
  const std::string text = rig.protocol.renderer.ir_protocol_log();
  for (const char* needle : {"hallo-protokoll", "bericht.pdf", "uname -a", "Bildschirmaufnahme"})
    EXPECT_NE(text.find(needle), std::string::npos) << needle;
}

TEST(HostProtocol, TheVersionFollowsTheTerminalHostAndTheRecords) {
  Rig rig;
  const std::string before = rig.protocol.renderer.protocol_version();
  rig.terminal_output("user@host:~$ ");
  const std::string after_output = rig.protocol.renderer.protocol_version();
  EXPECT_NE(after_output, before);
  rig.views.begin_file_transfer_entry(kConn, 1, interfaces::FileDirection::kToPeer, "/tmp",
                                      {{"a", 1}});
  EXPECT_NE(rig.protocol.renderer.protocol_version(), after_output);
  EXPECT_EQ(protocol_ipc_answer(rig.protocol.renderer, "internal-protocol-version"),
            rig.protocol.renderer.protocol_version());
}

// Fresh records render the empty state, with and without a terminal host.
TEST(HostProtocol, FreshRecordsRenderTheEmptyState) {
  base::FakeClock clock;
  FakeProtocolSource empty;
  AgentRegistry agents;
  ProtocolRenderer reference(empty, agents, clock);
  const ProtocolParts expected = reference.render_protocol_html();
  interfaces::AgentActivity names;
  auto records = std::make_shared<HostViewRecords>(names, clock);
  HostProtocol without_terminals{records, nullptr, clock};
  EXPECT_EQ(without_terminals.renderer.render_protocol_html(), expected);
  Rig rig;
  EXPECT_EQ(rig.protocol.renderer.render_protocol_html(), expected);
}

}  // namespace
}  // namespace libquorvane::internal_relay
