// The window's reads of the protocol over the real IPC client, from an endpoint of the main
// channel that answers the protocol keys as the server does (its renderer over lists the test
// sets): what the window gets equals what the server renders locally, frames as large as a full
// protocol included.
#include <gtest/gtest.h>

#include "libs/base/atomic_file.h"
#include "src/internal_relay/host_views/fake_protocol_source.h"
#include "src/internal_relay/protocol_window/protocol_window.h"
#include "src/ipc/ipc_requests.h"
#include "src/ipc/ipc_server_fixture.h"

namespace libquorvane::internal_relay {
namespace {

class ProtocolOverIpc : public ::testing::Test {
 protected:
  ProtocolOverIpc() {
    ProtocolWindowDeps deps;
    deps.ask_server = [](const std::string& key) { return ipc::get_config_blocking(key); };
    model_ = std::make_shared<ProtocolWindowModel>(std::move(deps));
  }

  ipc::testing::IpcConfigFixture fixture_;
  std::mutex mutex_;
  FakeProtocolSource lists_;
  AgentRegistry agents_;
  ProtocolRenderer renderer_{lists_, agents_};
  ipc::testing::InProcessEndpoint server_{
      "", ipc::testing::answering([this](const ipc::Data& value) -> std::optional<ipc::Data> {
        const auto* config = value.get<ipc::data::Config>();
        if (!config || config->value.second) return std::nullopt;
        std::lock_guard lock(mutex_);
        auto answer = protocol_ipc_answer(renderer_, config->value.first);
        return ipc::Data{ipc::data::Config{ipc::ConfigItem{config->value.first, answer}}};
      })};
  std::shared_ptr<ProtocolWindowModel> model_;
};

TEST_F(ProtocolOverIpc, TheWindowReadsWhatTheServerRenders) {
  ASSERT_TRUE(server_.ready()) << server_.failure();
  TerminalCommand command;
  command.command_text = "seq 1000";
  command.complete = true;
  for (int i = 1; i <= 1000; ++i) command.output_lines.push_back(std::to_string(i) + " <&\"ä>");
  {
    std::lock_guard lock(mutex_);
    lists_.terminals = {TerminalViewRow{"02.03.2026 um 09:00:00", "Agent", {}, {command}, true}};
    lists_.sessions = {SessionRecord{"Agent", "MCP", "peer", {}, {}, 1}};
    lists_.revision = {7, 0, 0, 0, 1};
  }
  EXPECT_EQ(model_->protocol_version(), "7-0-0-0-1");
  const ProtocolParts parts = model_->protocol_parts();
  std::lock_guard lock(mutex_);
  EXPECT_EQ(parts, renderer_.render_protocol_html());
  EXPECT_GT(parts.parts[0].size(), 30'000u);
}

TEST_F(ProtocolOverIpc, TheSavedTextIsTheServers) {
  ASSERT_TRUE(server_.ready()) << server_.failure();
  {
    std::lock_guard lock(mutex_);
    lists_.terminals = {TerminalViewRow{"02.03.2026 um 09:00:00", "", {"motd"}, {}, false}};
  }
  const auto file = fixture_.home.root() / "p.txt";
  EXPECT_EQ(model_->save_protocol(file.string()), "");
  const auto saved = base::read_file(file);
  ASSERT_TRUE(saved.has_value());
  EXPECT_NE(
      saved->find("\r\n==== Terminal geöffnet am 02.03.2026 um 09:00:00 Uhr ====\r\nmotd\r\n"),
      std::string::npos);
}

}  // namespace
}  // namespace libquorvane::internal_relay
